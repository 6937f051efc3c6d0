// Tracing seed points through a steady 2-D velocity field given per cell as
// bilinear coefficients: explicit Euler, Heun with step-size control, and
// Heun that also rasterizes the nodes its traces pass.
//
// Every product, quotient and sum below is rounded on its own, in the
// grouping written (the build turns contraction into fused multiply-add
// off), so results are identical on every compiler and target.

#include "flowtrace_internal.h"

#include <cstdint>

namespace flowtrace_internal {

// ---------------------------------------------------------------------------
// The cell field
// ---------------------------------------------------------------------------

Domain domain_of(uint64_t n_rows, uint64_t n_cols, double margin)
{
    return Domain{static_cast<double>(n_rows) - margin,
                  static_cast<double>(n_cols) - margin};
}

namespace {

// Integer and fractional part of a coordinate inside the grid, as modf
// splits it. Such a coordinate is not negative and far below 2^63, so
// truncation through int64_t is exact (and much cheaper than a call).
// A cell index past `last` (the far grid line of explicit_euler's domain)
// is pulled back onto the last cell, where the fraction becomes 1.
struct Split {
    uint64_t index;
    double frac;
};

inline Split split(double t, uint64_t last)
{
    uint64_t i = static_cast<uint64_t>(static_cast<int64_t>(t));
    if (i > last) i = last;
    return Split{i, t - static_cast<double>(i)};
}

}  // namespace

inline Velocity velocity_at_inline(const CellField &f, double y, double x)
{
    const Split r = split(y, f.n_rows - 2);
    const Split c = split(x, f.n_cols - 2);
    // For every grid that fits in memory this is exactly the double
    // computation (n_cols - 1)*i + j: the cell count is far below 2^53.
    const uint64_t k = r.index * (f.n_cols - 1) + c.index;
    const double fy = r.frac, fx = c.frac;
    const double p = fy * fx;
    const double u = ((f.ux[k] * fx + f.u0[k]) + f.uy[k] * fy) + f.uxy[k] * p;
    const double v = ((f.vx[k] * fx + f.v0[k]) + f.vy[k] * fy) + f.vxy[k] * p;
    return Velocity{v, u};
}

Velocity velocity_at(const CellField &field, double y, double x)
{
    return velocity_at_inline(field, y, x);
}

double direction_of(int32_t backward)
{
    // 1 - 2*backward in 32-bit arithmetic (wrapping, never overflowing),
    // narrowed to its low 8 bits as a signed byte.
    const uint32_t wide = 1u - 2u * static_cast<uint32_t>(backward);
    const int low = static_cast<int>(wide & 0xffu);
    return static_cast<double>(low < 128 ? low : low - 256);
}

// ---------------------------------------------------------------------------
// The Heun step with step-size control
// ---------------------------------------------------------------------------

namespace {

constexpr int attempt_limit = 20;
constexpr double safety = 0.9;
constexpr double least_reduction = 0.5;

// The larger of the two differences, the row one only when strictly larger
// (so a NaN in either gives the column difference).
inline double error_estimate(double dv, double du)
{
    const double row = dv < 0 ? -dv : dv;
    const double col = du < 0 ? -du : du;
    return row > col ? row : col;
}

inline double fabs_of(double a) { return a < 0 ? -a : a; }

}  // namespace

inline Step heun_step_inline(const CellField &f, double &y, double &x,
                             double &h, double direction, double tol,
                             Domain d)
{
    const Velocity start = velocity_at_inline(f, y, x);
    for (int attempt = 0; attempt < attempt_limit; ++attempt) {
        const double y_pred = y + (start.v * h) * direction;
        const double x_pred = x + (start.u * h) * direction;
        if (!in_domain(y_pred, x_pred, d)) return Step::not_moved;
        const Velocity pred = velocity_at_inline(f, y_pred, x_pred);

        const double v_avg = (start.v + pred.v) * 0.5;
        const double u_avg = (start.u + pred.u) * 0.5;
        const double half = h * 0.5;
        const double y_mid = y + (v_avg * half) * direction;
        const double x_mid = x + (u_avg * half) * direction;
        if (!in_domain(y_mid, x_mid, d)) return Step::not_moved;
        const Velocity mid = velocity_at_inline(f, y_mid, x_mid);

        const double e = error_estimate(v_avg - mid.v, u_avg - mid.u);
        const double r = tol / (e + tol / 100);
        if (r > 1) {
            y = y + (v_avg * h) * direction;
            x = x + (u_avg * h) * direction;
            return Step::moved;
        }
        h = (safety * h) * (r > least_reduction ? r : least_reduction);
    }
    return Step::not_moved;
}

Step heun_step(const CellField &field, double &y, double &x, double &h,
               double direction, double tol, double y_max, double x_max)
{
    return heun_step_inline(field, y, x, h, direction, tol,
                            Domain{y_max, x_max});
}

// ---------------------------------------------------------------------------
// Nodes and the segment fill
// ---------------------------------------------------------------------------

namespace {

inline int64_t floor_to_int(double t)
{
    const int64_t i = static_cast<int64_t>(t);
    return static_cast<double>(i) > t ? i - 1 : i;
}

inline void mark(uint8_t *raster, uint64_t n_cols, int64_t row, int64_t col)
{
    raster[static_cast<uint64_t>(row) * n_cols + static_cast<uint64_t>(col)] = 1;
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
    return Crossings{fabs_of((edge - start) / delta), fabs_of(1 / delta)};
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

    // Clip P: move it to the latest entry into the clip box.
    double dy = q.y - p.y, dx = q.x - p.x;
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
    // Clipping can overshoot the box by a rounding error; pull such an
    // endpoint back so that both nodes lie inside the raster.
    p.y = clamp(p.y, near_edge, far_row);
    p.x = clamp(p.x, near_edge, far_col);
    q.y = clamp(q.y, near_edge, far_row);
    q.x = clamp(q.x, near_edge, far_col);

    dy = q.y - p.y;
    dx = q.x - p.x;
    const int64_t col_step = q.x > p.x ? 1 : -1;
    const int64_t row_step = dy < 0 ? -1 : 1;  // only ever -1 for a pair
                                               // both beyond the near edge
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

// ---------------------------------------------------------------------------
// The tracers: the seed loop around one iteration each
// ---------------------------------------------------------------------------

namespace {

struct Seeds {
    double *ys, *xs;
    uint64_t n;
};

inline void explicit_euler_trace(const CellField &f, double &y, double &x,
                                 double step, double direction, Domain d,
                                 uint64_t max_steps)
{
    for (uint64_t n = 0; n < max_steps; ++n) {
        const Velocity vel = velocity_at_inline(f, y, x);
        y = y + (vel.v * step) * direction;
        x = x + (vel.u * step) * direction;
        if (!in_domain(y, x, d)) return;
    }
}

// Heun tracer; with Rasterize it also marks the start node of every
// iteration and fills the gap of every step that jumps more than a node.
template <bool Rasterize>
inline void heun_trace(const CellField &f, double &y, double &x, double step,
                       double direction, double tol, Domain d,
                       uint8_t *raster, uint64_t max_steps)
{
    double h = step;
    for (uint64_t n = 0; n < max_steps; ++n) {
        if (!Rasterize) {
            heun_step_inline(f, y, x, h, direction, tol, d);
        } else {
            const Position a{y, x};
            const int64_t row = node_of(y), col = node_of(x);
            mark(raster, f.n_cols, row, col);
            if (heun_step_inline(f, y, x, h, direction, tol, d) == Step::moved) {
                const int64_t dr = node_of(y) - row, dc = node_of(x) - col;
                if ((dr < 0 ? -dr : dr) + (dc < 0 ? -dc : dc) > 1)
                    fill_segment(raster, f.n_rows, f.n_cols, a, Position{y, x});
            }
        }
        if (!in_domain(y, x, d)) return;
    }
}

}  // namespace
}  // namespace flowtrace_internal

using namespace flowtrace_internal;

extern "C" FLOWTRACE_API void explicit_euler(
    const double *u0, const double *v0, const double *ux, const double *vx,
    const double *uy, const double *vy, const double *uxy, const double *vxy,
    double *ys, double *xs, uint64_t n_seeds, double step, uint64_t n_rows,
    uint64_t n_cols, int32_t backward, uint64_t max_steps)
{
    const CellField f{u0, v0, ux, vx, uy, vy, uxy, vxy, n_rows, n_cols};
    const Domain d = domain_of(n_rows, n_cols, 1);
    const double direction = direction_of(backward);
    // Without a cell there is no velocity anywhere: nothing is traced.
    const bool has_cells = n_rows >= 2 && n_cols >= 2;
    for (uint64_t s = 0; s < n_seeds; ++s) {
        double y = ys[s], x = xs[s];
        if (has_cells && in_domain(y, x, d))
            explicit_euler_trace(f, y, x, step, direction, d, max_steps);
        ys[s] = y;
        xs[s] = x;
    }
}

extern "C" FLOWTRACE_API void flowtrace(
    const double *u0, const double *v0, const double *ux, const double *vx,
    const double *uy, const double *vy, const double *uxy, const double *vxy,
    double *ys, double *xs, uint64_t n_seeds, double step, uint64_t n_rows,
    uint64_t n_cols, int32_t backward, double tol, uint64_t max_steps)
{
    const CellField f{u0, v0, ux, vx, uy, vy, uxy, vxy, n_rows, n_cols};
    const Domain d = domain_of(n_rows, n_cols, 1.5);
    const double direction = direction_of(backward);
    for (uint64_t s = 0; s < n_seeds; ++s) {
        double y = ys[s], x = xs[s];
        if (in_domain(y, x, d))
            heun_trace<false>(f, y, x, step, direction, tol, d, nullptr, max_steps);
        ys[s] = y;
        xs[s] = x;
    }
}

extern "C" FLOWTRACE_API void flowtrace_rasterize(
    const double *u0, const double *v0, const double *ux, const double *vx,
    const double *uy, const double *vy, const double *uxy, const double *vxy,
    double *ys, double *xs, uint64_t n_seeds, double step, uint64_t n_rows,
    uint64_t n_cols, int32_t backward, double tol, uint8_t *raster,
    uint64_t max_steps)
{
    const CellField f{u0, v0, ux, vx, uy, vy, uxy, vxy, n_rows, n_cols};
    const Domain d = domain_of(n_rows, n_cols, 1.5);
    const double direction = direction_of(backward);
    for (uint64_t s = 0; s < n_seeds; ++s) {
        double y = ys[s], x = xs[s];
        if (in_domain(y, x, d))
            heun_trace<true>(f, y, x, step, direction, tol, d, raster, max_steps);
        ys[s] = y;
        xs[s] = x;
    }
}
