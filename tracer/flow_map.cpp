// ft_flow_map: the flow map of a seed grid. The particles (the grid's
// nodes, or the stencil of 2*ndim particles around each) are generated
// here chunk by chunk, straight into the caller's positions array, and each
// chunk is advected by ft_advect on the worker that placed it, one time
// interval of a series at a time: no seed list and no trajectory is ever
// held, only a chunk's start times and state per thread.
// Each particle's steps depend on its own state alone, so neither the
// chunks nor the thread count change a bit.
#define FLOWTRACE_API __attribute__((visibility("default")))

#include "flowtrace_ftle.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include "call_setup.h"
#include "seed_grid.h"
#include "worker_team.h"

namespace {

// Chunks of particles in seed order: neighbours in the grid are neighbours
// in the field, so a chunk's steps read nearby nodes.
constexpr uint64_t least_chunk = 512;
constexpr uint64_t most_chunk = 8192;

struct Placement {
    const ft_seed_grid *grid;
    double delta;
    int per_seed;  // 1, or 2*ndim with the stencil
};

// Writes the start positions of particles [first, first + count).
void place_particles(const Placement &pl, uint64_t first, uint64_t count, double *positions)
{
    const int n = pl.grid->ndim;
    for (uint64_t q = first; q < first + count; ++q) {
        uint64_t rest = q / static_cast<uint64_t>(pl.per_seed);
        double *x = positions + q * n;
        for (int a = n - 1; a >= 0; --a) {
            x[a] = pl.grid->coords[a][rest % pl.grid->shape[a]];
            rest /= pl.grid->shape[a];
        }
        if (pl.per_seed > 1) {
            const int k = static_cast<int>(q % static_cast<uint64_t>(pl.per_seed));
            x[k / 2] = k % 2 == 0 ? x[k / 2] - pl.delta : x[k / 2] + pl.delta;
        }
    }
}

// A series of more than one time interval goes through each chunk one
// interval at a time: every particle of the chunk steps through interval
// k (a window of its two snapshots) before any goes on to k + 1, so that
// a thread works on two snapshots at a time, which stay in cache, rather
// than on a few cells of every snapshot in turn. The engine's windows give
// exactly the bits of the whole series in memory.
constexpr uint64_t window_snapshots = 2;

// Per-thread buffers of one chunk: start times and the resumable state.
struct ChunkBuffers {
    double *times;
    uint64_t *steps;
    double *h;
};

ft_node_field window_of(const ft_node_field &field, uint64_t first, uint64_t count)
{
    ft_node_field w = field;
    w.window_first = first;
    w.window_count = count;
    w.u = field.u + first;
    w.v = field.v + first;
    if (field.ndim == 3) w.w = field.w + first;
    return w;
}

gk_status advect_by_intervals(const ft_node_field &field, const ft_advect_params &params,
                              double *positions, uint8_t *reasons, uint64_t count,
                              const ChunkBuffers &b, const gk_options &inner)
{
    for (uint64_t i = 0; i < count; ++i) {
        b.steps[i] = 0;
        b.h[i] = 0.0;
        reasons[i] = FT_RUNNING;
    }
    ft_advect_state state{b.steps, b.h, 0, 0, 0, 0};
    uint64_t first = 0, last = window_snapshots - 1;  // the first call tells
    for (;;) {
        uint64_t end = last + 1 > first + window_snapshots ? last + 1 : first + window_snapshots;
        if (end > field.n_times) end = field.n_times;
        const uint64_t begin = end - first < window_snapshots ? end - window_snapshots : first;
        const ft_node_field w = window_of(field, begin, end - begin);
        const gk_status s = ft_advect(&w, &params, positions, b.times, reasons, count, &state,
                                      nullptr, &inner);
        if (s != GK_OK || state.waiting == 0) return s;
        first = state.need_first;
        last = state.need_last;
    }
}

// What ft_advect says of field and params, with every pointer it reads
// for particles: one particle at NaN, which it leaves untraced.
gk_status check_field(const ft_node_field *field, const ft_advect_params *params,
                      int32_t vector_path)
{
    const gk_options probe{sizeof(gk_options), 1, vector_path, 0, nullptr, nullptr};
    double position[3] = {NAN, NAN, NAN}, time = 0.0;
    uint8_t reason = 0;
    return ft_advect(field, params, position, &time, &reason, 1, nullptr, nullptr, &probe);
}

gk_status flow_map_checked(const ft_node_field *field, const ft_advect_params *params,
                           const ft_seed_grid *grid, double delta, double t0, double *positions,
                           uint8_t *reasons, const gk_options *options)
{
    gridkernels_internal::CallSetup setup;
    if (gridkernels_internal::read_options(options, setup) != GK_OK) return GK_ERR_ARGUMENT;
    if (!(delta >= 0.0) || !std::isfinite(delta) || !std::isfinite(t0)) return GK_ERR_ARGUMENT;
    if (field == nullptr || grid == nullptr || grid->ndim != field->ndim) return GK_ERR_ARGUMENT;
    const bool with_delta = delta > 0.0;
    uint64_t n_seeds = 0, n = 0;
    if (!flowtrace_seed_grid::particle_count(grid, true, 0, with_delta, n_seeds, n))
        return GK_ERR_ARGUMENT;
    if (n > 0 && (positions == nullptr || reasons == nullptr)) return GK_ERR_ARGUMENT;
    const gk_status field_status = check_field(field, params, setup.vector_path);
    if (field_status != GK_OK) return field_status;
    if (setup.cancelled()) return GK_CANCELLED;
    if (n == 0) return GK_OK;

    gridkernels_internal::GuidedChunkFeed chunks(n, 4 * static_cast<uint64_t>(setup.threads),
                                                 least_chunk, most_chunk);
    int threads = setup.threads;
    if (static_cast<uint64_t>(threads) > chunks.most_chunks())
        threads = static_cast<int>(chunks.most_chunks());
    // Start times and state, buffers per thread had before any work begins.
    const bool by_intervals = field->n_times > 2;
    const size_t room = static_cast<size_t>(threads) * most_chunk;
    std::unique_ptr<double[]> times(new double[room]);
    std::unique_ptr<uint64_t[]> steps(by_intervals ? new uint64_t[room] : nullptr);
    std::unique_ptr<double[]> h(by_intervals ? new double[room] : nullptr);

    const Placement placement{grid, delta, with_delta ? 2 * grid->ndim : 1};
    const gk_options inner{sizeof(gk_options), 1, setup.vector_path, 0, setup.cancel,
                           setup.progress};
    const int ndim = grid->ndim;
    gk_status outcome = GK_OK;  // GK_CANCELLED once any chunk was cancelled
    auto work = [&](int t) {
        const size_t at = static_cast<size_t>(t) * most_chunk;
        const ChunkBuffers own{times.get() + at, by_intervals ? steps.get() + at : nullptr,
                               by_intervals ? h.get() + at : nullptr};
        uint64_t first, count;
        while (__atomic_load_n(&outcome, __ATOMIC_RELAXED) == GK_OK && chunks.next(first, count)) {
            place_particles(placement, first, count, positions);
            for (uint64_t i = 0; i < count; ++i) own.times[i] = t0;
            double *p = positions + first * ndim;
            const gk_status s =
                by_intervals
                    ? advect_by_intervals(*field, *params, p, reasons + first, count, own, inner)
                    : ft_advect(field, params, p, own.times, reasons + first, count, nullptr,
                                nullptr, &inner);
            if (s != GK_OK) __atomic_store_n(&outcome, s, __ATOMIC_RELAXED);
        }
    };
    if (!gridkernels_internal::run_team(threads, work, setup.team)) return GK_ERR_THREADS;
    return outcome;
}

}  // namespace

extern "C" FLOWTRACE_API gk_status ft_flow_map(const ft_node_field *field,
                                               const ft_advect_params *params,
                                               const ft_seed_grid *grid, double delta, double t0,
                                               double *positions, uint8_t *reasons,
                                               const gk_options *options)
{
    return gridkernels_internal::guarded_call([&] {
        return flow_map_checked(field, params, grid, delta, t0, positions, reasons, options);
    });
}
