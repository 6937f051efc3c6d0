"""What the node-field entry points (ft_advect, ft_flow_map) take, built
from the checked arguments of advect, pathlines, flow_map and ftle: the
ft_advect_params, the ft_node_field of a window of snapshots, new output
arrays, and the steps a progress display expects."""

import ctypes

import numpy as np

from . import _advect_args, _capi as capi, _curvilinear, _field_model
from . import fields as fields_module


def new_array(name, shape, dtype):
    """A new zero-filled array; MemoryError naming it when there is no
    room."""
    try:
        return np.zeros(shape, dtype=dtype)
    except MemoryError:
        raise MemoryError(f"{name}: no memory for an array of shape "
                          f"{shape}") from None


def params(a):
    """ft_advect_params of the checked arguments a."""
    method = _advect_args.methods()[a.method]
    dt_max = a.dt_max if method.control == capi.FT_STEP_ERROR_NORM else None
    return capi.FtAdvectParams(
        method.code, 0, a.t1, a.dt, a.atol, a.rtol, a.atol, a.dt_min or 0.0,
        dt_max or 0.0, a.max_steps or 0)


def steps_per_point(a):
    """Steps per point a progress display expects of the checked
    arguments a: exact for the fixed-step methods but for landings on
    snapshot times, at most max_steps; None (unknown) for the adaptive
    ones. Floats: |t1 - t0| / dt may be past any integer."""
    if _advect_args.methods()[a.method].adaptive:
        return None
    with np.errstate(over="ignore"):
        steps = np.ceil(np.abs(a.t1 - a.t0) / a.dt)
    if a.max_steps is not None:
        steps = np.minimum(steps, float(a.max_steps))
    return steps


def expected_steps(a, per_point=1):
    """The steps of every point (steps_per_point) together, each point
    standing for per_point particles; None when unknown."""
    steps = steps_per_point(a)
    return None if steps is None else float(steps.sum()) * per_point


def c_model(field, periods=False):
    """ft_field_model of `field`, or None for flat axes none of which is
    periodic (today's fields, passed as they always were). periods: every
    periodic axis' period spelt out, uniform ones too (ft_ftle has no
    field to take them from)."""
    if (field.mesh == "flat" and not field.periodic
            and field.boundary == "stop" and field.land is None
            and field.z_positive == "up" and field.nodes is None
            and field.grid == "A"):
        return None
    m = capi.FtFieldModel()
    m.size = ctypes.sizeof(capi.FtFieldModel)
    m.mesh = _field_model.MESHES[field.mesh]
    names = fields_module.AXIS_NAMES[field.ndim]
    for d, name in enumerate(names):
        if name in field.periodic:
            m.periodic |= 1 << d
            if field.spacing is None or periods:
                m.period[d] = field.period[d]
    if field.mesh == "spherical":
        m.earth_radius = field.earth_radius
    m.boundary = _field_model.BOUNDARIES[field.boundary]
    m.vertical = _field_model.VERTICALS[field.z_positive]
    if field.grid == "C":
        m.staggering = capi.FT_STAGGER_C
        for d, name in enumerate(names):
            if name in field.upper_faces:
                m.upper_faces |= 1 << d
    if field.land is not None:
        m.land = field.land.ctypes.data
        for d in range(field.ndim):
            m.land_strides[d] = field.land.strides[d]
    if field.nodes is not None:
        y, x = field.nodes
        m.node_y, m.node_x = y.ctypes.data, x.ctypes.data
        for d in range(2):
            m.node_y_strides[d] = y.strides[d] // y.itemsize
            m.node_x_strides[d] = x.strides[d] // x.itemsize
        m.velocity_frame = _curvilinear.VELOCITY_FRAMES[field.velocity]
    return m


def c_field(field, span, arrays):
    """ft_node_field of the window `span` of `field` held in arrays (per
    component one array, its snapshots along the first axis when
    unsteady, or a list of one array per snapshot), and the pointer arrays
    it points into (to be kept as long as it is used)."""
    c = capi.FtNodeField()
    c.ndim = field.ndim
    c.dtype = capi.FT_FLOAT32 if field.dtype == np.float32 else \
        capi.FT_FLOAT64
    for d in range(field.ndim):
        axis = c.axes[d]
        axis.n = field.shape[d]
        if field.nodes is not None and d >= field.ndim - 2:
            axis.origin, axis.spacing = 0.0, 1.0  # index axes
        elif field.spacing is None:
            axis.coords = field.coords[d].ctypes.data
        else:
            axis.origin, axis.spacing = field.origin[d], field.spacing[d]
    nodes = int(np.prod(field.shape))
    for d in range(field.ndim):
        c.strides[d] = int(np.prod(field.shape[d + 1:]))
    count = span[1] - span[0]
    pointers = []
    for a in arrays:
        if isinstance(a, list):
            addresses = [s.ctypes.data for s in a]
        else:
            base, step = a.ctypes.data, nodes * a.itemsize
            addresses = [base + e * step for e in range(count)]
        pointers.append((ctypes.c_void_p * count)(*addresses))
    c.u, c.v = (ctypes.cast(p, ctypes.c_void_p) for p in pointers[:2])
    if field.ndim == 3:
        c.w = ctypes.cast(pointers[2], ctypes.c_void_p)
    if not field.steady:
        c.n_times = field.times.size
        c.times = field.times.ctypes.data
    c.window_first, c.window_count = span[0], count
    return c, pointers
