"""Calls that once crashed the process or corrupted an array, run one per
child process by test_safety.py: `python safety_cases.py CASE` builds the
case's arrays, makes the call, and prints as JSON the exception it raised
and which arrays no longer hold their bytes. A crash shows as the child's
exit status."""

import json
import resource
import sys

import numpy as np

import gridkernels as gk
from helpers import call_region, region_arguments

N = 6
CASES = {}


def case(case_id, exception, match):
    """Register build() -> (call, arrays): call() is expected to raise
    `exception` with a message matching `match`, and every array in the
    dict `arrays` to keep its bytes."""
    def register(build):
        assert case_id not in CASES, case_id
        CASES[case_id] = (exception, match, build)
        return build
    return register


# --- building blocks -----------------------------------------------------

def planes(n=N):
    """Writeable caller-owned planes of a field that moves seeds."""
    rng = np.random.default_rng(n)
    return {name: rng.uniform(-1, 1, (n - 1, n - 1)) for name in gk.PLANE_NAMES}


def tracer_call(name, field, ys, xs, raster=None, **scalars):
    a = dict(step=0.25, tol=1e-3, max_steps=5)
    a.update(scalars)
    if name == "explicit_euler":
        a.pop("tol")
        return lambda: gk.explicit_euler(field, ys, xs, **a)
    if name == "flowtrace":
        return lambda: gk.flowtrace(field, ys, xs, **a)
    return lambda: gk.flowtrace_rasterize(field, ys, xs, raster=raster, **a)


def tracer_arrays(p, **more):
    arrays = dict(p)
    arrays.update(more)
    return arrays


def seeds2():
    return np.array([1.0, 2.0]), np.array([1.0, 1.5])


def misaligned(a):
    """A writeable copy of `a` one byte past an aligned address."""
    buf = bytearray(a.nbytes + 1)
    m = np.frombuffer(buf, a.dtype, count=a.size, offset=1).reshape(a.shape)
    m[...] = a
    return m


def region_call(export, a, **scalars):
    return lambda: call_region(export, dict(a, **scalars))


def region_arrays(a):
    return {k: v for k, v in a.items() if isinstance(v, np.ndarray)}


TRACERS = ("explicit_euler", "flowtrace", "flowtrace_rasterize")
HEUN = TRACERS[1:]
REGIONS = ("extract_mask", "extract_mask_er")


# --- 1. a CellField changed after it was checked -------------------------

def field_case(case_id, exception, match, change):
    @case(f"field {case_id}", exception, match)
    def build():
        p = planes(4)
        f = gk.CellField(**p)
        ys, xs = np.array([2.0]), np.array([2.0])

        def call():
            change(f, p)
            gk.explicit_euler(f, ys, xs, 1.0, 10)
        return call, tracer_arrays(p, ys=ys, xs=xs)


def _set(attr, value):
    return lambda f, p: setattr(f, attr, value)


def _subclass(f, p):
    class Wider(gk.CellField):
        def planes(self):
            return tuple(np.zeros((1, 1)) for _ in gk.PLANE_NAMES)


def _lookalike(f, p):
    class Lookalike:
        n_rows = n_cols = 100000

        def planes(self):
            return f.planes()

    gk.explicit_euler(Lookalike(), np.array([5000.0]), np.array([5000.0]),
                      1.0, 10)


for _id, _exc, _match, _change in [
    ("n_rows set", AttributeError, "^n_rows: a CellField is immutable",
     _set("n_rows", 100000)),
    ("n_cols set", AttributeError, "^n_cols: a CellField is immutable",
     _set("n_cols", 100000)),
    ("u0 replaced by a 1 x 1 plane", AttributeError,
     "^u0: a CellField is immutable", _set("u0", np.zeros((1, 1)))),
    ("plane deleted", AttributeError, "^vxy: a CellField is immutable",
     lambda f, p: delattr(f, "vxy")),
    ("new attribute", AttributeError, "^cells: a CellField is immutable",
     _set("cells", 3)),
    ("plane written through the field", ValueError, "read-only",
     lambda f, p: f.uy.__setitem__((0, 0), 1e300)),
    ("plane of the field resized", ValueError, "resize",
     lambda f, p: f.ux.resize((1, 1), refcheck=False)),
    ("caller's plane resized", ValueError, "resize",
     lambda f, p: p["u0"].resize((1, 1))),
    ("subclass with other planes", TypeError,
     "CellField cannot be subclassed", _subclass),
    ("look-alike object", TypeError,
     "^field: expected a CellField, got Lookalike", _lookalike),
]:
    field_case(_id, _exc, _match, _change)


# --- 2, 3. outputs sharing memory with an input or another output --------

def tracer_overlap_case(case_id, tracers, match, make):
    """make(p, ys, xs, raster) -> (ys, xs, raster) with an overlap."""
    for tracer in tracers:
        @case(f"{tracer} {case_id}", ValueError, match)
        def build(tracer=tracer):
            p = planes()
            field = gk.CellField(**p)
            ys, xs = seeds2()
            raster = np.zeros((N, N), dtype=np.uint8)
            ys, xs, raster = make(p, ys, xs, raster)
            arrays = tracer_arrays(p, ys=ys, xs=xs, raster=raster)
            return tracer_call(tracer, field, ys, xs, raster), arrays


for _id, _tracers, _match, _make in [
    ("ys a view of u0", TRACERS, "^ys and u0 must not share memory",
     lambda p, ys, xs, r: (p["u0"].reshape(-1)[3:5], xs, r)),
    ("xs a view of vxy", TRACERS, "^xs and vxy must not share memory",
     lambda p, ys, xs, r: (ys, p["vxy"][2, 1:3], r)),
    ("ys and xs overlap by one element", TRACERS,
     "^ys and xs must not share memory",
     lambda p, ys, xs, r: (lambda b: (b[:2], b[1:], r))(np.zeros(3))),
    ("raster a byte view of u0", ("flowtrace_rasterize",),
     "^raster and u0 must not share memory",
     lambda p, ys, xs, r: (ys, xs, p["u0"].view(np.uint8).reshape(-1)
                           [:N * N].reshape(N, N))),
    ("raster a byte view of uy's last row", ("flowtrace_rasterize",),
     "^raster and uy must not share memory",
     lambda p, ys, xs, r: (ys, xs, p["uy"].view(np.uint8).reshape(-1)
                           [-N * N:].reshape(N, N))),
    ("ys inside raster", ("flowtrace_rasterize",),
     "^ys and raster must not share memory",
     lambda p, ys, xs, r: (r.reshape(-1)[:16].view(np.float64), xs, r)),
    ("xs inside raster", ("flowtrace_rasterize",),
     "^xs and raster must not share memory",
     lambda p, ys, xs, r: (ys, r.reshape(-1)[16:32].view(np.float64), r)),
]:
    tracer_overlap_case(_id, _tracers, _match, _make)


def region_overlap_case(case_id, exports, match, change):
    """change(a) puts an overlap into the region arguments a."""
    for export in exports:
        @case(f"{export} {case_id}", ValueError, match)
        def build(export=export):
            a = region_arguments()
            change(a)
            return region_call(export, a), region_arrays(a)


def _mask_in_neighbors(a):
    a["mask"] = a["neighbors"].view(np.uint8).reshape(-1)[8:14].reshape(2, 3)


def _labels_in_seeds(a):
    buf = np.zeros(2, dtype=np.uint64)
    buf[:] = [0, 5]
    a["seeds"] = buf
    a["labels"] = buf.view(np.int16)[:6].reshape(2, 3)


def _labels_over_mask(a):
    buf = np.zeros(12, dtype=np.uint8)
    a["labels"] = buf.view(np.int16).reshape(2, 3)
    a["mask"] = buf[4:10].reshape(2, 3)


def _labels_in_ref(a):
    big = np.zeros(12, dtype=np.uint8)
    big[:6] = a["ref_image"].reshape(-1)
    a["ref_image"] = big[:6].reshape(2, 3)
    a["labels"] = big.view(np.int16).reshape(2, 3)


def _mask_in_coordinates(a):
    a["seeds"] = a["mask"].reshape(-1)[:4].reshape(2, 2)


for _id, _exports, _match, _change in [
    ("mask a byte view of the neighbour table", REGIONS,
     "^mask and neighbors must not share memory", _mask_in_neighbors),
    ("labels sharing the buffer of seeds", REGIONS,
     "^labels and seeds must not share memory", _labels_in_seeds),
    ("mask is image", REGIONS, "^mask and image must not share memory",
     lambda a: a.update(mask=a["image"])),
    ("labels over mask", REGIONS, "^labels and mask must not share memory",
     _labels_over_mask),
    ("labels over ref_image", ("extract_mask_er",),
     "^labels and ref_image must not share memory", _labels_in_ref),
    ("mask holding the seed coordinates", REGIONS,
     "^mask and seeds must not share memory", _mask_in_coordinates),
]:
    region_overlap_case(_id, _exports, _match, _change)


# --- 6. misaligned arrays ---------------------------------------------------

def misaligned_tracer_case(argument, tracers):
    for tracer in tracers:
        @case(f"{tracer} misaligned {argument}", ValueError,
              f"^{argument}: expected an array aligned to 8 bytes")
        def build(tracer=tracer):
            arrays = tracer_arrays(planes(), **dict(zip(("ys", "xs"),
                                                        seeds2())))
            arrays[argument] = misaligned(arrays[argument])
            p = {name: arrays[name] for name in gk.PLANE_NAMES}

            def call():
                field = gk.CellField(**p)
                tracer_call(tracer, field, arrays["ys"], arrays["xs"])()
            return call, arrays


for _argument in ("ys", "xs"):
    misaligned_tracer_case(_argument, TRACERS)
for _argument in gk.PLANE_NAMES:
    misaligned_tracer_case(_argument, ("explicit_euler",))


def misaligned_region_case(argument, size):
    for export in REGIONS:
        @case(f"{export} misaligned {argument}", ValueError,
              f"^{argument}: expected an array aligned to {size} bytes")
        def build(export=export):
            a = region_arguments()
            a[argument] = misaligned(a[argument])
            return region_call(export, a), region_arrays(a)


for _argument, _size in [("seeds", 8), ("neighbors", 8), ("labels", 2)]:
    misaligned_region_case(_argument, _size)


@case("cell_field_from_nodes misaligned v", ValueError,
      "^v: expected an array aligned to 8 bytes")
def _misaligned_nodes():
    u = np.ones((3, 3))
    v = misaligned(np.ones((3, 3)))
    return lambda: gk.cell_field_from_nodes(u, v), {"u": u, "v": v}


# --- 7. scalars that cannot be represented -------------------------------

HUGE = 10**400


def tracer_scalar_case(case_id, tracers, exception, match, **scalars):
    for tracer in tracers:
        @case(f"{tracer} {case_id}", exception, match)
        def build(tracer=tracer):
            p = planes()
            ys, xs = seeds2()
            return (tracer_call(tracer, gk.CellField(**p), ys, xs, **scalars),
                    tracer_arrays(p, ys=ys, xs=xs))


for _id, _tracers, _exc, _match, _scalars in [
    ("step 10**400", TRACERS, ValueError,
     "^step: 1000.* is too large for a 64-bit float", {"step": HUGE}),
    ("step -10**400", TRACERS, ValueError, "^step: -1000", {"step": -HUGE}),
    ("step a long double beyond doubles", TRACERS, ValueError,
     "^step: .* is too large for a 64-bit float",
     {"step": np.longdouble("1e4000")}),
    ("tol 10**400", HEUN, ValueError, "^tol: 1000.* is too large",
     {"tol": HUGE}),
    ("max_steps 10**400", TRACERS, ValueError,
     "^max_steps: expected an integer from 0 to", {"max_steps": HUGE}),
    ("backward 10**400", TRACERS, ValueError,
     "^backward: expected an integer from", {"backward": HUGE}),
    ("workers 10**400", TRACERS, ValueError, "^workers: expected -1",
     {"workers": HUGE}),
    ("step True", TRACERS, TypeError,
     "^step: expected a real number, got the bool True", {"step": True}),
    ("tol numpy True", HEUN, TypeError,
     "^tol: expected a real number, got the bool", {"tol": np.bool_(True)}),
    ("max_steps True", TRACERS, TypeError,
     "^max_steps: expected an integer, got the bool True",
     {"max_steps": True}),
    ("workers True", TRACERS, TypeError,
     "^workers: expected an integer, got the bool True", {"workers": True}),
]:
    tracer_scalar_case(_id, _tracers, _exc, _match, **_scalars)


def region_scalar_case(case_id, exports, exception, match, **scalars):
    for export in exports:
        @case(f"{export} {case_id}", exception, match)
        def build(export=export):
            a = region_arguments()
            return region_call(export, a, **scalars), region_arrays(a)


for _id, _exports, _exc, _match, _scalars in [
    ("contrast 10**400", REGIONS, ValueError,
     "^contrast: 1000.* is too large for a 64-bit float", {"contrast": HUGE}),
    ("contrast 1e300", REGIONS, ValueError,
     "^contrast: 1e\\+300 is too large for a 32-bit float",
     {"contrast": 1e300}),
    ("dark_level 10**400", ("extract_mask",), ValueError,
     "^dark_level: 1000", {"dark_level": HUGE}),
    ("dark_level -3.5e38", ("extract_mask",), ValueError,
     "^dark_level: -3.5e\\+38 is too large for a 32-bit float",
     {"dark_level": -3.5e38}),
    ("contrast True", REGIONS, TypeError,
     "^contrast: expected a real number, got the bool True",
     {"contrast": True}),
    ("dark_level False", ("extract_mask",), TypeError,
     "^dark_level: expected a real number, got the bool False",
     {"dark_level": False}),
]:
    region_scalar_case(_id, _exports, _exc, _match, **_scalars)


@case("CellField n_rows 10**400", ValueError,
      "^n_rows: expected an integer from 0 to")
def _huge_rows():
    p = {name: np.zeros((0, 3)) for name in gk.PLANE_NAMES}
    return lambda: gk.CellField(**p, n_rows=HUGE), p


@case("CellField n_cols True", TypeError,
      "^n_cols: expected an integer, got the bool True")
def _bool_cols():
    p = planes()
    return lambda: gk.CellField(**p, n_cols=True), p


for _id, _exc, _match, _shape, _connectivity in [
    ("connectivity 10**400", ValueError, "^connectivity: ", (3, 3), HUGE),
    ("connectivity True", TypeError, "^connectivity: expected an integer",
     (3, 3), True),
    ("shape holding True", TypeError, "^shape: expected a tuple", (True, 3),
     4),
]:
    case(f"neighbor_table {_id}", _exc, _match)(
        lambda s=_shape, c=_connectivity: (
            lambda: gk.neighbor_table(s, c), {}))


# --- the child ---------------------------------------------------------------

def run(case_id):
    exception, match, build = CASES[case_id]
    call, arrays = build()
    before = {name: a.tobytes() for name, a in arrays.items()}
    try:
        call()
        raised = None
    except BaseException as e:  # noqa: B902 - reported to the parent
        raised = {"type": type(e).__name__, "message": str(e)}
    changed = [name for name, a in arrays.items()
               if a.tobytes() != before[name]]
    print(json.dumps({"raised": raised, "changed": changed}))


if __name__ == "__main__":
    run(sys.argv[1])
