// Internal interface between ft_advect's checks and particle feed
// (advect.cpp) and its lane passes (node_passes.h), which are compiled once
// per vector path, each copy in its own namespace and with its own
// instruction set (vector_paths.h chooses among them). Only declarations
// and plain types live here (see lane_feed.h).
#ifndef FLOWTRACE_NODE_FIELD_H
#define FLOWTRACE_NODE_FIELD_H

#include <cstdint>

#include "cell_field.h"
#include "flowtrace_fields.h"
#include "lane_feed.h"

namespace flowtrace_internal {

// One axis of a node field, checked: uniform (coords null) or at coords.
struct FieldAxis {
    uint64_t n;
    double origin, spacing, inverse_spacing;  // uniform: g = (p - origin) * inverse_spacing
    double last;                     // n - 1, as a double
    const double *coords;            // null for a uniform axis
    bool descending;                 // coordinate axis running downwards
    double low, high;                // coordinate axis: its smallest and largest coordinate
    int64_t stride;                  // elements between neighbouring nodes
    // Periodic axis (field model): positions lie in [first, end), end =
    // first + period; cell n-1 runs from node n-1 to node 0.
    bool periodic;
    double first, period, inverse_period, end;
    double wrap_inverse;  // coordinate axis: 1 / (end - coords[n-1])
};

// The coarse lookup of a curvilinear grid, built once per call
// (curvilinear_grid.cpp): the bounding box of the nodes cut into nby x nbx
// buckets; bucket (b, a) of a point is floor((p - low) * scale) per
// coordinate, held to [0, n-1], and lists, in ascending order, every cell
// whose nodes' box reaches it (at cells[start[b*nbx+a] .. start[b*nbx+a+1])).
struct CellLookup {
    double y_low, x_low, y_high, x_high, y_scale, x_scale;
    int64_t nby, nbx;
    const uint64_t *start;
    const uint64_t *cells;  // cell i*(nx-1) + j
};

// The 2-D nodes of a curvilinear (y, x) grid of ny x nx nodes: node (i, j)
// at (y[i*ys[0] + j*ys[1]], x[i*xs[0] + j*xs[1]]); every cell turns the way
// `turn` says (+1: the next row lies to the left of a row's direction).
struct CurvilinearGrid {
    const double *y, *x;
    int64_t ys[2], xs[2];
    uint64_t ny, nx;
    double turn;
    double low[2], high[2];     // the nodes' box: (y, x) of the smallest and largest
    // Periodic x: column nx is column 0, its x plus the period, so that a
    // row has nx cells (cols); otherwise cols = nx - 1.
    bool periodic;
    double period, inverse_period;
    int64_t cols;
    bool grid_frame;            // u, v along the grid lines: turned at the nodes
    const CellLookup *lookup;   // null: cells are searched without it
};

// A checked ft_node_field, with the components in position order:
// component d moves axis d (2-D: v, u; 3-D: w, v, u).
struct NodeField {
    int ndim;
    bool float32;
    FieldAxis axes[3];
    const void *const *comp[3];
    // Offsets of the cell's nodes from its first one, in the order the
    // interpolation reads them: bit d of the index (from the last axis)
    // says the node is one further along axis ndim-1-d.
    int64_t corner[8];
    int corners;  // 4 or 8
    // The same offsets for a cell that wraps round periodic axes: index m
    // has bit d set where the cell is the last one of periodic axis d.
    int64_t wrapped_corner[8][8];
    // The field model: whether any axis is periodic, whether y and x are
    // latitude and longitude in degrees (velocities in metres), and the
    // metric's factor (180/pi) / R.
    bool periodic;
    bool spherical;
    double degrees_per_metre;
    // The coast: land nodes (NaN in a component, or set in the land mask)
    // under the boundary rule FT_BOUNDARY_*; coast false: today's NaN cells.
    bool coast;
    bool w_up;  // z is depth and w positive up: w node values are negated
    int32_t boundary;
    const uint8_t *land;
    int64_t land_strides[3];
    // Curvilinear (y, x) nodes: the y and x axes are index axes (origin 0,
    // spacing 1) and the lanes locate a point's cell and fractions from
    // the 2-D nodes (curvilinear_locate.h).
    bool curvilinear;
    CurvilinearGrid curvi;
    // C-grid (staggering FT_STAGGER_C): along axis e, a component that
    // does not move e has cell i's centre at index i + (bit e of
    // upper_faces).
    bool c_grid;
    uint32_t upper_faces;
    // The field's kind: a cell field's coefficients (cell_kind; axes y, x
    // uniform in index space, strides n_cols - 1 and 1) or node values.
    bool cell_kind;
    CellField cells;
    uint64_t n_times;  // 0: steady
    const double *times;
    uint64_t window_first, window_count;
    // The particles of the call are spread thin over a field larger than
    // the caches: each stale cell is a miss, fetched ahead.
    bool scattered = false;

    bool steady() const { return n_times == 0; }
};

// The scalars of one ft_advect call, checked.
struct AdvectScalars {
    int32_t method;
    uint64_t max_steps;  // 0: no limit
    double t1, dt, tol, tol_floor, rtol, atol, dt_min, dt_max;
};

// Points to sample, as the lane passes see them (ft_node_velocity).
struct SampleJob {
    const double *positions;  // n * ndim
    const double *times;      // n, or null (steady)
    double *velocities;       // n * ndim
};

// The lane passes of one vector path.
struct FieldPasses {
    void (*advect)(const NodeField &f, const AdvectScalars &s, SeedFeed &feed, Watcher &watch);
    void (*sample)(const NodeField &f, const SampleJob &job, uint64_t first, uint64_t count);
};

}  // namespace flowtrace_internal

#endif
