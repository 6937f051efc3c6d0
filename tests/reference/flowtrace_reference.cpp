// Literal transcription of the three tracers, one operation per line of the
// algorithm's text, including the settled behaviours: NaN positions are
// outside, explicit Euler reads the last cell on the far grid lines, and
// the segment walk takes exactly the row and column steps between its two
// end nodes.
#include "reference.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace reference {
namespace {

// Traces seeds through a velocity field stored as eight bilinear coefficients per cell, with
// fixed-step Euler or error-controlled Heun steps, and can mark the visited nodes in a raster. The
// entry points pack the planes into a Field and call trace, which advances each seed until it
// leaves the domain or uses up its iterations, then writes its position back. heun_step handles
// accepting and shrinking, and fill_segment joins nodes that a step jumped over. trace resets this
// per-thread counter, so last_iteration_count must be read on the thread that made the call.
thread_local uint64_t iterations = 0;

// Borrowed pointers only. Each plane holds one value per cell, (n_rows - 1) * (n_cols - 1) in row
// order.
struct Field {
    const double *u0, *v0, *ux, *vx, *uy, *vy, *uxy, *vxy;
    uint64_t n_rows, n_cols;
};

void velocity_at(const Field &f, double y, double x, double &v, double &u)
{
    double i, j;
    double fy = std::modf(y, &i);
    double fx = std::modf(x, &j);
    // On the far grid line the last cell is read at its far edge: with 5 rows, y = 4 gives i = 3
    // and fy = 1. Without this the index would run past the last row of cells.
    if (i == static_cast<double>(f.n_rows - 1)) {
        i = static_cast<double>(f.n_rows - 2);
        fy = y - i;
    }
    if (j == static_cast<double>(f.n_cols - 1)) {
        j = static_cast<double>(f.n_cols - 2);
        fx = x - j;
    }
    const uint64_t stride = f.n_cols - 1;
    const double stride_d = static_cast<double>(stride);
    // The cell index is formed in double and then truncated. With 56 columns, row 2 and column 3
    // give 55 * 2 + 3 = 113.
    const double k_d = stride_d * i + j;
    const uint64_t k = static_cast<uint64_t>(k_d);
    const double p = fy * fx;
    // The grouping of the sum is part of the result, since regrouping changes the rounding.
    u = ((f.ux[k] * fx + f.u0[k]) + f.uy[k] * fy) + f.uxy[k] * p;
    v = ((f.vx[k] * fx + f.v0[k]) + f.vy[k] * fy) + f.vxy[k] * p;
}

bool in_domain(double y, double x, double y_max, double x_max)
{
    // NaN fails every comparison below and would otherwise count as inside. Both limits are
    // inclusive.
    if (std::isnan(y) || std::isnan(x)) return false;
    if (y < 0) return false;
    if (y > y_max) return false;
    if (x < 0) return false;
    if (x > x_max) return false;
    return true;
}

double direction_of(int32_t backward)
{
    // The factor is 1 - 2 * backward, cut to its low signed byte: 0 gives 1, 1 gives -1, 2 gives
    // -3 and 128 gives 1 again. It therefore scales the step as well as turning it; the unsigned
    // arithmetic keeps large values from overflowing.
    const int32_t wide = static_cast<int32_t>(1u - 2u * static_cast<uint32_t>(backward));
    const int8_t narrow = static_cast<int8_t>(wide);
    return static_cast<double>(narrow);
}

// Tries one step and returns whether it was taken. On false y and x are unchanged, but h keeps any
// reduction made on the way.
bool heun_step(const Field &f, double &y, double &x, double &h,
               double direction, double tol, double y_max, double x_max)
{
    double v_start, u_start;
    // Computed once, because retries start from the same point and change only h.
    velocity_at(f, y, x, v_start, u_start);
    int attempts_left = 20;
    for (;;) {
        const double y_pred = y + ((v_start * h) * direction);
        const double x_pred = x + ((u_start * h) * direction);
        // A predicted point outside refuses the step at once, without trying a smaller h; the
        // midpoint below is treated the same way.
        if (!in_domain(y_pred, x_pred, y_max, x_max)) return false;
        double v_pred, u_pred;
        velocity_at(f, y_pred, x_pred, v_pred, u_pred);
        const double v_avg = (v_start + v_pred) * 0.5;
        const double u_avg = (u_start + u_pred) * 0.5;
        const double y_mid = y + ((v_avg * (h * 0.5)) * direction);
        const double x_mid = x + ((u_avg * (h * 0.5)) * direction);
        if (!in_domain(y_mid, x_mid, y_max, x_max)) return false;
        double v_mid, u_mid;
        velocity_at(f, y_mid, x_mid, v_mid, u_mid);
        const double row_diff = std::fabs(v_avg - v_mid);
        const double col_diff = std::fabs(u_avg - u_mid);
        const double E = row_diff > col_diff ? row_diff : col_diff;
        // Compares the averaged slope with the midpoint slope. With tol = 0.01 and E = 0.0124, r
        // is 0.8 and the step is retried at 0.72 h; E = 0 gives r = 100.
        const double r = tol / (E + (tol / 100));
        if (r > 1) {
            // Only the predictor and midpoint were checked, so the accepted point itself can lie
            // outside: from 1 through a midpoint of 0.2 it reaches -0.6.
            y = y + ((v_avg * h) * direction);
            x = x + ((u_avg * h) * direction);
            return true;
        }
        if (r > 0.5)
            h = (0.9 * h) * r;
        else
            h = (0.9 * h) * 0.5;
        attempts_left = attempts_left - 1;
        // The twentieth rejection refuses the step.
        if (attempts_left == 0) return false;
    }
}

// Halves round up, also below zero: 2.5 gives 3 and -0.5 gives 0.
int64_t node_of(double t) { return static_cast<int64_t>(std::floor(t + 0.5)); }

// Has no range check, so row and col must already lie on the grid.
void mark(uint8_t *raster, uint64_t n_cols, int64_t row, int64_t col)
{
    raster[static_cast<uint64_t>(row) * n_cols + static_cast<uint64_t>(col)] = 1;
}

// Marks the nodes crossed between two points, moving one row or one column at a time. The node of
// the end with the lower row is not marked here.
void fill_segment(uint8_t *raster, uint64_t n_rows, uint64_t n_cols,
                  double a_y, double a_x, double b_y, double b_x)
{
    double p_y, p_x, q_y, q_x;
    // Ordering the ends by row means the walk only ever steps rows upward; columns may go either
    // way.
    if (a_y > b_y) {
        p_y = b_y; p_x = b_x; q_y = a_y; q_x = a_x;
    } else {
        p_y = a_y; p_x = a_x; q_y = b_y; q_x = b_x;
    }
    // Just short of half a node past the last one, so that rounding stays on the grid: for 40
    // rows, 39.49999 + 0.5 floors to 39.
    const double far_row_clip = static_cast<double>(n_rows) - 0.50001;
    const double far_col_clip = static_cast<double>(n_cols) - 0.50001;

    double dy = q_y - p_y;
    double dx = q_x - p_x;
    bool any = false;
    // Entry clip: t is the largest fraction at which the segment comes inside a limit it starts
    // beyond. From y = -0.6 to 1, t = 0.1 / 1.6 = 0.0625 moves the start to -0.5.
    double t = 0;
    if (p_y < -0.5 && dy != 0) {
        const double c = (-0.5 - p_y) / dy;
        if (!any || c > t) t = c;
        any = true;
    }
    if (dx > 0 && p_x < -0.5) {
        const double c = (-0.5 - p_x) / dx;
        if (!any || c > t) t = c;
        any = true;
    }
    if (dx < 0 && p_x > far_col_clip) {
        const double c = (far_col_clip - p_x) / dx;
        if (!any || c > t) t = c;
        any = true;
    }
    if (any) {
        p_y = p_y + dy * t;
        p_x = p_x + t * dx;
    }

    // The differences are taken again from the moved start, because the exit fractions are
    // measured from there. This time the smallest one counts.
    dy = q_y - p_y;
    dx = q_x - p_x;
    any = false;
    t = 0;
    if (q_y > far_row_clip && dy != 0) {
        const double c = (far_row_clip - p_y) / dy;
        if (!any || c < t) t = c;
        any = true;
    }
    if (dx > 0 && q_x > far_col_clip) {
        const double c = (far_col_clip - p_x) / dx;
        if (!any || c < t) t = c;
        any = true;
    }
    if (dx < 0 && q_x < -0.5) {
        const double c = (-0.5 - p_x) / dx;
        if (!any || c < t) t = c;
        any = true;
    }
    if (any) {
        q_y = p_y + dy * t;
        q_x = p_x + t * dx;
    }

    // Clamp the clipped endpoints into the clip box.
    p_y = std::fmin(std::fmax(p_y, -0.5), far_row_clip);
    p_x = std::fmin(std::fmax(p_x, -0.5), far_col_clip);
    q_y = std::fmin(std::fmax(q_y, -0.5), far_row_clip);
    q_x = std::fmin(std::fmax(q_x, -0.5), far_col_clip);

    const int64_t end_row = node_of(q_y);
    const int64_t end_col = node_of(q_x);
    dy = q_y - p_y;
    dx = q_x - p_x;
    const int64_t col_step = q_x > p_x ? 1 : -1;
    // The largest finite double stands for a boundary that is never reached, and avoids dividing
    // by a zero difference.
    const double no_crossing = 1.7976931348623157e308;
    double t_row, dt_row, t_col, dt_col;
    if (dy == 0) {
        t_row = no_crossing;
        dt_row = no_crossing;
    } else {
        dt_row = std::fabs(1 / dy);
        // Cell borders lie halfway between nodes. From p_y = 2.2 with dy = 2 the first is 2.5, so
        // t_row = 0.15 and later ones follow every 0.5.
        t_row = std::fabs(((std::floor(p_y + 0.5) + 0.5) - p_y) / dy);
    }
    if (dx == 0) {
        t_col = no_crossing;
        dt_col = no_crossing;
    } else {
        // Moving left, the border is half a node below the current one: from 2.2 it is 1.5.
        const double e = col_step == 1 ? 0.5 : -0.5;
        dt_col = std::fabs(1 / dx);
        t_col = std::fabs(((std::floor(p_x + 0.5) + e) - p_x) / dx);
    }

    int64_t row = node_of(p_y);
    int64_t col = node_of(p_x);
    // Fixing the step counts beforehand makes the walk end exactly at the end node, even if the
    // accumulated fractions round badly.
    int64_t row_steps = end_row - row;
    if (row_steps < 0) row_steps = -row_steps;
    int64_t col_steps = end_col - col;
    if (col_steps < 0) col_steps = -col_steps;
    while (row_steps > 0 || col_steps > 0) {
        // The fractions decide only while both directions have steps left; a tie takes the column
        // first.
        bool step_column;
        if (col_steps == 0)
            step_column = false;
        else if (row_steps == 0)
            step_column = true;
        else
            step_column = t_col <= t_row;
        if (step_column) {
            t_col = t_col + dt_col;
            col = col + col_step;
            col_steps = col_steps - 1;
        } else {
            t_row = t_row + dt_row;
            row = row + 1;
            row_steps = row_steps - 1;
        }
        mark(raster, n_cols, row, col);
    }
}

enum class Tracer { euler, heun, heun_raster };

void trace(Tracer tracer, const Field &f, double *ys, double *xs,
           uint64_t n_seeds, double step, int32_t backward, double tol,
           uint8_t *raster, uint64_t max_steps, std::vector<Visit> *visits = nullptr)
{
    // Reset before the early return, so a call without seeds reports zero.
    iterations = 0;
    if (n_seeds == 0) return;
    // Euler may go up to the last node, Heun only half a node short of it: for 40 rows, 39 against
    // 38.5.
    const double margin = tracer == Tracer::euler ? 1 : 1.5;
    const double direction = direction_of(backward);
    for (uint64_t s = 0; s < n_seeds; ++s) {
        double y = ys[s];
        double x = xs[s];
        const double y_max = static_cast<double>(f.n_rows) - margin;
        const double x_max = static_cast<double>(f.n_cols) - margin;
        bool outside = !in_domain(y, x, y_max, x_max);
        // Such a grid has no cell to read, yet Euler's limit of 0 would still admit a seed at 0.
        // Heun's limit is already negative there.
        if (tracer == Tracer::euler && (f.n_rows < 2 || f.n_cols < 2)) outside = true;
        if (max_steps == 0 || outside) {
            ys[s] = y;
            xs[s] = x;
            continue;
        }
        // Starting at 1 and stopping once above max_steps gives exactly max_steps iterations at
        // most.
        uint64_t counter = 1;
        // Each seed begins with the full step; Heun's reductions then last for the rest of its
        // trace.
        double h = step;
        for (;;) {
            ++iterations;
            bool moved = true;
            if (tracer == Tracer::euler) {
                double v, u;
                velocity_at(f, y, x, v, u);
                y = y + ((v * step) * direction);
                x = x + ((u * step) * direction);
            } else if (tracer == Tracer::heun) {
                moved = heun_step(f, y, x, h, direction, tol, y_max, x_max);
            } else {
                const int64_t start_row = node_of(y);
                const int64_t start_col = node_of(x);
                // Marked before the step, so the node shows even if the step is refused.
                mark(raster, f.n_cols, start_row, start_col);
                const double a_y = y, a_x = x;
                moved = heun_step(f, y, x, h, direction, tol, y_max, x_max);
                if (moved) {
                    const int64_t new_row = node_of(y);
                    const int64_t new_col = node_of(x);
                    int64_t dr = new_row - start_row;
                    int64_t dc = new_col - start_col;
                    if (dr < 0) dr = -dr;
                    if (dc < 0) dc = -dc;
                    // The same node or a direct neighbour needs no filling, as the next iteration
                    // marks the new node. A diagonal move has dr + dc = 2 and is filled.
                    if (dr + dc > 1) fill_segment(raster, f.n_rows, f.n_cols, a_y, a_x, y, x);
                }
            }
            // Records the state after the iteration, including refused steps. A refusal does not
            // end the trace; the seed stays put and goes on using up iterations.
            if (visits != nullptr) visits->push_back(Visit{y, x, h, moved});
            counter = counter + 1;
            if (counter > max_steps) break;
            // Tested after the move, so the position written back may be the first one outside.
            if (!in_domain(y, x, y_max, x_max)) break;
        }
        ys[s] = y;
        xs[s] = x;
    }
}

}  // namespace

uint64_t last_iteration_count() { return iterations; }

void explicit_euler(const double *u0, const double *v0, const double *ux,
                    const double *vx, const double *uy, const double *vy,
                    const double *uxy, const double *vxy, double *ys,
                    double *xs, uint64_t n_seeds, double step, uint64_t n_rows,
                    uint64_t n_cols, int32_t backward, uint64_t max_steps)
{
    const Field f{u0, v0, ux, vx, uy, vy, uxy, vxy, n_rows, n_cols};
    // Euler reads neither tol nor the raster, so placeholders are passed.
    trace(Tracer::euler, f, ys, xs, n_seeds, step, backward, 0, nullptr, max_steps);
}

void flowtrace(const double *u0, const double *v0, const double *ux,
               const double *vx, const double *uy, const double *vy,
               const double *uxy, const double *vxy, double *ys, double *xs,
               uint64_t n_seeds, double step, uint64_t n_rows, uint64_t n_cols,
               int32_t backward, double tol, uint64_t max_steps)
{
    const Field f{u0, v0, ux, vx, uy, vy, uxy, vxy, n_rows, n_cols};
    trace(Tracer::heun, f, ys, xs, n_seeds, step, backward, tol, nullptr, max_steps);
}

void flowtrace_rasterize(const double *u0, const double *v0, const double *ux,
                         const double *vx, const double *uy, const double *vy,
                         const double *uxy, const double *vxy, double *ys,
                         double *xs, uint64_t n_seeds, double step,
                         uint64_t n_rows, uint64_t n_cols, int32_t backward,
                         double tol, uint8_t *raster, uint64_t max_steps)
{
    const Field f{u0, v0, ux, vx, uy, vy, uxy, vxy, n_rows, n_cols};
    // The raster needs n_rows * n_cols bytes. Tracing only sets ones and clears nothing, so marks
    // already there remain.
    trace(Tracer::heun_raster, f, ys, xs, n_seeds, step, backward, tol, raster, max_steps);
}

// The planes must come in the order u0, v0, ux, vx, uy, vy, uxy, vxy. The position is not checked,
// so the caller must keep it on the grid.
void velocity_at(const double *const planes[8], uint64_t n_rows, uint64_t n_cols, double y,
                 double x, double &v, double &u)
{
    const Field f{planes[0], planes[1], planes[2], planes[3], planes[4], planes[5],
                  planes[6], planes[7], n_rows, n_cols};
    velocity_at(f, y, x, v, u);
}

// Follows a single seed; method 0 is Euler and any other value Heun. y and x are copies, so the
// path comes back only in the visits, which are empty for a seed outside or max_steps of 0.
std::vector<Visit> trace_one(int method, const double *const planes[8], uint64_t n_rows,
                             uint64_t n_cols, double y, double x, double step,
                             int32_t backward, double tol, uint64_t max_steps)
{
    const Field f{planes[0], planes[1], planes[2], planes[3], planes[4], planes[5],
                  planes[6], planes[7], n_rows, n_cols};
    const Tracer tracer = method == 0 ? Tracer::euler : Tracer::heun;
    std::vector<Visit> visits;
    trace(tracer, f, &y, &x, 1, step, backward, tol, nullptr, max_steps, &visits);
    return visits;
}

}  // namespace reference
