"""ft_advect and ft_node_velocity as this package sees them
(flowtrace_fields.h): constants, records and prototypes."""

import ctypes

from ._loader import GkOptions

_P = ctypes.c_void_p
_I32 = ctypes.c_int32
_I64 = ctypes.c_int64
_U64 = ctypes.c_uint64
_D = ctypes.c_double

FT_FLOAT64, FT_FLOAT32 = 0, 1
FT_EULER, FT_HEUN, FT_RK4, FT_RK45 = 0, 1, 3, 4
FT_RUNNING, FT_LEFT_DOMAIN, FT_MAX_STEPS, FT_OUTSIDE = 0, 1, 2, 3
FT_BUFFER_FULL = 5
FT_REACHED_END, FT_LEFT_TIME, FT_NAN_VELOCITY, FT_STEP_TOO_SMALL, \
    FT_NEED_WINDOW = 6, 7, 8, 9, 10
PAUSES = (FT_RUNNING, FT_BUFFER_FULL, FT_NEED_WINDOW)


class FtAxis(ctypes.Structure):
    _fields_ = [("n", _U64), ("origin", _D), ("spacing", _D),
                ("coords", _P)]


class FtNodeField(ctypes.Structure):
    _fields_ = [("ndim", _I32), ("dtype", _I32), ("axes", FtAxis * 3),
                ("strides", _I64 * 3), ("u", _P), ("v", _P), ("w", _P),
                ("n_times", _U64), ("times", _P), ("window_first", _U64),
                ("window_count", _U64)]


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


PROTOTYPES = {
    "ft_advect": (_I32, [ctypes.POINTER(FtNodeField),
                         ctypes.POINTER(FtAdvectParams), _P, _P, _P, _U64,
                         ctypes.POINTER(FtAdvectState),
                         ctypes.POINTER(FtAdvectPaths),
                         ctypes.POINTER(GkOptions)]),
    "ft_node_velocity": (_I32, [ctypes.POINTER(FtNodeField), _P, _P, _U64,
                                _P, ctypes.POINTER(GkOptions)]),
}
