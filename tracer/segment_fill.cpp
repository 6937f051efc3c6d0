// The rasterizer's segment fill. A step that lands more than one node away
// leaves a gap between its start node and its landing node; the fill marks
// the chain of nodes the straight segment crosses, clipped to the raster,
// walking node by node along the axis whose grid line comes first.

#include "segment_fill.h"

#include <cmath>

namespace flowtrace_internal {

namespace {

inline int64_t floor_to_int(double t)
{
    const int64_t i = static_cast<int64_t>(t);
    return static_cast<double>(i) > t ? i - 1 : i;
}

// Threads tracing into one raster only ever store 1: a relaxed atomic byte
// store makes that race-free at the cost of a plain store.
inline void mark_byte(uint8_t *node) { __atomic_store_n(node, uint8_t{1}, __ATOMIC_RELAXED); }

inline void mark(uint8_t *raster, uint64_t n_cols, int64_t row, int64_t col)
{
    mark_byte(raster + (static_cast<uint64_t>(row) * n_cols + static_cast<uint64_t>(col)));
}

inline bool finite(double t) { return t - t == 0; }

inline double clamp(double t, double lo, double hi)
{
    return t < lo ? lo : (t > hi ? hi : t);
}

// The no-crossing value: the parameter of a crossing that never comes.
constexpr double no_crossing = 1.7976931348623157e308;

// Parameter of the first crossing of a line away from `start`, in the
// direction of travel, and the distance between crossings.
struct Crossings {
    double next, spacing;
};

inline Crossings crossings(double start, double delta, double edge_offset)
{
    if (delta == 0) return Crossings{no_crossing, no_crossing};
    const double edge = static_cast<double>(floor_to_int(start + 0.5)) + edge_offset;
    return Crossings{std::fabs((edge - start) / delta), std::fabs(1 / delta)};
}

}  // namespace

int64_t node_of(double t) { return floor_to_int(t + 0.5); }

namespace {

// node_of a coordinate of the clip box. On rasters so large that n - 0.50001
// rounds up to n this could name the node past the edge; never let it.
inline int64_t node_in(double t, uint64_t n)
{
    const int64_t node = node_of(t);
    return static_cast<uint64_t>(node) >= n ? static_cast<int64_t>(n - 1) : node;
}

}  // namespace

void fill_segment(uint8_t *raster, uint64_t n_rows, uint64_t n_cols,
                  Position a, Position b)
{
    if (n_rows == 0 || n_cols == 0) return;
    if (!finite(a.y) || !finite(a.x) || !finite(b.y) || !finite(b.x)) return;

    const double near_edge = -0.5;
    const double far_row = static_cast<double>(n_rows) - 0.50001;
    const double far_col = static_cast<double>(n_cols) - 0.50001;

    // Order by row: the walk always runs towards larger rows.
    Position p = a, q = b;
    if (a.y > b.y) { p = b; q = a; }

    // Clip P: move it to the latest entry into the clip box. Endpoints so
    // far apart that their difference overflows, or so far outside that the
    // clipped point is not finite, never come from a trace step: they mark
    // nothing.
    double dy = q.y - p.y, dx = q.x - p.x;
    if (!finite(dy) || !finite(dx)) return;
    {
        bool clip = false;
        double t = 0;
        auto entry = [&](double c) { if (!clip || c > t) t = c; clip = true; };
        if (p.y < near_edge && dy != 0) entry((near_edge - p.y) / dy);
        if (dx > 0 && p.x < near_edge) entry((near_edge - p.x) / dx);
        if (dx < 0 && p.x > far_col) entry((far_col - p.x) / dx);
        if (clip) {
            p.y = p.y + dy * t;
            p.x = p.x + t * dx;
        }
    }
    // Clip Q: move it to the earliest exit from the clip box.
    dy = q.y - p.y;
    dx = q.x - p.x;
    {
        bool clip = false;
        double t = 0;
        auto exit = [&](double c) { if (!clip || c < t) t = c; clip = true; };
        if (q.y > far_row && dy != 0) exit((far_row - p.y) / dy);
        if (dx > 0 && q.x > far_col) exit((far_col - p.x) / dx);
        if (dx < 0 && q.x < near_edge) exit((near_edge - p.x) / dx);
        if (clip) {
            q.y = p.y + dy * t;
            q.x = p.x + t * dx;
        }
    }
    if (!finite(p.y) || !finite(p.x) || !finite(q.y) || !finite(q.x)) return;
    // Clipping can overshoot the box by a rounding error; pull such an
    // endpoint back so that both nodes lie inside the raster.
    p.y = clamp(p.y, near_edge, far_row);
    p.x = clamp(p.x, near_edge, far_col);
    q.y = clamp(q.y, near_edge, far_row);
    q.x = clamp(q.x, near_edge, far_col);

    dy = q.y - p.y;
    dx = q.x - p.x;
    const int64_t col_step = q.x > p.x ? 1 : -1;
    // Rows grow along the walk; only clipping a segment that misses the
    // raster altogether can turn that round.
    const int64_t row_step = dy < 0 ? -1 : 1;
    Crossings row = crossings(p.y, dy, 0.5);
    Crossings col = crossings(p.x, dx, col_step > 0 ? 0.5 : -0.5);

    // Walk node by node from P's node to Q's: exactly as many row and
    // column steps as the two nodes are apart, each taken on the axis whose
    // line the segment crosses first (a tie steps the column), so the chain
    // is 4-connected and ends on Q's node.
    int64_t r = node_in(p.y, n_rows), c = node_in(p.x, n_cols);
    const int64_t end_r = node_in(q.y, n_rows), end_c = node_in(q.x, n_cols);
    uint64_t rows_left = static_cast<uint64_t>(end_r > r ? end_r - r : r - end_r);
    uint64_t cols_left = static_cast<uint64_t>(end_c > c ? end_c - c : c - end_c);
    while (rows_left + cols_left != 0) {
        const bool column = rows_left == 0 || (cols_left != 0 && col.next <= row.next);
        if (column) {
            col.next = col.next + col.spacing;
            c += col_step;
            --cols_left;
        } else {
            row.next = row.next + row.spacing;
            r += row_step;
            --rows_left;
        }
        mark(raster, n_cols, r, c);
    }
}

void fill_gap(uint8_t *raster, const CellField &f, Position a, int64_t &row,
              int64_t &col, Position b)
{
    const int64_t new_row = node_of(b.y), new_col = node_of(b.x);
    const int64_t dr = new_row - row, dc = new_col - col;
    if ((dr < 0 ? -dr : dr) + (dc < 0 ? -dc : dc) > 1)
        fill_segment(raster, f.n_rows, f.n_cols, a, b);
    row = new_row;
    col = new_col;
}

}  // namespace flowtrace_internal
