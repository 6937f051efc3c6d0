"""The C interface as this package sees it, mirrored from the public
headers in one place: status codes and the exceptions they stand for
(gridkernels.h), the field model (flowtrace_model.h), the records and
constants of ft_trace (flowtrace.h) and of the grid entry points
(seedgrow.h), and the prototype of every function
the package calls. The loader applies PROTOTYPES when it loads a library;
the wrappers build the records and turn a status into its exception with
raise_for_status."""

import ctypes
import os

import numpy as np

_P = ctypes.c_void_p
_U8 = ctypes.c_uint8
_U32 = ctypes.c_uint32
_U64 = ctypes.c_uint64
_F = ctypes.c_float
_D = ctypes.c_double
_I32 = ctypes.c_int32

# --- gridkernels.h --------------------------------------------------------

GK_OK = 0
GK_ERR_ARGUMENT = 1
GK_ERR_NO_MEMORY = 2
GK_ERR_THREADS = 3
GK_ERR_UNSUPPORTED = 4
GK_CANCELLED = 5


class GkOptions(ctypes.Structure):
    """gk_options: its own size, threads (0 or 1 the calling thread, N, -1
    one per core), the vector path (0 automatic), a cancel flag, a
    progress counter, a thread team and a field model (optional
    pointers)."""
    _fields_ = [("size", ctypes.c_uint32), ("threads", ctypes.c_int32),
                ("vector_path", ctypes.c_int32), ("reserved", ctypes.c_int32),
                ("cancel", ctypes.c_void_p), ("progress", ctypes.c_void_p),
                ("team", ctypes.c_void_p), ("field_model", ctypes.c_void_p)]

    def __init__(self, threads=0, vector_path=0, cancel=None, progress=None,
                 team=None, field_model=None):
        super().__init__(ctypes.sizeof(GkOptions), threads, vector_path, 0,
                         cancel, progress, team, field_model)


# --- flowtrace_model.h ----------------------------------------------------

FT_MESH_FLAT = 0
FT_MESH_SPHERICAL = 1
FT_BOUNDARY_STOP = 0
FT_BOUNDARY_FREE_SLIP = 1
FT_BOUNDARY_NO_SLIP = 2
FT_W_ALONG_Z = 0
FT_W_UP = 1
FT_FRAME_AXES = 0
FT_FRAME_GRID = 1
FT_STAGGER_C = 1


class FtFieldModel(ctypes.Structure):
    """ft_field_model: its own size, the mesh, the periodic axes (bit d:
    axis d in position order), the radius of a sphere (0: the library's
    default), the period of each periodic coordinate axis, the boundary
    rule at coasts, a land mask (one byte per node, strides in bytes) and
    a cell field (an FtField) that is the call's field."""
    _fields_ = [("size", ctypes.c_uint32), ("mesh", ctypes.c_int32),
                ("periodic", ctypes.c_uint32), ("reserved", ctypes.c_int32),
                ("earth_radius", ctypes.c_double),
                ("period", ctypes.c_double * 3),
                ("boundary", ctypes.c_int32), ("vertical", ctypes.c_int32),
                ("land", ctypes.c_void_p),
                ("land_strides", ctypes.c_int64 * 3),
                ("cells", ctypes.c_void_p),
                ("node_y", ctypes.c_void_p),
                ("node_x", ctypes.c_void_p),
                ("node_y_strides", ctypes.c_int64 * 2),
                ("node_x_strides", ctypes.c_int64 * 2),
                ("velocity_frame", ctypes.c_int32),
                ("reserved2", ctypes.c_int32),
                ("staggering", ctypes.c_int32),
                ("upper_faces", ctypes.c_uint32)]


def online_cores():
    """The thread count of threads=-1: one per core this process may run
    on (its CPU affinity set, as `taskset` or a container narrows it), as
    the libraries count them."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        pass
    try:
        return max(1, os.sysconf("SC_NPROCESSORS_ONLN"))
    except (ValueError, OSError):
        return os.cpu_count() or 1


def threads_phrase(threads):
    """How many threads a gk_options.threads value asks for, in words."""
    if threads == -1:
        return f"{online_cores()} threads (workers=-1: one per core)"
    return f"{threads} threads"


def raise_for_status(status, function, *, threads=1, out_of_memory=None):
    """Nothing for GK_OK; otherwise the exception `status` of the entry
    point `function` stands for. threads: the gk_options.threads of the
    call, for the message of GK_ERR_THREADS. out_of_memory: the message of
    a MemoryError (what the outputs then hold)."""
    if status == GK_OK:
        return
    if status == GK_ERR_NO_MEMORY:
        raise MemoryError(out_of_memory or f"{function}: out of memory")
    if status == GK_ERR_THREADS:
        raise RuntimeError(
            f"workers: could not start {threads_phrase(threads)}; nothing "
            "was written")
    if status == GK_CANCELLED:
        raise KeyboardInterrupt
    raise RuntimeError(f"{function} failed with status {status}")


# --- flowtrace.h ----------------------------------------------------------

FT_EULER, FT_HEUN, FT_HEUN_RASTERIZE = 0, 1, 2
(FT_RUNNING, FT_LEFT_DOMAIN, FT_MAX_STEPS, FT_OUTSIDE, FT_STUCK,
 FT_BUFFER_FULL) = range(6)


class FtField(ctypes.Structure):
    _fields_ = [(name, _P) for name in
                ("u0", "v0", "ux", "vx", "uy", "vy", "uxy", "vxy")] + [
        ("n_rows", _U64), ("n_cols", _U64)]


class FtParams(ctypes.Structure):
    _fields_ = [("method", ctypes.c_int32), ("backward", ctypes.c_int32),
                ("step", ctypes.c_double), ("tol", ctypes.c_double),
                ("max_steps", _U64)]


class FtState(ctypes.Structure):
    _fields_ = [("iterations", _P), ("h", _P), ("reason", _P),
                ("budget", _U64)]


class FtPaths(ctypes.Structure):
    _fields_ = [("points", _P), ("capacity", _U64), ("counts", _P)]


# --- flowtrace_fields.h ---------------------------------------------------

FT_FLOAT64, FT_FLOAT32 = 0, 1
FT_RK4, FT_RK45 = 3, 4
# How a method controls its step size (ft_advect_method.step_control).
FT_STEP_FIXED, FT_STEP_HEUN, FT_STEP_ERROR_NORM = 0, 1, 2


class FtAdvectMethod(ctypes.Structure):
    """ft_advect_method: one method of ft_advect as ft_advect_method_info
    lists it (its code, its step control, its name)."""
    _fields_ = [("method", _I32), ("step_control", _I32),
                ("name", ctypes.c_char_p)]

(FT_REACHED_END, FT_LEFT_TIME, FT_NAN_VELOCITY, FT_STEP_TOO_SMALL,
 FT_NEED_WINDOW) = range(6, 11)
# The reasons after which a later ft_advect call goes on with a particle.
FT_ADVECT_PAUSES = (FT_RUNNING, FT_BUFFER_FULL, FT_NEED_WINDOW)

# The readable name of every stop reason of both tracer families, by code
# (the codes of flowtrace.h and flowtrace_fields.h share one numbering).
# FT_BUFFER_FULL ends no line of its own: streamlines reports a line cut
# at max_points with it; no advection ends with it or with FT_RUNNING.
REASON_NAMES = {
    FT_RUNNING: "running",
    FT_LEFT_DOMAIN: "left_domain",
    FT_MAX_STEPS: "max_steps",
    FT_OUTSIDE: "outside",
    FT_STUCK: "stuck",
    FT_BUFFER_FULL: "max_points",
    FT_REACHED_END: "reached_t1",
    FT_LEFT_TIME: "left_time_range",
    FT_NAN_VELOCITY: "nan_velocity",
    FT_STEP_TOO_SMALL: "step_too_small",
    FT_NEED_WINDOW: "need_window",
}
# The codes each family's entry points write: ft_trace, and ft_advect
# (with ft_flow_map).
TRACE_REASONS = (FT_RUNNING, FT_LEFT_DOMAIN, FT_MAX_STEPS, FT_OUTSIDE,
                 FT_STUCK, FT_BUFFER_FULL)
ADVECT_REASONS = (FT_RUNNING, FT_LEFT_DOMAIN, FT_MAX_STEPS, FT_OUTSIDE,
                  FT_BUFFER_FULL, FT_REACHED_END, FT_LEFT_TIME,
                  FT_NAN_VELOCITY, FT_STEP_TOO_SMALL, FT_NEED_WINDOW)


def reason_names(codes, family):
    """The names of the reason codes `codes` of the family `family` (one
    of the tuples above) as a new string array; a string dtype as wide as
    the family's longest name."""
    names = np.array([REASON_NAMES[c] if c in family else "running"
                      for c in range(256)])
    return names[codes]


class FtAxis(ctypes.Structure):
    _fields_ = [("n", _U64), ("origin", _D), ("spacing", _D),
                ("coords", _P)]


class FtNodeField(ctypes.Structure):
    _fields_ = [("ndim", _I32), ("dtype", _I32), ("axes", FtAxis * 3),
                ("strides", ctypes.c_int64 * 3), ("u", _P), ("v", _P),
                ("w", _P), ("n_times", _U64), ("times", _P),
                ("window_first", _U64), ("window_count", _U64)]


class FtAdvectParams(ctypes.Structure):
    _fields_ = [("method", _I32), ("reserved", _I32), ("t1", _D), ("dt", _D),
                ("tol", _D), ("rtol", _D), ("atol", _D), ("dt_min", _D),
                ("dt_max", _D), ("max_steps", _U64)]


class FtAdvectState(ctypes.Structure):
    _fields_ = [("steps", _P), ("h", _P), ("budget", _U64),
                ("need_first", _U64), ("need_last", _U64),
                ("waiting", _U64)]


class FtAdvectPaths(ctypes.Structure):
    _fields_ = [("points", _P), ("times", _P), ("capacity", _U64),
                ("counts", _P)]


# --- flowtrace_ftle.h -----------------------------------------------------

class FtSeedGrid(ctypes.Structure):
    _fields_ = [("ndim", _I32), ("reserved", _I32), ("shape", _U64 * 3),
                ("coords", _P * 3)]


# --- seedgrow.h -----------------------------------------------------------

SG_MAX_DIMS = 8


class SgGrid(ctypes.Structure):
    """sg_grid: an image grid of ndim axes (row-major) and a connectivity."""
    _fields_ = [("ndim", ctypes.c_uint32), ("connectivity", ctypes.c_uint32),
                ("shape", ctypes.c_uint64 * SG_MAX_DIMS)]


# sg_grow_typed's element types.
SG_UINT8, SG_UINT16, SG_INT16, SG_FLOAT32 = 1, 2, 3, 4
SG_LABELS_INT16, SG_LABELS_INT32 = 1, 2
SG_NEIGHBOURS_TABLE, SG_NEIGHBOURS_GRID = 1, 2
SG_TEST_IMAGE, SG_TEST_REFERENCE = 1, 2


class SgNeighbourhood(ctypes.Structure):
    """sg_neighbourhood: a neighbour table or an image grid."""
    _fields_ = [("kind", ctypes.c_uint32), ("n_neighbors", ctypes.c_uint32),
                ("neighbors", _P), ("grid", SgGrid)]


class SgTest(ctypes.Structure):
    """sg_test: the image's own contrast test or a reference image's."""
    _fields_ = [("kind", ctypes.c_uint32), ("contrast", _F),
                ("dark_level", _F), ("ref_image", _P)]


# --- prototypes: function -> (result type, argument types) -----------------

# The thread team, exported by both libraries.
_TEAM = {
    "gk_team_create": (_P, [_I32]),
    "gk_team_threads": (_I32, [_P]),
}

PROTOTYPES = {
    "flowtrace": {
        **_TEAM,
        "explicit_euler": (None, [_P] * 10 + [_U64, _D, _U64, _U64, _I32,
                                               _U64]),
        "flowtrace": (None, [_P] * 10 + [_U64, _D, _U64, _U64, _I32, _D,
                                          _U64]),
        "flowtrace_rasterize": (None, [_P] * 10
                                + [_U64, _D, _U64, _U64, _I32, _D, _P, _U64]),
        "ft_velocity": (_I32, [ctypes.POINTER(FtField), _P, _P, _U64, _P,
                               _P, ctypes.POINTER(GkOptions)]),
        "ft_trace": (_I32, [ctypes.POINTER(FtField), ctypes.POINTER(FtParams),
                            _P, _P, _U64, _P, ctypes.POINTER(FtState),
                            ctypes.POINTER(FtPaths),
                            ctypes.POINTER(GkOptions)]),
        "ft_advect": (_I32, [ctypes.POINTER(FtNodeField),
                             ctypes.POINTER(FtAdvectParams), _P, _P, _P,
                             _U64, ctypes.POINTER(FtAdvectState),
                             ctypes.POINTER(FtAdvectPaths),
                             ctypes.POINTER(GkOptions)]),
        "ft_advect_method_info": (_I32, [_U32,
                                         ctypes.POINTER(FtAdvectMethod)]),
        "ft_ftle": (_I32, [ctypes.POINTER(FtSeedGrid), _D, _P, _P, _D, _P,
                           ctypes.POINTER(GkOptions)]),
        "ft_flow_map": (_I32, [ctypes.POINTER(FtNodeField),
                               ctypes.POINTER(FtAdvectParams),
                               ctypes.POINTER(FtSeedGrid), _D, _D, _P, _P,
                               ctypes.POINTER(GkOptions)]),
    },
    "seedgrow": {
        **_TEAM,
        "extract_mask": (None, [_P] * 5 + [_U32, _U8, _F, _F]),
        "extract_mask_er": (None, [_P] * 6 + [_U32, _U8, _F]),
        "sg_extract_mask": (_I32, [_P] * 5 + [_U32, _U8, _F, _F, _P]),
        "sg_extract_mask_er": (_I32, [_P] * 6 + [_U32, _U8, _F, _P]),
        "sg_extract_mask_grid": (_I32, [_P] * 4 + [_U32, _P, _F, _F, _P]),
        "sg_extract_mask_er_grid": (_I32, [_P] * 5 + [_U32, _P, _F, _P]),
        "sg_grow_typed": (_I32, [_P, _U32, _P, _P, _P, _U32, _P, _P, _U32,
                                 _P]),
    },
}
