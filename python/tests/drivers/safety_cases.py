"""Calls that once crashed the process or corrupted an array, run one per
child process by test_safety.py: `python safety_cases.py CASE` builds the
case's arrays, makes the call, and prints as JSON the exception it raised
and which arrays no longer hold their bytes. A crash shows as the child's
exit status."""

import collections
import contextlib
import ctypes
import importlib.util
import json
import os
import resource
import sys
import threading

import numpy as np

import gridkernels as gk
from gridkernels._loader import library as gk_library
from helpers import call_region, grid_arguments, region_arguments

N = 6
CASES = {}


Case = collections.namedtuple("Case", "outcomes match build big_stacks")


def case(case_id, exception, match, *, or_return=False, big_stacks=False):
    """Register build() -> (call, arrays[, on_raise[, on_return]]).

    call() is expected to raise `exception` (None: to return) with a
    message matching `match`; with or_return it may return instead. Every
    array in the dict `arrays` must then keep its bytes, or hold those of
    the array of the same name in the dict on_raise (after a raise) or
    on_return (after a return). big_stacks: the child starts with a 1 GiB
    stack limit, the default stack size of every thread it starts."""
    outcomes = (exception,) + ((None,) if or_return else ())

    def register(build):
        assert case_id not in CASES, case_id
        CASES[case_id] = Case(tuple(e.__name__ if e else None
                                    for e in outcomes), match, build,
                              big_stacks)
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
# How region growing finds neighbours: (case id suffix, change of arguments)
ROUTES = (("", lambda a: a), (" on the grid", grid_arguments))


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
    ("n_rows set past __setattr__", ValueError,
     "^field: plane u0: expected shape \\(99999, 3\\)",
     lambda f, p: object.__setattr__(f, "n_rows", 100000)),
    ("u0 replaced past __setattr__ by a 1 x 1 plane", ValueError,
     "^field: plane u0: expected shape \\(3, 3\\)",
     lambda f, p: object.__setattr__(f, "u0", np.zeros((1, 1)))),
    ("built again through __init__", AttributeError,
     "^__init__: a CellField is immutable",
     lambda f, p: f.__init__(*[np.zeros((1, 1))] * 8)),
    ("plane deleted past __delattr__", ValueError,
     "^field: plane uxy was deleted since the field was built",
     lambda f, p: object.__delattr__(f, "uxy")),
    ("never built", TypeError, "^field: a CellField that was never built",
     lambda f, p: gk.explicit_euler(gk.CellField.__new__(gk.CellField),
                                    np.array([1.0]), np.array([1.0]), 1.0,
                                    10)),
    ("plane view made writeable and reshaped", ValueError,
     "^field: plane vy: expected shape \\(3, 3\\), got \\(9,\\)",
     lambda f, p: (setattr(f.vy.flags, "writeable", True),
                   setattr(f.vy, "shape", (9,)))),
]:
    field_case(_id, _exc, _match, _change)


# --- 1b. a gk.Field changed after it was checked --------------------------

def node_field_case(case_id, exception, match, change):
    """advect on a 2-D series whose Field is changed by change(field,
    arrays) first; the components, times and seeds must keep their
    bytes."""
    @case(f"node field {case_id}", exception, match)
    def build():
        rng = np.random.default_rng(11)
        arrays = {"u": rng.uniform(-1, 1, (3, 4, 5)),
                  "v": rng.uniform(-1, 1, (3, 4, 5)),
                  "times": np.array([0.0, 1.0, 2.0]),
                  "points": np.array([[1.5, 2.0], [2.5, 3.0]])}
        field = gk.Field(arrays["u"], arrays["v"], times=arrays["times"])

        def call():
            change(field, arrays)
            gk.advect(field, arrays["points"], 0.0, 2.0, dt=0.1)
        return call, arrays


def _shorter_component(field, arrays):
    """The array behind u's source swapped for a 1-element view."""
    source = object.__getattribute__(field, "_sources")[0]
    source.array = source.array.reshape(-1)[:1]


for _id, _exc, _match, _change in [
    ("shape set", AttributeError, "^shape: a Field is immutable",
     lambda f, a: setattr(f, "shape", (400, 500))),
    ("shape set past __setattr__", ValueError,
     r"^field: coords: expected shape \(400,\), got \(4,\)",
     lambda f, a: object.__setattr__(f, "shape", (400, 500))),
    ("coords replaced past __setattr__ by short ones", ValueError,
     r"^field: coords: expected shape \(4,\)",
     lambda f, a: object.__setattr__(f, "coords", (np.zeros(1),
                                                   np.zeros(1)))),
    ("times replaced past __setattr__ by one time", ValueError,
     "^field: its times are not strictly increasing",
     lambda f, a: object.__setattr__(f, "times", np.zeros(1))),
    ("a component's array swapped for a shorter one", ValueError,
     r"^u: a window of shape \(3, 4, 5\) was asked for",
     _shorter_component),
    ("caller's component resized", ValueError, "resize",
     lambda f, a: a["u"].resize((1,), refcheck=True)),
    ("spacing set past __setattr__ to one whose inverse is inf", ValueError,
     "^field: its spacing has one whose inverse is not finite",
     lambda f, a: object.__setattr__(f, "spacing", (1.0, 1e-310))),
    ("times replaced past __setattr__ by an interval of 1e-309", ValueError,
     "^field: its times have an interval whose length or inverse",
     lambda f, a: object.__setattr__(f, "times", np.array([0.0, 1e-309,
                                                           2.0]))),
    ("storage set past __setattr__ to int8", ValueError,
     "^field: its storage dtype is not float32 or float64",
     lambda f, a: object.__setattr__(f, "_storage", np.dtype(np.int8))),
]:
    node_field_case(_id, _exc, _match, _change)


# Inputs the library refuses, which once reached it and came back as
# "ft_advect failed with status 1": each is refused in Python, naming the
# argument, before any array is written.
def _field_api_case(case_id, match, make):
    @case(f"field API {case_id}", ValueError, match)
    def build():
        arrays = {"u": np.ones((3, 4, 5)), "v": np.zeros((3, 4, 5)),
                  "points": np.array([[1.5, 2.0], [2.5, 3.0]])}
        return (lambda: make(arrays)), arrays


_field_api_case(
    "spacing 1e-310", "^spacing: 1e-310 \\(y\\) is too small",
    lambda a: gk.advect(gk.Field(a["u"], a["v"], times=[0.0, 1.0, 2.0],
                                 spacing=1e-310), a["points"], 0.0, 1.0,
                        dt=0.1))
_field_api_case(
    "times [0, 1e-309, 1] with dt 1e-310", "^times: the interval from "
    "times\\[0\\]",
    lambda a: gk.advect(gk.Field(a["u"], a["v"], times=[0.0, 1e-309, 1.0]),
                        a["points"], 0.0, 1e-309, dt=1e-310))
_field_api_case(
    "spacing 1e308, the last node infinite", "^spacing: the last node of "
    "axis y",
    lambda a: gk.Field(a["u"], a["v"], times=[0.0, 1.0, 2.0],
                       spacing=1e308))


@case("field API flow_map of a steady field with |T| / dt past every "
      "integer, progress on", None, "")
def _huge_step_count():
    # Counting the steps for the display raised OverflowError; max_steps
    # bounds the work.
    arrays = {"u": np.ones((4, 5)), "v": np.zeros((4, 5))}
    field = gk.Field(arrays["u"], arrays["v"])
    return (lambda: gk.flow_map(field, 0.0, T=1e308, dt=1e-300, max_steps=2,
                                progress=True)), arrays


@case("field API default dt for t0 -1e308, t1 1e308", None, "")
def _huge_span():
    # The default first step was inf, which the library refuses; a
    # hundredth of each end's distance is finite, and max_steps ends it.
    arrays = {"u": np.ones((4, 5)), "v": np.zeros((4, 5)),
              "points": np.array([[1.5, 2.0]])}
    field = gk.Field(arrays["u"], arrays["v"])
    return (lambda: gk.advect(field, arrays["points"], -1e308, 1e308,
                              method="rk45", max_steps=3)), arrays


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


def region_overlap_case(case_id, exports, match, change, routes=ROUTES):
    """change(a) puts an overlap into the region arguments a."""
    for export in exports:
        for suffix, route in routes:
            @case(f"{export} {case_id}{suffix}", ValueError, match)
            def build(export=export, route=route):
                a = route(region_arguments())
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


for _id, _exports, _match, _change, *_routes in [
    ("mask a byte view of the neighbour table", REGIONS,
     "^mask and neighbors must not share memory", _mask_in_neighbors,
     ROUTES[:1]),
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
    region_overlap_case(_id, _exports, _match, _change, *_routes)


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


def misaligned_region_case(argument, size, routes=ROUTES):
    for export in REGIONS:
        for suffix, route in routes:
            @case(f"{export} misaligned {argument}{suffix}", ValueError,
                  f"^{argument}: expected an array aligned to {size} bytes")
            def build(export=export, route=route):
                a = region_arguments()
                a[argument] = misaligned(a[argument])
                a = route(a)
                return region_call(export, a), region_arrays(a)


for _argument, _size, _routes in [("seeds", 8, ROUTES),
                                  ("neighbors", 8, ROUTES[:1]),
                                  ("labels", 2, ROUTES)]:
    misaligned_region_case(_argument, _size, _routes)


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
    ("workers 10**100", TRACERS, ValueError,
     "^workers: expected -1 .* got 100000000000\\.\\.\\. \\(101 characters\\)$",
     {"workers": 10**100}),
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


# --- ndarray subclasses and array look-alikes ------------------------------

class ElsewhereData(np.ndarray):
    """An ndarray whose ctypes.data names another address."""

    @property
    def ctypes(self):
        return type("C", (), {"data": 8})()


def elsewhere(a):
    return a.view(ElsewhereData)


@case("tracers: ys, xs and raster subclasses whose ctypes lies", None, "")
def _lying_tracer_arrays():
    """The call goes through numpy's own pointers: every tracer gives the
    bits of the same call on plain arrays."""
    p = planes()
    field = gk.CellField(**p)
    plain = seeds2() + (np.zeros((N, N), dtype=np.uint8),)
    lying = [a.copy() for a in plain]
    expected = {}
    for k, tracer in enumerate(TRACERS):
        out = [a.copy() for a in plain]
        tracer_call(tracer, field, *out)()
        expected.update({f"{name} {k}": a for name, a in
                         zip(("ys", "xs", "raster"), out)})

    def call():
        for k, tracer in enumerate(TRACERS):
            arrays = [a.copy() for a in lying]
            tracer_call(tracer, field, *map(elsewhere, arrays))()
            for name, a in zip(("ys", "xs", "raster"), arrays):
                result[f"{name} {k}"][...] = a
    result = {name: np.zeros_like(a) for name, a in expected.items()}
    return call, result, {}, expected


for _export in REGIONS:
    @case(f"{_export}: every array a subclass whose ctypes lies", None, "")
    def _lying_region_arrays(export=_export):
        a = region_arguments()
        expected = call_region(export, dict(a, labels=a["labels"].copy(),
                                            mask=a["mask"].copy()))
        call = region_call(export, {k: elsewhere(v) if isinstance(
            v, np.ndarray) else v for k, v in a.items()})
        return call, region_arrays(a), {}, dict(zip(("labels", "mask"),
                                                    expected))


class ClaimsMore:
    """Not an array; its array interface claims 2**30 doubles of a buffer
    of two, which numpy would trust."""

    def __init__(self, a):
        self.keep = a
        self.__array_interface__ = dict(shape=(1 << 30,), typestr="<f8",
                                        version=3, data=(a.ctypes.data, False))


@case("streamlines: ys an object whose array interface claims more",
      TypeError, "^ys: expected a numpy array, a sequence or a number")
def _claims_more():
    field = gk.CellField(**planes())
    ys, xs = seeds2()
    return lambda: gk.streamlines(field, ClaimsMore(ys), xs, 0.25, 5), {
        "ys": ys, "xs": xs}


def _plot_claims_more(name):
    """A plot call given an object whose array interface claims more."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from gridkernels import plot

    ys, xs = seeds2()
    ax = plt.subplots()[1]
    if name == "streamplot seeds":
        return lambda: plot.streamplot(ax, gk.CellField(**planes()),
                                       ClaimsMore(ys), step=0.25,
                                       max_steps=5), {"ys": ys}
    return lambda: plot.raster(ax, ClaimsMore(ys)), {"ys": ys}


if importlib.util.find_spec("matplotlib"):
    for _name, _argument in (("streamplot seeds", "seeds"),
                             ("raster", "raster")):
        case(f"plot.{_name}: an object whose array interface claims more",
             TypeError, f"^{_argument}: expected a numpy array, a sequence "
             "or a number")(lambda n=_name: _plot_claims_more(n))


# --- 4. out of memory while the candidate queue grows ----------------------

def vm_size():
    """This process's address space in bytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize in /proc/self/status")


@contextlib.contextmanager
def address_space_limit(headroom):
    """A real limit on the address space: `headroom` bytes beyond what
    is mapped now; the old limit comes back on leaving."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def one_malloc_arena():
    """Every thread allocates from the one malloc arena. Otherwise the
    helper thread of a call made before a limit leaves an arena of its
    own, 64 MiB of address space already mapped, for the next helper to
    grow in: the limit would not bind."""
    M_ARENA_MAX = -8
    assert ctypes.CDLL(None).mallopt(M_ARENA_MAX, 1) == 1


def flood_arguments(island, grid=False):
    """A checkerboard of 200 and 100 that one seed floods (contrast 1
    accepts every pixel; the 200s wait in the queue while the diagonals
    lead on), 8-connected: 2048 x 2048 on the image grid, 1024 x 1024
    through a table. With `island`, a first seed on a pixel walled in by
    excluded pixels grows a region of its own first."""
    side = 2048 if grid else 1024
    i, j = np.indices((side, side))
    image = np.where((i + j) % 2 == 0, 200, 100).astype(np.uint8)
    mask = np.zeros(image.shape, dtype=np.uint8)
    seeds = [side * side // 2 + side // 2]
    if island:
        mask[0:3, 0:3] = 1
        mask[1, 1] = 0
        seeds.insert(0, side + 1)
    a = {"image": image, "ref_image": image.copy(),
         "seeds": np.array(seeds, dtype=np.uint64),
         "neighbors": None if grid else gk.neighbor_table(image.shape, 8),
         "contrast": 1.0, "dark_level": 0.0,
         "labels": np.zeros(image.shape, dtype=np.int16), "mask": mask}
    return grid_arguments(a) if grid else a


def out_of_memory_case(case_id, island, grid):
    for export in REGIONS:
        @case(f"{export} out of memory {case_id}"
              + (" on the grid" if grid else ""), MemoryError,
              "^out of memory while growing the regions: labels and mask "
              "hold the regions completed")
        def build(export=export):
            one_malloc_arena()
            a = flood_arguments(island, grid)
            gk_library("seedgrow")  # loaded before the limit
            expected = {}
            if island:
                # What the first region alone leaves.
                first = dict(a, labels=a["labels"].copy(),
                             mask=a["mask"].copy(), seeds=a["seeds"][:1])
                call_region(export, first)
                assert first["labels"][1, 1] == 1
                expected = {"labels": first["labels"], "mask": first["mask"]}

            def call():
                # On the grid the candidate queue takes its bits for every
                # pixel up front: room for them and the first region, not
                # for the flood.
                with address_space_limit((4 if grid else 1) << 20):
                    call_region(export, a)
            return call, region_arrays(a), expected


for _grid in (False, True):
    out_of_memory_case("in the only region", False, _grid)
    out_of_memory_case("after a completed region", True, _grid)


# --- 5. threads that cannot be started --------------------------------------

# With every thread's stack 1 GiB (big_stacks), this much headroom lets one
# thread start and no second one.
ONE_THREAD = 3 << 29


def threads_refused(workers):
    """The message of a call on `workers` threads that cannot start them:
    it says how many threads that is."""
    if workers == -1:
        cores = len(os.sched_getaffinity(0))  # the cores it may run on
        return (f"^workers: could not start {cores} threads \\(workers=-1: "
                "one per core\\); nothing was written")
    return f"^workers: could not start {workers} threads; nothing was written"


def region_thread_case(workers):
    """Growing on `workers` threads where no second thread can start:
    RuntimeError with nothing written, or the result of one thread."""
    for export in REGIONS:
        @case(f"{export} workers={workers} without threads", RuntimeError,
              threads_refused(workers), or_return=True, big_stacks=True)
        def build(export=export):
            a = region_arguments()
            serial = dict(a, labels=a["labels"].copy(), mask=a["mask"].copy())
            call_region(export, serial)

            def call():
                with address_space_limit(ONE_THREAD):
                    call_region(export, dict(a, workers=workers))
            return call, region_arrays(a), {}, {
                "labels": serial["labels"], "mask": serial["mask"]}


def tracer_thread_case(workers):
    """Tracing on `workers` threads where no second thread can start:
    RuntimeError with nothing written, or, where workers=-1 asks for only
    the one thread the headroom lets start (two cores), the result of one
    thread."""
    for tracer in TRACERS:
        @case(f"{tracer} workers={workers} without threads", RuntimeError,
              threads_refused(workers), or_return=workers == -1,
              big_stacks=True)
        def build(tracer=tracer):
            p = planes(40)
            rng = np.random.default_rng(4)
            ys, xs = rng.uniform(0, 38, (2, 400))
            raster = np.zeros((40, 40), dtype=np.uint8)
            field = gk.CellField(**p)
            serial = dict(ys=ys.copy(), xs=xs.copy(), raster=raster.copy())
            tracer_call(tracer, field, serial["ys"], serial["xs"],
                        serial["raster"], max_steps=50, workers=1)()
            gk_library("flowtrace")  # loaded before the limit

            def call():
                with address_space_limit(ONE_THREAD):
                    tracer_call(tracer, field, ys, xs, raster,
                                max_steps=50, workers=workers)()
            return call, tracer_arrays(p, ys=ys, xs=xs, raster=raster), {}, \
                tracer_arrays(p, **serial)


for _workers in (4, -1):
    region_thread_case(_workers)
    tracer_thread_case(_workers)


# --- 8. a thread with a small stack (32 KiB, 64 for node fields) -------------

def small_stack_case(name, call_on, kib=32):
    """call_on(arrays) on a thread with a `kib` KiB stack gives what it
    gives on the main thread."""
    @case(f"{name} on a {kib} KiB thread stack", None, "")
    def build():
        arrays, expected = call_on(None), call_on(None)
        call_on(expected)()
        failure = []

        def on_small_stack():
            try:
                call_on(arrays)()
            except BaseException as e:  # noqa: B902 - raised again below
                failure.append(e)

        def call():
            threading.stack_size(kib << 10)
            try:
                t = threading.Thread(target=on_small_stack)
                t.start()
                t.join()
            finally:
                threading.stack_size(0)
            if failure:
                raise failure[0]
        return call, arrays, {}, expected


SMALL_STACK_FIELD = gk.cell_field_from_nodes(
    *np.random.default_rng(8).uniform(-1, 1, (2, 200, 200)))


def tracer_on(tracer):
    """The arrays of a trace that sorts its seeds into windows (a field of
    over 2**15 cells, long traces, many seeds), or the call on them."""
    def call_on(arrays):
        if arrays is None:
            rng = np.random.default_rng(9)
            return {"ys": rng.uniform(0, 198, 500),
                    "xs": rng.uniform(0, 198, 500),
                    "raster": np.zeros((200, 200), dtype=np.uint8)}
        return tracer_call(tracer, SMALL_STACK_FIELD, arrays["ys"],
                           arrays["xs"], arrays["raster"], step=0.5,
                           max_steps=100)
    return call_on


def region_on(export, grid):
    """The labels and mask of a flood, or the call filling them."""
    def call_on(arrays):
        if arrays is None:
            a = flood_arguments(True, grid)
            return {k: a[k] for k in ("labels", "mask")}
        return lambda: call_region(export, dict(flood_arguments(True, grid),
                                                **arrays))
    return call_on


NODE_SERIES = gk.Field(*np.random.default_rng(10).uniform(-1, 1, (2, 4, 24, 24)),
                       times=np.arange(4.0))
NODE_POINTS = np.random.default_rng(11).uniform(2, 21, (300, 2))
NODE_GRID = (np.linspace(2, 21, 12), np.linspace(2, 21, 10))


def node_on(name):
    """The results of a node-field call (advect with each method,
    pathlines, flow_map, ftle), or the call writing them into arrays."""
    def results():
        if name == "pathlines":
            lines = gk.pathlines(NODE_SERIES, NODE_POINTS, 0.5, 3.0, dt=0.05)
            return {"ends": lines.points[lines.offsets[1:] - 1],
                    "lengths": lines.lengths}
        if name == "flow_map":
            return {"positions": gk.flow_map(NODE_SERIES, 0.5, T=2.5,
                                             grid=NODE_GRID, dt=0.05).positions}
        if name == "ftle":
            return {"sigma": gk.ftle(NODE_SERIES, 0.5, T=2.5, grid=NODE_GRID,
                                     dt=0.05, delta=0.01)}
        method = name.split()[-1]
        end = gk.advect(NODE_SERIES, NODE_POINTS, 0.5, 3.0, method=method,
                        dt=0.05, atol=1e-6)
        return {"positions": end.positions, "times": end.times}

    def call_on(arrays):
        if arrays is None:
            return {k: np.zeros_like(v) for k, v in results().items()}

        def call():
            for k, v in results().items():
                arrays[k][...] = v
        return call
    return call_on


for _tracer in TRACERS:
    small_stack_case(_tracer, tracer_on(_tracer))
for _call in ("advect euler", "advect rk4", "advect heun", "advect rk45",
              "pathlines", "flow_map", "ftle"):
    small_stack_case(_call, node_on(_call), kib=64)
for _export in REGIONS:
    small_stack_case(_export, region_on(_export, False))
    small_stack_case(f"{_export} on the grid", region_on(_export, True))


# --- a display that breaks, and results that must be read right -------------

class BreaksAfter:
    """A stderr whose writes fail from the `n`-th on with BrokenPipeError,
    as under `python x.py 2>&1 | head` once head has quit."""

    def __init__(self, n):
        self.left = n

    def write(self, text):
        self.left -= 1
        if self.left < 0:
            raise BrokenPipeError(32, "Broken pipe")
        return len(text)

    def flush(self):
        self.write("")

    def isatty(self):
        return False


def broken_display_case(display):
    """flowtrace and streamlines with progress=True over a stderr that
    breaks after three writes: the display goes silent, the call
    finishes with the result of a call without it."""
    for call in ("flowtrace", "streamlines"):
        @case(f"{call} progress=True on a stderr that breaks ({display})",
              None, "")
        def build(call=call):
            field = gk.CellField(**planes(40))
            ys, xs = np.random.default_rng(5).uniform(0, 38, (2, 300))
            want_y, want_x = ys.copy(), xs.copy()
            gk.flowtrace(field, want_y, want_x, 0.1, 1e-4, 200)
            lines = gk.streamlines(field, ys, xs, 0.1, 200, tol=1e-4)
            got = {"points": np.zeros_like(lines.points)}

            def run():
                if display == "plain line":
                    sys.modules["tqdm"] = None  # import fails: plain line
                sys.stderr = BreaksAfter(3)
                try:
                    if call == "flowtrace":
                        gk.flowtrace(field, ys, xs, 0.1, 1e-4, 200,
                                     progress=True)
                    else:
                        got["points"][...] = gk.streamlines(
                            field, ys, xs, 0.1, 200, tol=1e-4,
                            progress=True).points
                finally:
                    sys.stderr = sys.__stderr__
            if call == "flowtrace":
                return run, {"ys": ys, "xs": xs}, {}, {"ys": want_y,
                                                       "xs": want_x}
            return run, dict(got, ys=ys, xs=xs), {}, {"points": lines.points}


if importlib.util.find_spec("tqdm"):
    broken_display_case("tqdm")
broken_display_case("plain line")


def masked(a):
    """`a` as a masked array with its first element masked."""
    m = np.ma.MaskedArray(a, mask=np.zeros(a.shape, bool))
    m.mask.reshape(-1)[0] = True
    return m


def masked_seeds_case(name, argument, make):
    """A masked array given for seeds is refused, naming the argument."""
    @case(f"{name}: masked {argument}", TypeError,
          f"^{argument}: a masked array, whose mask the call would ignore")
    def build():
        return make()


def _masked_tracer(tracer):
    def make():
        p = planes()
        ys, xs = seeds2()
        return (tracer_call(tracer, gk.CellField(**p), masked(ys), xs),
                tracer_arrays(p, ys=ys, xs=xs))
    return make


def _masked_streamlines():
    p = planes()
    ys, xs = seeds2()
    return (lambda: gk.streamlines(gk.CellField(**p), ys, masked(xs), 0.25,
                                   5), tracer_arrays(p, ys=ys, xs=xs))


def _masked_region(export):
    def make():
        a = region_arguments()
        return region_call(export, dict(a, seeds=masked(a["seeds"]))), \
            region_arrays(a)
    return make


for _tracer in TRACERS:
    masked_seeds_case(_tracer, "ys", _masked_tracer(_tracer))
masked_seeds_case("streamlines", "xs", _masked_streamlines)
for _export in REGIONS:
    masked_seeds_case(_export, "seeds", _masked_region(_export))


def _streamlines_of_four():
    field = gk.CellField(**planes())
    return gk.streamlines(field, [1.0, 2.0, 3.0, 1.5], [1.0, 2.0, 1.0, 2.5],
                          0.25, 5)


for _id, _exc, _match, _index in [
    ("index 4 of 4 lines", IndexError,
     "^index: 4 is out of range for 4 lines", 4),
    ("index -5 of 4 lines", IndexError,
     "^index: -5 is out of range for 4 lines", -5),
    ("index 10**100", IndexError, "^index: 1000000000.* characters\\) is out "
     "of range for 4 lines", 10**100),
    ("index 1.0", TypeError,
     "^index: Streamlines take an integer or a slice, got float", 1.0),
    ("index a tuple", TypeError,
     "^index: Streamlines take an integer or a slice, got tuple", (1, 2)),
]:
    case(f"Streamlines {_id}", _exc, _match)(
        lambda i=_index: (lambda: _streamlines_of_four()[i], {}))


if importlib.util.find_spec("matplotlib"):
    def _plot_raster_of(values):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from gridkernels import plot
        return lambda: plot.raster(plt.subplots()[1], values), {}

    for _id, _values in [("strings", np.array([["a", ""], ["b", "c"]])),
                         ("None objects", np.full((2, 2), None))]:
        case(f"plot.raster of {_id}", TypeError,
             "^raster: expected marks \\(bools, integers or reals\\), got "
             "dtype")(lambda v=_values: _plot_raster_of(v))


# --- the child ---------------------------------------------------------------

def run(case_id):
    call, arrays, *after = CASES[case_id].build()
    on_raise, on_return = after + [{}, {}][len(after):]
    before = {name: a.tobytes() for name, a in arrays.items()}
    try:
        call()
        raised, expected = None, on_return
    except BaseException as e:  # noqa: B902 - reported to the parent
        raised = {"type": type(e).__name__, "message": str(e)}
        expected = on_raise
    expected = dict(before, **{n: a.tobytes() for n, a in expected.items()})
    changed = [name for name, a in arrays.items()
               if a.tobytes() != expected[name]]
    print(json.dumps({"raised": raised, "changed": changed}))


if __name__ == "__main__":
    run(sys.argv[1])
