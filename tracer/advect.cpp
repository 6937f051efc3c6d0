// ft_advect and ft_node_velocity: the checks of a node field and of a
// call's arguments, the per-particle bookkeeping (state, trajectories, the
// window report) behind the lane passes' feed, and the entry points.
// The stepping itself is in node_passes.h.

#include "advect_call.h"
#include "vector_paths.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>

#include "call_setup.h"
#include "particle_order.h"
#include "shared_key_sort.h"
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
    const int32_t m = p->method;
    if (m != FT_EULER && m != FT_RK4 && m != FT_HEUN && m != FT_RK45) return GK_ERR_ARGUMENT;
    if (!finite(p->t1) || !finite(p->dt) || !(p->dt > 0)) return GK_ERR_ARGUMENT;
    s = AdvectScalars{};
    s.method = m;
    s.max_steps = p->max_steps;
    s.t1 = p->t1;
    s.dt = p->dt;
    s.dt_max = __builtin_inf();
    if (m == FT_HEUN) {
        if (!finite(p->tol) || !(p->tol > 0) || !nonnegative(p->dt_min)) return GK_ERR_ARGUMENT;
        s.tol = p->tol;
        s.tol_floor = p->tol / 100;
        s.dt_min = p->dt_min;
    }
    if (m == FT_RK45) {
        if (!nonnegative(p->rtol) || !nonnegative(p->atol) || (p->rtol == 0 && p->atol == 0))
            return GK_ERR_ARGUMENT;
        if (!nonnegative(p->dt_min)) return GK_ERR_ARGUMENT;
        if (p->dt_max != 0 && !(p->dt_max >= p->dt)) return GK_ERR_ARGUMENT;
        s.rtol = p->rtol;
        s.atol = p->atol;
        s.dt_min = p->dt_min;
        if (p->dt_max != 0) s.dt_max = p->dt_max;
    }
    return GK_OK;
}

namespace {

// What the waiting particles of one thread need: over all of them, and
// over those whose interval lies inside the window [lo, hi) of snapshots
// of the caller (forward ones: the lowest interval; backward ones: the
// highest). Kept per thread and merged once at its end, so that particles
// pausing by the million do not contend for shared counters.
struct WindowNeeds {
    uint64_t first = UINT64_MAX, last = 0, waiting = 0;
    uint64_t forward_first = UINT64_MAX, backward_last = 0, inside = 0;

    void add(uint64_t k, bool forward, uint64_t lo, uint64_t hi)
    {
        if (k < first) first = k;
        if (k + 1 > last) last = k + 1;
        ++waiting;
        if (k < lo || k + 2 > hi) return;
        ++inside;
        if (forward) {
            if (k < forward_first) forward_first = k;
        } else if (k + 1 > backward_last) {
            backward_last = k + 1;
        }
    }
};

// The same, gathered over the threads of a call.
struct WindowReport {
    uint64_t lo = 0, hi = 0;
    std::atomic<uint64_t> first{UINT64_MAX}, last{0}, waiting{0};
    std::atomic<uint64_t> forward_first{UINT64_MAX}, backward_last{0}, inside{0};

    static void lower(std::atomic<uint64_t> &a, uint64_t k)
    {
        uint64_t v = a.load(std::memory_order_relaxed);
        while (k < v && !a.compare_exchange_weak(v, k, std::memory_order_relaxed)) {}
    }
    static void raise(std::atomic<uint64_t> &a, uint64_t k)
    {
        uint64_t v = a.load(std::memory_order_relaxed);
        while (k > v && !a.compare_exchange_weak(v, k, std::memory_order_relaxed)) {}
    }
    void merge(const WindowNeeds &n)
    {
        if (n.waiting == 0) return;
        lower(first, n.first);
        raise(last, n.last);
        waiting.fetch_add(n.waiting, std::memory_order_relaxed);
        if (n.inside == 0) return;
        inside.fetch_add(n.inside, std::memory_order_relaxed);
        lower(forward_first, n.forward_first);
        raise(backward_last, n.backward_last);
    }
};

// Everything one call shares between its threads.
struct Call {
    int ndim;
    StepLimit limit;  // max_steps 0: no limit
    double dt, t1;
    double *positions, *times;
    uint8_t *reasons;
    ft_advect_state *state;  // null: every particle fresh
    const ft_advect_paths *paths;
    const CallSetup *setup;
    gridkernels_internal::StealingFeed *queues;  // positions [0, count) of the batch
    uint64_t base;                               // the batch's first particle
    // The batch's particles in tile order (null: in index order).
    const gridkernels_internal::SharedKeySort *order;
    WindowReport report;
    std::atomic<bool> cancelled{false};
};

// A pause leaves a particle for a later call; other reasons are final.
inline bool is_pause(uint8_t r)
{
    return r == FT_RUNNING || r == FT_BUFFER_FULL || r == FT_NEED_WINDOW;
}

// One thread's particles, taken from its queue of the call's (chunks in
// index order, the back half of another thread's queue once none is left,
// as the cell field's seeds are), and what the call records for each
// lane's particle.
class AdvectFeed final : public ParticleFeed {
public:
    AdvectFeed(Call &call, Watcher &watch, int thread)
        : ParticleFeed(call.paths != nullptr), c_(call), watch_(watch), thread_(thread)
    {
    }
    ~AdvectFeed() { c_.report.merge(needs_); }

    bool take(int i, Particle &p) override
    {
        uint64_t at;
        for (;;) {
            // A cancel leaves the particles not yet taken untouched.
            if (c_.setup->cancelled()) {
                watch_.seen = true;
                return false;
            }
            if (!c_.queues->next(thread_, at, [](uint64_t, uint64_t) {})) return false;
            if (c_.order != nullptr) fetch_ahead(at + ahead);
            {
                const uint64_t s = c_.base + (c_.order != nullptr ? c_.order->index(at) : at);
                if (c_.state != nullptr && !is_pause(c_.reasons[s])) {
                    if (c_.paths != nullptr) c_.paths->counts[s] = 0;
                    continue;
                }
                Seed &seed = seed_[i];
                seed.s = s;
                seed.count = 0;
                seed.done = c_.state != nullptr ? c_.state->steps[s] : 0;
                p = Particle{};
                for (int d = 0; d < c_.ndim; ++d) p.pos[d] = c_.positions[s * c_.ndim + d];
                p.t = c_.times[s];
                p.h = c_.state != nullptr ? c_.state->h[s] : 0;
                p.left = seed.budgeted = c_.limit.granted(seed.done);
                return true;
            }
        }
    }

    void start(int i, Particle &p) override
    {
        if (p.h != 0) return;
        p.h = c_.dt;
        record(i, p.pos, p.t);
    }

    void record(int i, const double *pos, double t) override
    {
        if (c_.paths == nullptr) return;
        Seed &seed = seed_[i];
        const uint64_t at = seed.s * c_.paths->capacity + seed.count;
        for (int d = 0; d < c_.ndim; ++d) c_.paths->points[at * c_.ndim + d] = pos[d];
        c_.paths->times[at] = t;
        ++seed.count;
    }

    bool room(int i) const override { return seed_[i].count < c_.paths->capacity; }

    void end(int i, const Particle &p, Stop why, uint64_t interval) override
    {
        const Seed &seed = seed_[i];
        const uint64_t s = seed.s;
        if (c_.paths != nullptr) c_.paths->counts[s] = seed.count;
        if (why == Stop::outside) {
            c_.reasons[s] = FT_OUTSIDE;
            return;
        }
        // A cancelled particle pauses at the end of its last step, as if its
        // steps had run out.
        uint8_t reason = why == Stop::cancelled ? FT_RUNNING : static_cast<uint8_t>(why);
        const uint64_t done = seed.total(p.left);
        if (reason == FT_RUNNING && c_.limit.used_up(done))
            reason = FT_MAX_STEPS;
        if (reason == FT_NEED_WINDOW) needs_.add(interval, c_.t1 >= p.t, c_.report.lo, c_.report.hi);
        for (int d = 0; d < c_.ndim; ++d) c_.positions[s * c_.ndim + d] = p.pos[d];
        c_.times[s] = p.t;
        c_.reasons[s] = reason;
        if (c_.state != nullptr) {
            c_.state->steps[s] = done;
            c_.state->h[s] = p.h;
        }
    }

    void move(int from, int to) override { seed_[to] = seed_[from]; }

private:
    // In tile order the particles' state lies scattered in the caller's
    // arrays: the particle `ahead` positions on is asked for early, so
    // that its misses overlap the steps of those before it.
    static constexpr uint64_t ahead = 8;
    void fetch_ahead(uint64_t at) const
    {
        if (at >= c_.order->size()) return;
        const uint64_t s = c_.base + c_.order->index(at);
        __builtin_prefetch(c_.positions + s * c_.ndim);
        __builtin_prefetch(c_.times + s);
        __builtin_prefetch(c_.reasons + s);
        __builtin_prefetch(c_.state->steps + s);
        __builtin_prefetch(c_.state->h + s);
    }

    struct Seed : SeedSteps {
        uint64_t s;  // the particle's index
    };
    Call &c_;
    Watcher &watch_;
    const int thread_;
    WindowNeeds needs_;
    Seed seed_[lane_count];
};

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
// state from wherever tile order puts it costs more than it saves.
bool kept_together(const TileKey &key, const AdvectArrays &a, int ndim)
{
    if (a.n < 2) return true;
    const uint64_t pairs = a.n - 1 < 1024 ? a.n - 1 : 1024;
    uint64_t seen = 0, together = 0;
    for (uint64_t k = 0; k < pairs; ++k) {
        const uint64_t i = (a.n - 1) / pairs * k;
        if (!is_pause(a.reasons[i]) || !is_pause(a.reasons[i + 1])) continue;
        ++seen;
        together += key(a.positions + i * ndim) == key(a.positions + (i + 1) * ndim);
    }
    return 2 * together >= seen;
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
    // One pass over the particles on the snapshots of `part`; false when
    // its threads could not be started. Particles go in batches of
    // StealingFeed::most - 1 (one batch unless they take 96 GiB).
    auto run_pass = [&](const NodeField &part, WindowReport &report, std::atomic<bool> &cancelled,
                        int threads, bool tiled) {
        Call call;
        call.ndim = part.ndim;
        call.limit = StepLimit{s.max_steps, ZeroSteps::unlimited,
                               state != nullptr ? state->budget : 0};
        call.dt = s.dt;
        call.t1 = s.t1;
        call.positions = a.positions;
        call.times = a.times;
        call.reasons = a.reasons;
        call.state = state;
        call.paths = paths;
        call.setup = &setup;
        call.report.lo = report.lo;
        call.report.hi = report.hi;
        const uint64_t batch = gridkernels_internal::StealingFeed::most - 1;
        for (uint64_t base = 0; base < n || base == 0; base += batch) {
            const uint64_t count = n - base < batch ? n - base : batch;
            gridkernels_internal::StealingFeed queues(
                gridkernels_internal::team_threads(threads, count, least_chunk));
            // In tile order, the threads sort the waiting particles
            // together first (the final ones are left out); without the
            // memory for it, in index order.
            std::optional<gridkernels_internal::SharedKeySort> order;
            if (tiled) {
                order.emplace(count, tile_key.key_bits());
                if (!order->ok()) order.reset();
            }
            if (!order) queues.start_call(count, least_chunk);
            call.queues = &queues;
            call.base = base;
            call.order = order ? &*order : nullptr;
            auto key_of = [&](uint64_t first, uint64_t part_count, uint32_t *keys) {
                for (uint64_t i = 0; i < part_count; ++i) {
                    const uint64_t p = base + first + i;
                    keys[i] = is_pause(a.reasons[p]) ? tile_key(a.positions + p * part.ndim)
                                                     : gridkernels_internal::SharedKeySort::no_key;
                }
            };
            auto work = [&](int t) {
                if (order)
                    order->sort(key_of, [&](uint64_t waiting) { queues.start_call(waiting, least_chunk); });
                Watcher watch(setup.cancel, setup.progress);
                {
                    AdvectFeed feed(call, watch, t);
                    passes->advect(part, s, feed, watch);
                }
                if (watch.seen) call.cancelled.store(true, std::memory_order_relaxed);
            };
            if (!gridkernels_internal::run_team(queues.threads(), work, setup.team)) return false;
            if (call.cancelled.load() || n - base <= batch) break;
        }
        report.first = call.report.first.load();
        report.last = call.report.last.load();
        report.waiting = call.report.waiting.load();
        report.forward_first = call.report.forward_first.load();
        report.backward_last = call.report.backward_last.load();
        report.inside = call.report.inside.load();
        if (call.cancelled.load()) cancelled.store(true);
        return true;
    };
    WindowReport report;
    report.lo = f.window_first;
    report.hi = f.window_first + f.window_count;
    std::atomic<bool> cancelled{false};
    if (!by_intervals(f, state, paths)) {
        if (!run_pass(f, report, cancelled, setup.threads, false)) return GK_ERR_THREADS;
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
            if (!run_pass(part, report, cancelled, threads, tiled)) {
                if (!started) return GK_ERR_THREADS;
                threads = 1;
                run_pass(part, report, cancelled, 1, tiled);
            }
            started = true;
            if (cancelled.load() || report.inside.load() == 0) break;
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
    return cancelled.load() ? GK_CANCELLED : GK_OK;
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
    CellLookupStore lookup;
    if (n != 0) build_cell_lookup(f, lookup);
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
    CellLookupStore lookup;
    if (n != 0) build_cell_lookup(f, lookup);
    const SampleJob job{positions, f.steady() ? nullptr : times, velocities};
    std::atomic<bool> cancelled{false};
    auto work = [&](int) {
        uint64_t first, count;
        while (chunks.next(first, count)) {
            if (setup.cancelled()) {
                cancelled.store(true, std::memory_order_relaxed);
                return;
            }
            // Chunks of a single thread are cut to keep the cancel flag polled.
            for (uint64_t done = 0; done < count;) {
                const uint64_t part = count - done < 4096 ? count - done : 4096;
                passes->sample(f, job, first + done, part);
                setup.add_progress(part);
                done += part;
                if (done < count && setup.cancelled()) {
                    cancelled.store(true, std::memory_order_relaxed);
                    return;
                }
            }
        }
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
