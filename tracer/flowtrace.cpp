// The tracers' entry points: the three plain exports, ft_trace and
// ft_velocity. Each checks its arguments, reads the options, and hands the
// cell field and its integrator (the lane passes of one vector path) to
// the seed loop.

#include "flowtrace.h"

#include "cell_field.h"
#include "cell_seeds.h"
#include "seed_loop.h"
#include "vector_paths.h"

#include <cstdint>

#include "call_setup.h"

namespace flowtrace_internal {
namespace {

// Sorting the seeds pays where the field does not fit in the second-level
// cache and each trace runs long enough to amortise it.
bool worth_sorting(const CellField &f, uint64_t n_seeds, uint64_t steps)
{
    const uint64_t cells = (f.n_rows - 1) * (f.n_cols - 1);
    return n_seeds > static_cast<uint64_t>(lane_count) && steps >= 64 && f.n_rows >= 2 &&
           f.n_cols >= 2 && cells >= (uint64_t{1} << 15);
}

// The scalars of a tracer call, as the plain exports take them.
struct CellTrace {
    int32_t method;
    double step;
    int32_t backward;
    double tol;
    uint64_t steps;  // the most iterations a seed makes in this call
    // The plain exports allocate nothing: the stack space of their curve
    // order (NULL: ft_trace, which allocates its own).
    WindowedCurve *window;
};

// Traces the seeds through the cell field with t.method: explicit Euler
// in the domain of margin 1, Heun (with marks into `raster` for
// FT_HEUN_RASTERIZE) in that of margin 1.5.
template <class State>
gk_status trace_cell_field(const CellField &f, const CellTrace &t, double *ys, double *xs,
                      uint64_t n, uint8_t *raster, const State &kept,
                      const gridkernels_internal::CallSetup &setup)
{
    const bool euler = t.method == FT_EULER;
    const Domain d = domain_of(f.n_rows, f.n_cols, euler ? 1 : 1.5);
    // Without a cell there is no velocity anywhere: explicit_euler traces
    // nothing. The Heun tracers' domain is empty then.
    const bool traced = !euler || (f.n_rows >= 2 && f.n_cols >= 2);
    const CellLayout seeds(ys, xs, n, d, traced, worth_sorting(f, n, t.steps), t.window);
    const TraceParams params{d, t.step, direction_of(t.backward), t.tol};
    const LanePasses &passes = path_passes(setup.vector_path)->cells;
    uint8_t *const marks = t.method == FT_HEUN_RASTERIZE ? raster : nullptr;
    return trace_seeds(seeds, kept, setup, [&](SeedFeed &feed, Watcher &watch) {
        if (euler)
            passes.euler(f, feed, params, watch);
        else
            passes.heun(f, feed, params, marks, watch);
    });
}

// A plain export's call: one thread, the widest vector path, nothing kept,
// nothing allocated.
void plain_export_call(const CellField &f, int32_t method, double *ys, double *xs, uint64_t n,
                 double step, int32_t backward, double tol, uint8_t *raster,
                 uint64_t max_steps)
{
    WindowedCurve window;
    trace_cell_field(f, CellTrace{method, step, backward, tol, max_steps, &window}, ys, xs, n, raster,
                NoState{max_steps, step}, gridkernels_internal::CallSetup{});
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
    plain_export_call(f, FT_EULER, ys, xs, n_seeds, step, backward, 0, nullptr, max_steps);
}

extern "C" FLOWTRACE_API void flowtrace(
    const double *u0, const double *v0, const double *ux, const double *vx,
    const double *uy, const double *vy, const double *uxy, const double *vxy,
    double *ys, double *xs, uint64_t n_seeds, double step, uint64_t n_rows,
    uint64_t n_cols, int32_t backward, double tol, uint64_t max_steps)
{
    const CellField f{u0, v0, ux, vx, uy, vy, uxy, vxy, n_rows, n_cols};
    plain_export_call(f, FT_HEUN, ys, xs, n_seeds, step, backward, tol, nullptr, max_steps);
}

extern "C" FLOWTRACE_API void flowtrace_rasterize(
    const double *u0, const double *v0, const double *ux, const double *vx,
    const double *uy, const double *vy, const double *uxy, const double *vxy,
    double *ys, double *xs, uint64_t n_seeds, double step, uint64_t n_rows,
    uint64_t n_cols, int32_t backward, double tol, uint8_t *raster,
    uint64_t max_steps)
{
    const CellField f{u0, v0, ux, vx, uy, vy, uxy, vxy, n_rows, n_cols};
    plain_export_call(f, FT_HEUN_RASTERIZE, ys, xs, n_seeds, step, backward, tol, raster, max_steps);
}

// ---------------------------------------------------------------------------
// The extended entry points
// ---------------------------------------------------------------------------

namespace {

// a * b * size, or false when that byte count does not fit in 64 bits.
bool bytes_fit(uint64_t a, uint64_t b, uint64_t size)
{
    uint64_t n;
    return !__builtin_mul_overflow(a, b, &n) && !__builtin_mul_overflow(n, size, &n);
}

bool planes_given(const ft_field &f)
{
    return f.u0 && f.v0 && f.ux && f.vx && f.uy && f.vy && f.uxy && f.vxy;
}

// The planes' byte count fits in 64 bits.
bool planes_fit(const ft_field &f)
{
    return f.n_rows < 1 || f.n_cols < 1 || bytes_fit(f.n_rows - 1, f.n_cols - 1, sizeof(double));
}

CellField cells_of(const ft_field &f)
{
    return CellField{f.u0, f.v0, f.ux, f.vx, f.uy, f.vy, f.uxy, f.vxy, f.n_rows, f.n_cols};
}

// GK_OK when the arguments allow the call; checks every pointer the call
// would follow and every size whose byte count it would form.
gk_status check_trace_arguments(const ft_field *field, const ft_params *params, const double *ys,
                      const double *xs, uint64_t n_seeds, const uint8_t *raster,
                      const ft_state *state, const ft_paths *paths,
                      const gridkernels_internal::CallSetup &setup)
{
    if (field == nullptr || params == nullptr) return GK_ERR_ARGUMENT;
    const int32_t method = params->method;
    if (method != FT_EULER && method != FT_HEUN && method != FT_HEUN_RASTERIZE)
        return GK_ERR_ARGUMENT;
    if (paths != nullptr && (state == nullptr || paths->capacity == 0)) return GK_ERR_ARGUMENT;

    const uint64_t rows = field->n_rows, cols = field->n_cols;
    if (!bytes_fit(n_seeds, 1, sizeof(double)) || !planes_fit(*field)) return GK_ERR_ARGUMENT;
    if (method == FT_HEUN_RASTERIZE && !bytes_fit(rows, cols, 1)) return GK_ERR_ARGUMENT;
    if (paths != nullptr && !bytes_fit(n_seeds, paths->capacity, 2 * sizeof(double)))
        return GK_ERR_ARGUMENT;

    if (n_seeds != 0) {
        if (ys == nullptr || xs == nullptr) return GK_ERR_ARGUMENT;
        if (state != nullptr &&
            (state->iterations == nullptr || state->reason == nullptr ||
             (method != FT_EULER && state->h == nullptr)))
            return GK_ERR_ARGUMENT;
        if (paths != nullptr && (paths->points == nullptr || paths->counts == nullptr))
            return GK_ERR_ARGUMENT;
        // Planes and raster are read only where a seed can be traced.
        if (params->max_steps != 0 && rows >= 2 && cols >= 2) {
            if (!planes_given(*field)) return GK_ERR_ARGUMENT;
            if (method == FT_HEUN_RASTERIZE && raster == nullptr) return GK_ERR_ARGUMENT;
        }
    }
    if (path_passes(setup.vector_path) == nullptr) return GK_ERR_UNSUPPORTED;
    return GK_OK;
}

gk_status ft_trace_call(const ft_field *field, const ft_params *params, double *ys, double *xs,
                        uint64_t n_seeds, uint8_t *raster, ft_state *state,
                        const ft_paths *paths, const gk_options *options)
{
    gridkernels_internal::CallSetup setup;
    gk_status status = gridkernels_internal::read_options(options, setup);
    if (status == GK_OK)
        status = check_trace_arguments(field, params, ys, xs, n_seeds, raster, state, paths, setup);
    if (status != GK_OK) return status;
    // A host that cancelled before the call gets nothing written.
    if (setup.cancelled()) return GK_CANCELLED;

    const CellField f = cells_of(*field);
    const ft_params p = *params;
    if (state == nullptr)
        return trace_cell_field(f, CellTrace{p.method, p.step, p.backward, p.tol, p.max_steps, nullptr}, ys,
                           xs, n_seeds, raster, NoState{p.max_steps, p.step}, setup);
    const CallerState kept{StepLimit{p.max_steps, ZeroSteps::none, state->budget},
                        p.step,
                        state->iterations,
                        p.method == FT_EULER ? nullptr : state->h,
                        state->reason,
                        paths != nullptr ? paths->points : nullptr,
                        paths != nullptr ? paths->capacity : 0,
                        paths != nullptr ? paths->counts : nullptr};
    const uint64_t budget = state->budget;
    const uint64_t steps = budget != 0 && budget < p.max_steps ? budget : p.max_steps;
    return trace_cell_field(f, CellTrace{p.method, p.step, p.backward, p.tol, steps, nullptr}, ys, xs,
                       n_seeds, raster, kept, setup);
}

// Positions per look at the cancel flag and per addition to the progress
// counter in ft_velocity.
constexpr uint64_t velocity_block = 4096;

gk_status ft_velocity_call(const ft_field *field, const double *ys, const double *xs,
                           uint64_t n, double *v, double *u, const gk_options *options)
{
    gridkernels_internal::CallSetup setup;
    const gk_status status = gridkernels_internal::read_options(options, setup);
    if (status != GK_OK) return status;
    if (field == nullptr || !bytes_fit(n, 1, sizeof(double)) || !planes_fit(*field))
        return GK_ERR_ARGUMENT;
    if (n != 0 && (ys == nullptr || xs == nullptr || v == nullptr || u == nullptr ||
                   field->n_rows < 2 || field->n_cols < 2 || !planes_given(*field)))
        return GK_ERR_ARGUMENT;
    if (setup.cancelled()) return GK_CANCELLED;

    const CellField f = cells_of(*field);
    for (uint64_t first = 0; first < n; first += velocity_block) {
        if (first != 0 && setup.cancelled()) return GK_CANCELLED;
        const uint64_t end = n - first < velocity_block ? n : first + velocity_block;
        for (uint64_t i = first; i < end; ++i) {
            const Velocity vel = velocity_at(f, ys[i], xs[i]);
            v[i] = vel.v;
            u[i] = vel.u;
        }
        setup.add_progress(end - first);
    }
    return GK_OK;
}

}  // namespace

extern "C" FLOWTRACE_API gk_status ft_trace(const ft_field *field, const ft_params *params,
                                            double *ys, double *xs, uint64_t n_seeds,
                                            uint8_t *raster, ft_state *state,
                                            const ft_paths *paths, const gk_options *options)
{
    return gridkernels_internal::guarded_call([&] {
        return ft_trace_call(field, params, ys, xs, n_seeds, raster, state, paths, options);
    });
}

extern "C" FLOWTRACE_API gk_status ft_velocity(const ft_field *field, const double *ys,
                                               const double *xs, uint64_t n, double *v,
                                               double *u, const gk_options *options)
{
    return gridkernels_internal::guarded_call(
        [&] { return ft_velocity_call(field, ys, xs, n, v, u, options); });
}

extern "C" FLOWTRACE_API int32_t ft_vector_path(void) { return automatic_path(); }
