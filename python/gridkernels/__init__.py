"""gridkernels: numpy front end of libflowtrace and libseedgrow.

Velocity fields at grid nodes (2-D or 3-D, steady or unsteady) and the
particles moved through them:
    Field, Field.from_xarray, advect, pathlines, Pathlines
Flow maps and finite-time Lyapunov exponents of seed grids:
    flow_map, FlowMap, ftle, ftle_from_flow_map
The compatibility layer: cell fields of bilinear coefficients, tracers
that write final positions into the seed arrays, and their trajectories:
    CellField, explicit_euler, flowtrace, flowtrace_rasterize,
    streamlines, Streamlines
The name of every stop reason, by code: REASON_NAMES
Region growing:
    extract_mask, extract_mask_er
Input builders:
    cell_field_from_nodes, neighbor_table
Dask recipes:
    gridkernels.dask_recipes.trace_blocks, raster_blocks, ftle_blocks,
    advect_blocks, pathlines_blocks
Plots (needs matplotlib; import it yourself):
    gridkernels.plot.streamplot, speed, raster, regions, pathlines, ftle

The shared libraries are found through GRIDKERNELS_LIBRARY_DIR, then this
package's folder, then the system's loader (see library_path).
"""

from . import dask_recipes
from .advection import Pathlines, advect, pathlines
from ._capi import REASON_NAMES
from ._loader import ENV_VAR, LibraryNotFoundError, library_path
from .fields import Field
from .ftle_maps import FlowMap, flow_map, ftle, ftle_from_flow_map
from .grids import cell_field_from_nodes, neighbor_table
from .regions import MAX_SEEDS, extract_mask, extract_mask_er
from .trajectories import Streamlines, streamlines
from .tracing import (
    PLANE_NAMES,
    CellField,
    explicit_euler,
    flowtrace,
    flowtrace_rasterize,
)

__version__ = "1.1.0"

__all__ = [
    "CellField",
    "ENV_VAR",
    "Field",
    "FlowMap",
    "LibraryNotFoundError",
    "MAX_SEEDS",
    "PLANE_NAMES",
    "Pathlines",
    "REASON_NAMES",
    "Streamlines",
    "advect",
    "cell_field_from_nodes",
    "dask_recipes",
    "explicit_euler",
    "extract_mask",
    "extract_mask_er",
    "flowtrace",
    "flowtrace_rasterize",
    "flow_map",
    "ftle",
    "ftle_from_flow_map",
    "library_path",
    "neighbor_table",
    "pathlines",
    "streamlines",
]
