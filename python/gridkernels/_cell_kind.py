"""A CellField as the field of advect and pathlines: checked as the
tracers check it, then named in the field model of every ft_advect call
(the call's node field NULL), so that the node engine steps it in index
space with the cell field's own bilinear formula."""

import ctypes

from . import _capi as capi
from .tracing import CellField, checked_field


class CellKind:
    """A checked CellField as the advection sees its field: 2-D and
    steady, positions (y, x) in index space (node (i, j) at y = i,
    x = j), the velocity per unit of time."""

    ndim = 2
    steady = True
    times = None

    def __init__(self, cells):
        self.cells = cells


def is_cell_field(field):
    return type(field) is CellField


def checked(field):
    """field (a CellField) checked again, as a CellKind; a grid without
    a cell has nowhere to advect."""
    cells = checked_field(field)
    if cells.n_rows < 2 or cells.n_cols < 2:
        raise ValueError(
            f"field: a CellField of {cells.n_rows} x {cells.n_cols} nodes "
            "has no cell to advect through (at least 2 x 2 nodes)")
    return CellKind(cells)


def c_call(kind):
    """The ft_field_model that names the cells, and what it points into
    (to be kept while it is used)."""
    planes = kind.cells.planes()
    record = capi.FtField(*(p.ctypes.data for p in planes),
                          kind.cells.n_rows, kind.cells.n_cols)
    model = capi.FtFieldModel()
    model.size = ctypes.sizeof(capi.FtFieldModel)
    model.cells = ctypes.addressof(record)
    return model, (record, planes)
