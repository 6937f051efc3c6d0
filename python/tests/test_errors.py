"""Bad input raises an exception naming the argument, and nothing is
written: every check runs before the C call."""

import numpy as np
import pytest

import gridkernels as gk
from helpers import call_region, grid_arguments, region_arguments, uniform_field

N = 6


def tracer_arguments():
    """Valid arguments of every tracer; cases break one of them."""
    return {
        "field": uniform_field(N, u0=1.0, v0=0.5),
        "ys": np.array([1.0, 2.0]),
        "xs": np.array([1.0, 1.5]),
        "step": 0.25,
        "tol": 1e-3,
        "max_steps": 5,
        "raster": np.zeros((N, N), dtype=np.uint8),
        "backward": 0,
        "workers": 1,
    }


def call_tracer(name, a):
    if name == "explicit_euler":
        return gk.explicit_euler(a["field"], a["ys"], a["xs"], a["step"],
                                 a["max_steps"], backward=a["backward"],
                                 workers=a["workers"])
    if name == "flowtrace":
        return gk.flowtrace(a["field"], a["ys"], a["xs"], a["step"], a["tol"],
                            a["max_steps"], backward=a["backward"],
                            workers=a["workers"])
    return gk.flowtrace_rasterize(a["field"], a["ys"], a["xs"], a["step"],
                                  a["tol"], a["max_steps"], a["raster"],
                                  backward=a["backward"], workers=a["workers"])


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


ALL = ("explicit_euler", "flowtrace", "flowtrace_rasterize")
HEUN = ("flowtrace", "flowtrace_rasterize")

# (id, tracers, argument, replacement(valid arguments), exception, message)
TRACER_CASES = [
    ("ys float32", ALL, "ys", lambda a: a["ys"].astype(np.float32), TypeError,
     "ys: expected dtype float64, got float32"),
    ("xs a list", ALL, "xs", lambda a: [1.0, 1.5], TypeError,
     "xs: expected a numpy array"),
    ("ys read-only", ALL, "ys", lambda a: read_only(a["ys"]), ValueError,
     "ys: expected a writeable array"),
    ("xs strided", ALL, "xs", lambda a: np.array([1.0, 0, 1.5, 0])[::2],
     ValueError, "xs: expected a C-contiguous array"),
    ("seed shapes differ", ALL, "xs", lambda a: np.array([1.0, 1.5, 2.0]),
     ValueError, "ys, xs: expected the same shape"),
    ("ys and xs overlap", ALL, "xs", lambda a: a["ys"], ValueError,
     "ys and xs must not share memory"),
    ("max_steps negative", ALL, "max_steps", lambda a: -1, ValueError,
     "max_steps: expected an integer from 0"),
    ("max_steps float", ALL, "max_steps", lambda a: 5.0, TypeError,
     "max_steps: expected an integer"),
    ("max_steps too large", ALL, "max_steps", lambda a: 2**64, ValueError,
     "max_steps: expected an integer from 0"),
    ("step a string", ALL, "step", lambda a: "0.1", TypeError,
     "step: expected a real number"),
    ("tol None", HEUN, "tol", lambda a: None, TypeError,
     "tol: expected a real number"),
    ("backward a float", ALL, "backward", lambda a: 1.0, TypeError,
     "backward: expected an integer"),
    ("backward too large", ALL, "backward", lambda a: 2**31, ValueError,
     "backward: expected an integer from"),
    ("workers 0", ALL, "workers", lambda a: 0, ValueError,
     "workers: expected -1 \\(one thread per core\\) or an integer from 1"),
    ("workers -2", ALL, "workers", lambda a: -2, ValueError,
     "workers: expected -1"),
    ("field a tuple", ALL, "field", lambda a: a["field"].planes(), TypeError,
     "field: expected a CellField"),
    ("raster wrong shape", ("flowtrace_rasterize",), "raster",
     lambda a: np.zeros((N, N + 1), dtype=np.uint8), ValueError,
     "raster: expected shape \\(6, 6\\)"),
    ("raster bool", ("flowtrace_rasterize",), "raster",
     lambda a: np.zeros((N, N), dtype=bool), TypeError,
     "raster: expected dtype uint8"),
    ("raster read-only", ("flowtrace_rasterize",), "raster",
     lambda a: read_only(a["raster"]), ValueError,
     "raster: expected a writeable array"),
    ("raster Fortran order", ("flowtrace_rasterize",), "raster",
     lambda a: np.zeros((N, N), dtype=np.uint8, order="F"), ValueError,
     "raster: expected a C-contiguous array"),
]


@pytest.mark.parametrize(
    "tracer,argument,replace,exception,message",
    [(t,) + c[2:] for c in TRACER_CASES for t in c[1]],
    ids=[f"{t}-{c[0]}" for c in TRACER_CASES for t in c[1]])
def test_tracer_rejects_bad_input_and_writes_nothing(tracer, argument,
                                                     replace, exception,
                                                     message):
    a = tracer_arguments()
    a[argument] = replace(a)
    before = {k: v.copy() for k, v in a.items() if isinstance(v, np.ndarray)}
    with pytest.raises(exception, match=message):
        call_tracer(tracer, a)
    for k, v in before.items():
        assert np.array_equal(a[k], v), f"{k} was written"


def test_a_new_raster_that_cannot_be_had_raises_naming_it():
    # 2**59 x 1 nodes: no cell, so the planes are empty, but a raster of
    # 2**59 bytes is asked for.
    n = 2**59
    field = gk.CellField(*[np.zeros((n - 1, 0)) for _ in range(8)],
                         n_rows=n, n_cols=1)
    ys, xs = np.array([0.0]), np.array([0.0])
    with pytest.raises(MemoryError, match="raster: no memory for a new "
                       "raster of 576460752303423488 x 1 nodes"):
        gk.flowtrace_rasterize(field, ys, xs, 0.5, 1e-3, 3)
    assert ys[0] == 0.0 and xs[0] == 0.0


def test_plane_checks():
    good = [np.zeros((N - 1, N - 1)) for _ in range(8)]
    cases = [
        (4, np.zeros((N - 1, N)), ValueError, "uy: expected shape \\(5, 5\\)"),
        (0, np.zeros((N - 1, N - 1), dtype=np.float32), TypeError,
         "u0: expected dtype float64"),
        (7, np.zeros((N - 1) * (N - 1)), ValueError, "vxy: expected a 2-D"),
        (2, np.zeros((N - 1, 2 * (N - 1)))[:, ::2], ValueError,
         "ux: expected a C-contiguous"),
    ]
    for index, plane, exception, message in cases:
        planes = list(good)
        planes[index] = plane
        with pytest.raises(exception, match=message):
            gk.CellField(*planes)
    with pytest.raises(ValueError, match="n_rows, n_cols: a grid of 7 x 6"):
        gk.CellField(*good, n_rows=7)
    # Grids without cells name their node counts.
    empty = [np.zeros((0, 4)) for _ in range(8)]
    assert gk.CellField(*empty, n_rows=1).shape == (1, 5)
    assert gk.CellField(*empty, n_rows=0).shape == (0, 5)


BOTH = ("extract_mask", "extract_mask_er")
REGION_CASES = [
    ("image float16", BOTH, "image",
     lambda a: a["image"].astype(np.float16), TypeError,
     "image: expected dtype uint8, uint16, int16 or float32, got float16 "
     "\\(convert it with image.astype\\(np.float32\\)\\)"),
    ("image complex", BOTH, "image",
     lambda a: a["image"].astype(np.complex64), TypeError,
     "image: expected dtype uint8, uint16, int16 or float32, got complex64 "
     "\\(complex values have no brightness order"),
    ("image int32", BOTH, "image", lambda a: a["image"].astype(np.int32),
     TypeError, "image: expected dtype uint8, uint16, int16 or float32, "
     "got int32"),
    ("image strided", BOTH, "image",
     lambda a: np.zeros((2, 6), dtype=np.uint8)[:, ::2], ValueError,
     "image: expected a C-contiguous"),
    ("labels int64", BOTH, "labels", lambda a: a["labels"].astype(np.int64),
     TypeError, "labels: expected dtype int16 or int32, got int64"),
    ("labels_dtype int64", BOTH, "labels_dtype", lambda a: np.int64,
     TypeError, "labels_dtype: expected np.int16 or np.int32"),
    ("labels_dtype a string", BOTH, "labels_dtype", lambda a: "labels",
     TypeError, "labels_dtype: expected np.int16 or np.int32"),
    ("labels not of labels_dtype", BOTH, "labels_dtype", lambda a: np.int32,
     TypeError, "labels: expected dtype int32 \\(labels_dtype\\), got int16"),
    ("labels wrong shape", BOTH, "labels",
     lambda a: np.zeros((3, 2), dtype=np.int16), ValueError,
     "labels: expected shape \\(2, 3\\)"),
    ("labels read-only", BOTH, "labels", lambda a: read_only(a["labels"]),
     ValueError, "labels: expected a writeable array"),
    ("mask read-only", BOTH, "mask", lambda a: read_only(a["mask"]),
     ValueError, "mask: expected a writeable array"),
    ("mask bool", BOTH, "mask", lambda a: np.zeros((2, 3), dtype=bool),
     TypeError, "mask: expected dtype uint8"),
    ("seeds int64", BOTH, "seeds", lambda a: a["seeds"].astype(np.int64),
     TypeError, "seeds: expected dtype uint64"),
    ("seeds 3-D", BOTH, "seeds", lambda a: a["seeds"].reshape(1, 1, 2),
     ValueError, "seeds: expected a 1-D array of flat indices or an "
     "\\(n, 2\\) array of coordinates"),
    ("seed coordinates of the wrong width", BOTH, "seeds",
     lambda a: np.zeros((2, 1), dtype=np.int64), ValueError,
     "seeds: expected an array of shape \\(n, 2\\) of coordinates"),
    ("seed coordinates float", BOTH, "seeds",
     lambda a: np.zeros((2, 2)), TypeError,
     "seeds: expected integer coordinates, got dtype float64"),
    ("seed coordinates bool", BOTH, "seeds",
     lambda a: np.zeros((2, 2), dtype=bool), TypeError,
     "seeds: expected integer coordinates, got dtype bool"),
    ("seed coordinate negative", BOTH, "seeds",
     lambda a: np.array([[0, 0], [-1, 2]]), ValueError,
     "seeds: seed 1 at \\(-1, 2\\) lies outside the image of shape"),
    ("seed coordinate past the last column", BOTH, "seeds",
     lambda a: np.array([[1, 3]], dtype=np.uint8), ValueError,
     "seeds: seed 0 at \\(1, 3\\) lies outside"),
    ("too many seed coordinates", BOTH, "seeds",
     lambda a: np.zeros((gk.MAX_SEEDS + 1, 2), dtype=np.int32), ValueError,
     "seeds: int16 labels hold at most 32767 regions, got 32768 seeds"),
    ("seed outside the image", BOTH, "seeds",
     lambda a: np.array([0, 6], dtype=np.uint64), ValueError,
     "seeds: entry 1 is 6, outside the image of 6 pixels"),
    ("too many seeds", BOTH, "seeds",
     lambda a: np.zeros(gk.MAX_SEEDS + 1, dtype=np.uint64), ValueError,
     "seeds: int16 labels hold at most 32767 regions, got 32768 seeds"),
    ("neighbour outside the image", BOTH, "neighbors",
     lambda a: np.where(np.arange(24).reshape(6, 4) == 13, 99,
                        a["neighbors"]).astype(np.uint64), ValueError,
     "neighbors: entry 13 is 99, outside the image"),
    ("neighbour rows short", BOTH, "neighbors",
     lambda a: a["neighbors"][:5].copy(), ValueError,
     "neighbors: expected one row per pixel, 6 rows"),
    ("neighbours flat", BOTH, "neighbors",
     lambda a: a["neighbors"].reshape(-1), ValueError,
     "neighbors: expected a 2-D array"),
    ("more than 255 neighbours", BOTH, "neighbors",
     lambda a: np.zeros((6, 256), dtype=np.uint64), ValueError,
     "neighbors: expected at most 255 entries"),
    ("connectivity with a table", BOTH, "connectivity", lambda a: 4,
     ValueError, "connectivity: given with a neighbour table"),
    ("workers 0", BOTH, "workers", lambda a: 0, ValueError,
     "workers: expected -1 \\(one thread per core\\)"),
    ("workers a float", BOTH, "workers", lambda a: 2.0, TypeError,
     "workers: expected an integer"),
    ("contrast a string", BOTH, "contrast", lambda a: "x", TypeError,
     "contrast: expected a real number"),
    ("contrast NaN", BOTH, "contrast", lambda a: float("nan"), ValueError,
     "contrast: got NaN"),
    ("dark_level None", ("extract_mask",), "dark_level", lambda a: None,
     TypeError, "dark_level: expected a real number"),
    ("ref_image wrong shape", ("extract_mask_er",), "ref_image",
     lambda a: a["ref_image"].reshape(-1), ValueError,
     "ref_image: expected shape \\(2, 3\\)"),
    ("ref_image of another dtype", ("extract_mask_er",), "ref_image",
     lambda a: a["ref_image"].astype(np.uint16), TypeError,
     "ref_image: expected dtype uint8, the dtype of image, got uint16"),
    ("image float32 beside a uint8 ref_image", ("extract_mask_er",), "image",
     lambda a: a["image"].astype(np.float32), TypeError,
     "ref_image: expected dtype float32, the dtype of image, got uint8"),
]


# Cases of the image grid: neighbors None.
GRID_CASES = [
    ("connectivity 6 in 2-D", BOTH, "connectivity", lambda a: 6, ValueError,
     "connectivity: expected one of \\[4, 8\\] for a 2-D grid, got 6"),
    ("connectivity True", BOTH, "connectivity", lambda a: True, TypeError,
     "connectivity: expected an integer, got the bool True"),
    ("connectivity 0.0", BOTH, "connectivity", lambda a: 0.0, TypeError,
     "connectivity: expected an integer, got 0.0"),
    ("connectivity 10**400", BOTH, "connectivity", lambda a: 10**400,
     ValueError, "connectivity: expected an integer from 0 to 4294967295"),
    ("image of 9 axes", BOTH, "image",
     lambda a: np.zeros((1,) * 8 + (6,), dtype=np.uint8), ValueError,
     "image: a grid has at most 8 axes"),
    ("seed outside the grid", BOTH, "seeds",
     lambda a: np.array([6], dtype=np.uint64), ValueError,
     "seeds: entry 0 is 6, outside the image of 6 pixels"),
]


ROUTES = {"table": lambda a: a, "grid": grid_arguments}
ROUTED_CASES = [(route,) + c for route, cases in (("table", REGION_CASES),
                                                  ("grid", GRID_CASES))
                for c in cases]


@pytest.mark.parametrize(
    "export,route,argument,replace,exception,message",
    [(e, c[0]) + c[3:] for c in ROUTED_CASES for e in c[2]],
    ids=[f"{e}-{c[0]}-{c[1]}" for c in ROUTED_CASES for e in c[2]])
def test_region_growing_rejects_bad_input_and_writes_nothing(
        export, route, argument, replace, exception, message):
    a = ROUTES[route](region_arguments())
    a[argument] = replace(a)
    if argument == "image" and a["image"].shape != a["ref_image"].shape:
        # The other images and the outputs follow an image of a new shape.
        a["labels"] = a["mask"] = None
        a["ref_image"] = a["image"]
    before = {k: v.copy() for k, v in a.items() if isinstance(v, np.ndarray)}
    with pytest.raises(exception, match=message):
        call_region(export, a)
    for k, v in before.items():
        assert np.array_equal(a[k], v), f"{k} was written"


def test_valid_region_arguments_pass():
    # The baselines of the tables above are themselves valid and write
    # labels.
    for export in BOTH:
        for a in (region_arguments(), grid_arguments(region_arguments())):
            call_region(export, a)
            assert a["labels"][0, 0] == 1


def test_arrays_that_only_touch_are_accepted():
    # The overlap test is exact: neighbouring byte ranges of one buffer,
    # and inputs shared between arguments, are not overlaps.
    buf = np.array([1.0, 2.0, 1.0, 1.5])
    plane = np.zeros((N - 1, N - 1))
    field = gk.CellField(*[plane] * 8)
    raster_and_seeds = np.zeros(N * N + 32, dtype=np.uint8)
    raster = raster_and_seeds[:N * N].reshape(N, N)
    ys = buf[:2]
    xs = buf[2:]
    gk.flowtrace_rasterize(field, ys, xs, 0.25, 1e-3, 1, raster)
    assert {tuple(rc) for rc in np.argwhere(raster).tolist()} == {(1, 1),
                                                                 (2, 2)}
    assert not raster_and_seeds[N * N:].any()
    image = np.array([[100, 82, 81], [10, 20, 30]], dtype=np.uint8)
    out = np.zeros(18, dtype=np.uint8)
    labels = out[:12].view(np.int16).reshape(2, 3)
    mask = out[12:].reshape(2, 3)
    gk.extract_mask_er(image, image, np.array([0], dtype=np.uint64),
                       gk.neighbor_table(image.shape, 4), 2.0**-10,
                       labels=labels, mask=mask)
    assert labels.tolist() == [[1, 0, 0], [0, 0, 0]]
    assert mask.tolist() == [[0, 1, 0], [1, 0, 0]]
