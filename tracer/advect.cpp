// ft_advect, ft_node_velocity and ft_advect_method_info: the checks of a
// node field and of a call's arguments, the passes of a call through its
// window, and the entry points. The particles go through the seed loop (seed_loop.h) with the
// node field's layout and state (node_seeds.h); the stepping itself is in
// node_passes.h.

#include "advect_call.h"
#include "node_methods.h"
#include "node_seeds.h"
#include "seed_loop.h"
#include "vector_paths.h"

#include <atomic>
#include <cmath>
#include <cstdint>

#include "call_setup.h"
#include "particle_order.h"
#include "stealing_feed.h"
#include "step_limit.h"
#include "worker_team.h"

namespace flowtrace_internal {

namespace {

using gridkernels_internal::CallSetup;

inline bool finite(double t) { return t - t == 0; }

// a * b, or false when it does not fit in 64 bits.
inline bool product_fits(uint64_t a, uint64_t b, uint64_t &out)
{
    return !__builtin_mul_overflow(a, b, &out);
}

// Offsets of nodes are formed in doubles: the farthest node must lie
// within 2^53 elements of node 0.
constexpr uint64_t offset_limit = uint64_t{1} << 53;

// Checks one axis and fills `a`; false when it is invalid.
bool check_axis(const ft_axis &in, int64_t stride, FieldAxis &a)
{
    if (in.n < 2 || in.n >= offset_limit) return false;
    a = FieldAxis{};
    a.n = in.n;
    a.last = static_cast<double>(in.n - 1);
    a.stride = stride;
    a.coords = in.coords;
    if (in.coords == nullptr) {
        if (!finite(in.origin) || !finite(in.spacing) || in.spacing == 0) return false;
        a.origin = in.origin;
        a.spacing = in.spacing;
        a.inverse_spacing = 1.0 / in.spacing;
        if (!finite(a.inverse_spacing)) return false;
        return true;
    }
    const double *c = in.coords;
    for (uint64_t i = 0; i < in.n; ++i)
        if (!finite(c[i])) return false;
    a.descending = c[1] < c[0];
    for (uint64_t i = 1; i < in.n; ++i)
        if (a.descending ? !(c[i] < c[i - 1]) : !(c[i] > c[i - 1])) return false;
    a.low = a.descending ? c[in.n - 1] : c[0];
    a.high = a.descending ? c[0] : c[in.n - 1];
    return true;
}

}  // namespace

gk_status check_node_field(const ft_node_field *in, const ft_field_model *model, bool need_data,
                           bool has_state, NodeField &f)
{
    if (in == nullptr) return check_cell_kind(model, need_data, f);
    if (in->ndim != 2 && in->ndim != 3) return GK_ERR_ARGUMENT;
    if (in->dtype != FT_FLOAT64 && in->dtype != FT_FLOAT32) return GK_ERR_ARGUMENT;
    f = NodeField{};
    const int n = in->ndim;
    f.ndim = n;
    f.float32 = in->dtype == FT_FLOAT32;
    uint64_t reach = 0;  // the farthest node offset, in elements
    for (int d = 0; d < n; ++d) {
        if (!check_axis(in->axes[d], in->strides[d], f.axes[d])) return GK_ERR_ARGUMENT;
        const int64_t s = in->strides[d];
        const uint64_t step = s < 0 ? uint64_t{0} - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
        uint64_t span;
        if (step >= offset_limit || !product_fits(step, in->axes[d].n - 1, span)) return GK_ERR_ARGUMENT;
        reach += span;
        if (reach >= offset_limit) return GK_ERR_ARGUMENT;
    }
    // Node offsets of a cell, bit d of the index one node further along
    // axis n-1-d.
    f.corners = n == 2 ? 4 : 8;
    for (int j = 0; j < f.corners; ++j) {
        int64_t o = 0;
        for (int b = 0; b < n; ++b)
            if (j & (1 << b)) o += in->strides[n - 1 - b];
        f.corner[j] = o;
    }
    if (!apply_model(model, f, *in)) return GK_ERR_ARGUMENT;

    f.n_times = in->n_times;
    f.times = in->times;
    f.window_first = in->window_first;
    f.window_count = in->window_count;
    if (in->n_times == 0) {
        if (in->window_first != 0 || in->window_count != 1) return GK_ERR_ARGUMENT;
    } else {
        if (in->n_times == 1 || in->times == nullptr) return GK_ERR_ARGUMENT;
        const double *t = in->times;
        for (uint64_t i = 0; i < in->n_times; ++i)
            if (!finite(t[i]) || (i > 0 && !(t[i] > t[i - 1]))) return GK_ERR_ARGUMENT;
        // The lengths of the intervals must have finite inverses as well.
        for (uint64_t i = 1; i < in->n_times; ++i)
            if (!finite(t[i] - t[i - 1]) || !finite(1.0 / (t[i] - t[i - 1]))) return GK_ERR_ARGUMENT;
        if (in->window_count == 0 || in->window_first >= in->n_times ||
            in->window_count > in->n_times - in->window_first)
            return GK_ERR_ARGUMENT;
        const bool whole = in->window_first == 0 && in->window_count == in->n_times;
        if (!whole && !has_state) return GK_ERR_ARGUMENT;
    }
    // Components in position order: w (3-D), v, u.
    const void *const *comps[3] = {in->w, in->v, in->u};
    for (int d = 0; d < n; ++d) {
        f.comp[d] = comps[3 - n + d];
        if (!need_data) continue;
        if (f.comp[d] == nullptr) return GK_ERR_ARGUMENT;
        for (uint64_t s = 0; s < f.window_count; ++s)
            if (f.comp[d][s] == nullptr) return GK_ERR_ARGUMENT;
    }
    return GK_OK;
}

namespace {

bool nonnegative(double t) { return finite(t) && t >= 0; }

}  // namespace

gk_status check_advect_params(const ft_advect_params *p, AdvectScalars &s)
{
    if (p == nullptr || p->reserved != 0) return GK_ERR_ARGUMENT;
    const NodeMethod *method = node_method(p->method);
    if (method == nullptr) return GK_ERR_ARGUMENT;
    if (!finite(p->t1) || !finite(p->dt) || !(p->dt > 0)) return GK_ERR_ARGUMENT;
    s = AdvectScalars{};
    s.method = method->code;
    s.max_steps = p->max_steps;
    s.t1 = p->t1;
    s.dt = p->dt;
    s.dt_max = __builtin_inf();
    switch (method->control) {
    case StepControl::fixed: break;
    case StepControl::velocity_difference:
        if (!finite(p->tol) || !(p->tol > 0) || !nonnegative(p->dt_min)) return GK_ERR_ARGUMENT;
        s.tol = p->tol;
        s.tol_floor = p->tol / 100;
        s.dt_min = p->dt_min;
        break;
    case StepControl::error_norm:
        if (!nonnegative(p->rtol) || !nonnegative(p->atol) || (p->rtol == 0 && p->atol == 0))
            return GK_ERR_ARGUMENT;
        if (!nonnegative(p->dt_min)) return GK_ERR_ARGUMENT;
        if (p->dt_max != 0 && !(p->dt_max >= p->dt)) return GK_ERR_ARGUMENT;
        s.rtol = p->rtol;
        s.atol = p->atol;
        s.dt_min = p->dt_min;
        if (p->dt_max != 0) s.dt_max = p->dt_max;
        break;
    }
    return GK_OK;
}

namespace {

// Chunks of at least this many particles: one lane set.
constexpr uint64_t least_chunk = lane_count;

bool bytes_fit(uint64_t a, uint64_t b, uint64_t size)
{
    uint64_t n;
    return product_fits(a, b, n) && product_fits(n, size, n);
}

// Whether a call goes through its window in passes of a few snapshots
// (particle_order.h: how many, and whether in tile order): an unsteady
// field with more than one interval, and a call whose particles can pause
// and resume within it (a state, and no budget or trajectory buffers,
// whose counts are per call).
bool by_intervals(const NodeField &f, const ft_advect_state *state, const ft_advect_paths *paths)
{
    return !f.steady() && f.window_count >= 3 && state != nullptr && state->budget == 0 &&
           paths == nullptr;
}

// Whether the waiting particles lie in the caller's arrays mostly next to
// a neighbour of the same tile (as a seed grid's do, until they spread
// apart): judged on up to 1024 pairs of consecutive particles spread over
// the arrays. Then index order keeps them together, and gathering their
// state from wherever tile order puts it costs more than it saves. Without
// a state every particle waits.
bool kept_together(const TileKey &key, const AdvectArrays &a, int ndim)
{
    if (a.n < 2) return true;
    const uint64_t pairs = a.n - 1 < 1024 ? a.n - 1 : 1024;
    uint64_t seen = 0, together = 0;
    const auto waits = [&](uint64_t i) { return a.state == nullptr || is_pause(a.reasons[i]); };
    for (uint64_t k = 0; k < pairs; ++k) {
        const uint64_t i = (a.n - 1) / pairs * k;
        if (!waits(i) || !waits(i + 1)) continue;
        ++seen;
        together += key(a.positions + i * ndim) == key(a.positions + (i + 1) * ndim);
    }
    return 2 * together >= seen;
}

// Whether a call that goes through its window in one pass takes its
// particles in tile order, as a pass of a long window does: snapshots
// larger than a core's cache, traces that may run least_sorted_steps steps
// (an unsteady window that spans as many steps of dt, a steady field with
// that many steps allowed) and particles not kept together already.
bool tiled_in_one_pass(const NodeField &f, const AdvectScalars &s, const AdvectArrays &a,
                       const TileKey &key)
{
    if (!beyond_core_cache(f)) return false;
    const auto allows = [](uint64_t steps) {
        return steps == 0 || static_cast<double>(steps) >= least_sorted_steps;
    };
    const bool long_enough = f.steady()
                                 ? allows(s.max_steps) && allows(a.state != nullptr ? a.state->budget : 0)
                                 : worth_sorting(f, f.window_first, f.window_count, s.dt);
    return long_enough && !kept_together(key, a, f.ndim);
}

}  // namespace

gk_status advect_particles(const NodeField &f, const AdvectScalars &s, const AdvectArrays &a,
                           const CallSetup &setup)
{
    const PathPasses *path = path_passes(setup.vector_path);
    if (path == nullptr) return GK_ERR_UNSUPPORTED;
    const FieldPasses *passes = &path->nodes;
    if (setup.cancelled()) return GK_CANCELLED;
    const uint64_t n = a.n;
    ft_advect_state *const state = a.state;
    const ft_advect_paths *const paths = a.paths;

    const TileKey tile_key(f);
    // One pass over the particles on the snapshots of `part`, its report
    // replacing the last one's.
    auto run_pass = [&](const NodeField &part, WindowReport &report, int threads, bool tiled) {
        WindowReport pass_report;
        pass_report.lo = report.lo;
        pass_report.hi = report.hi;
        const NodeLayout seeds{part.ndim, a.positions, a.times, n, tiled, tile_key};
        const AdvectState kept{part.ndim,
                               StepLimit{s.max_steps, ZeroSteps::unlimited,
                                         state != nullptr ? state->budget : 0},
                               s.dt,
                               s.t1,
                               a.reasons,
                               state,
                               paths,
                               &pass_report};
        CallSetup pass_setup = setup;
        pass_setup.threads = threads;
        const gk_status status = trace_seeds(seeds, kept, pass_setup, [&](SeedFeed &feed, Watcher &watch) {
            passes->advect(part, s, feed, watch);
        });
        report.take_over(pass_report);
        return status;
    };
    WindowReport report;
    report.lo = f.window_first;
    report.hi = f.window_first + f.window_count;
    gk_status status = GK_OK;
    if (!by_intervals(f, state, paths)) {
        status = run_pass(f, report, setup.threads, tiled_in_one_pass(f, s, a, tile_key));
        if (status == GK_ERR_THREADS) return status;
    } else {
        // A long window goes a few snapshots at a time, each pass taking
        // every particle that can across them, so that an interval's data
        // is in the caches while the particles cross it; the window
        // protocol makes the results those of one pass over the whole.
        const bool thin = spread_thin(f, n);
        const uint64_t per_pass = pass_snapshots(f, thin);
        uint64_t first = report.lo;
        int threads = setup.threads;
        for (bool started = false;;) {
            if (first + per_pass > report.hi) first = report.hi - per_pass;
            NodeField part = f;
            part.window_first = first;
            part.window_count = per_pass;
            part.scattered = thin;
            const bool tiled = beyond_core_cache(f) && worth_sorting(f, first, per_pass, s.dt) &&
                               !kept_together(tile_key, a, f.ndim);
            for (int d = 0; d < f.ndim; ++d) part.comp[d] = f.comp[d] + (first - f.window_first);
            // Once particles were written, a pass whose threads do not
            // start runs on the calling thread alone.
            status = run_pass(part, report, threads, tiled);
            if (status == GK_ERR_THREADS) {
                if (!started) return status;
                threads = 1;
                status = run_pass(part, report, 1, tiled);
            }
            started = true;
            if (status == GK_CANCELLED || report.inside.load() == 0) break;
            const uint64_t forward = report.forward_first.load();
            first = forward != UINT64_MAX ? forward
                                          : (report.backward_last.load() + 1 >= report.lo + per_pass
                                                 ? report.backward_last.load() + 1 - per_pass
                                                 : report.lo);
        }
    }
    if (state != nullptr) {
        const uint64_t waiting = report.waiting.load();
        state->waiting = waiting;
        state->need_first = waiting != 0 ? report.first.load() : 0;
        state->need_last = waiting != 0 ? report.last.load() : 0;
    }
    return status;
}


namespace {

gk_status advect_checked(const ft_node_field *field, const ft_advect_params *params,
                         double *positions, double *times, uint8_t *reasons, uint64_t n,
                         ft_advect_state *state, const ft_advect_paths *paths,
                         const gk_options *options)
{
    CallSetup setup;
    gk_status status = gridkernels_internal::read_options(options, setup, true);
    if (status != GK_OK) return status;
    NodeField f;
    status = check_node_field(field, setup.field_model, n != 0, state != nullptr, f);
    if (status != GK_OK) return status;
    AdvectScalars s;
    status = check_advect_params(params, s);
    if (status != GK_OK) return status;
    if (paths != nullptr && (state == nullptr || paths->capacity == 0)) return GK_ERR_ARGUMENT;
    const uint64_t ndim = static_cast<uint64_t>(f.ndim);
    if (!bytes_fit(n, ndim, sizeof(double))) return GK_ERR_ARGUMENT;
    if (paths != nullptr && (!bytes_fit(n, paths->capacity, ndim * sizeof(double)) ||
                             !bytes_fit(n, paths->capacity, sizeof(double))))
        return GK_ERR_ARGUMENT;
    if (n != 0) {
        if (positions == nullptr || times == nullptr || reasons == nullptr) return GK_ERR_ARGUMENT;
        if (state != nullptr && (state->steps == nullptr || state->h == nullptr))
            return GK_ERR_ARGUMENT;
        if (paths != nullptr &&
            (paths->points == nullptr || paths->times == nullptr || paths->counts == nullptr))
            return GK_ERR_ARGUMENT;
    }
    const std::unique_ptr<CellLookupStore> lookup = n != 0 ? build_cell_lookup(f) : nullptr;
    return advect_particles(f, s, AdvectArrays{positions, times, reasons, n, state, paths}, setup);
}

gk_status velocity_checked(const ft_node_field *field, const double *positions,
                           const double *times, uint64_t n, double *velocities,
                           const gk_options *options)
{
    CallSetup setup;
    gk_status status = gridkernels_internal::read_options(options, setup, true);
    if (status != GK_OK) return status;
    NodeField f;
    status = check_node_field(field, setup.field_model, n != 0, true, f);
    if (status != GK_OK) return status;
    if (!bytes_fit(n, static_cast<uint64_t>(f.ndim), sizeof(double))) return GK_ERR_ARGUMENT;
    if (n != 0 && (positions == nullptr || velocities == nullptr ||
                   (!f.steady() && times == nullptr)))
        return GK_ERR_ARGUMENT;
    const PathPasses *path = path_passes(setup.vector_path);
    if (path == nullptr) return GK_ERR_UNSUPPORTED;
    const FieldPasses *passes = &path->nodes;
    if (setup.cancelled()) return GK_CANCELLED;

    gridkernels_internal::GuidedChunkFeed chunks(
        n, setup.threads > 1 ? 2 * static_cast<uint64_t>(setup.threads) : 1,
        setup.threads > 1 ? least_chunk : (n == 0 ? 1 : n), n == 0 ? 1 : n);
    const int threads = gridkernels_internal::team_threads(setup.threads, n, least_chunk);
    const std::unique_ptr<CellLookupStore> lookup = n != 0 ? build_cell_lookup(f) : nullptr;
    const SampleJob job{positions, f.steady() ? nullptr : times, velocities};
    std::atomic<bool> cancelled{false};
    // Each thread watches the cancel flag and counts its points through a
    // Watcher, as the lane passes do.
    auto work = [&](int) {
        Watcher watch(setup.cancel, setup.progress);
        uint64_t first, count;
        while (!cancel_seen(watch) && chunks.next(first, count)) {
            // Chunks of a single thread are cut to keep the cancel flag polled.
            for (uint64_t done = 0; done < count && (done == 0 || !cancel_seen(watch));) {
                const uint64_t part = count - done < 4096 ? count - done : 4096;
                passes->sample(f, job, first + done, part);
                count_progress(watch, part);
                done += part;
            }
        }
        flush_progress(watch);
        if (watch.seen) cancelled.store(true, std::memory_order_relaxed);
    };
    if (!gridkernels_internal::run_team(threads, work, setup.team)) return GK_ERR_THREADS;
    return cancelled.load() ? GK_CANCELLED : GK_OK;
}

}  // namespace
}  // namespace flowtrace_internal

using namespace flowtrace_internal;

extern "C" FLOWTRACE_API gk_status ft_advect(const ft_node_field *field,
                                             const ft_advect_params *params, double *positions,
                                             double *times, uint8_t *reasons, uint64_t n,
                                             ft_advect_state *state,
                                             const ft_advect_paths *paths,
                                             const gk_options *options)
{
    return gridkernels_internal::guarded_call([&] {
        return advect_checked(field, params, positions, times, reasons, n, state, paths,
                              options);
    });
}

extern "C" FLOWTRACE_API gk_status ft_advect_method_info(uint32_t index, ft_advect_method *out)
{
    if (out == nullptr || index >= node_method_count) return GK_ERR_ARGUMENT;
    const NodeMethod &m = node_methods[index];
    *out = ft_advect_method{m.code, static_cast<int32_t>(m.control), m.name};
    return GK_OK;
}

extern "C" FLOWTRACE_API gk_status ft_node_velocity(const ft_node_field *field,
                                                    const double *positions,
                                                    const double *times, uint64_t n,
                                                    double *velocities,
                                                    const gk_options *options)
{
    return gridkernels_internal::guarded_call([&] {
        return velocity_checked(field, positions, times, n, velocities, options);
    });
}
