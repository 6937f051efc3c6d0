// ft_flow_map: the flow map of a seed grid. The particles (the grid's
// nodes, or the stencil of 2*ndim particles around each) are placed here
// by the team, chunk by chunk, straight into the caller's positions array,
// with a start time and a fresh state each; then one advection with that
// state (ft_advect's, behind its checks) moves them all. On an unsteady series the engine takes every
// particle across a few snapshots before any goes on to the next ones, so
// each window of snapshots streams from memory about once per thread
// rather than once per chunk of particles. No trajectory is held: only
// the times and the state, 24 bytes per particle.
// Each particle's steps depend on its own state alone, and the engine's
// windows give the bits of the whole series, so neither the chunks nor the
// thread count change a bit.

#include "flowtrace_ftle.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include "advect_call.h"
#include "call_setup.h"
#include "seed_grid.h"
#include "vector_paths.h"
#include "worker_team.h"

namespace flowtrace_internal {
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

// The start of every particle: where it is placed, its time t0, and a
// fresh state (no step done, no step size, running).
struct Starts {
    double *times;
    uint64_t *steps;
    double *h;
};

void start_particles(const Placement &pl, double t0, uint64_t first, uint64_t count,
                     double *positions, uint8_t *reasons, const Starts &st)
{
    place_particles(pl, first, count, positions);
    for (uint64_t q = first; q < first + count; ++q) {
        st.times[q] = t0;
        st.steps[q] = 0;
        st.h[q] = 0.0;
        reasons[q] = FT_RUNNING;
    }
}

gk_status flow_map_checked(const ft_node_field *field, const ft_advect_params *params,
                           const ft_seed_grid *grid, double delta, double t0, double *positions,
                           uint8_t *reasons, const gk_options *options)
{
    gridkernels_internal::CallSetup setup;
    if (gridkernels_internal::read_options(options, setup, true) != GK_OK) return GK_ERR_ARGUMENT;
    if (!(delta >= 0.0) || !std::isfinite(delta) || !std::isfinite(t0)) return GK_ERR_ARGUMENT;
    if (field == nullptr || grid == nullptr || grid->ndim != field->ndim) return GK_ERR_ARGUMENT;
    const bool with_delta = delta > 0.0;
    uint64_t n_seeds = 0, n = 0;
    if (!flowtrace_seed_grid::particle_count(grid, true, 0, with_delta, n_seeds, n))
        return GK_ERR_ARGUMENT;
    if (n > 0 && (positions == nullptr || reasons == nullptr)) return GK_ERR_ARGUMENT;
    // The field as a call with particles and without a state sees it: its
    // snapshots given, its window the whole series.
    NodeField f;
    AdvectScalars s;
    gk_status status = check_node_field(field, setup.field_model, true, false, f);
    if (status == GK_OK) status = check_advect_params(params, s);
    if (status != GK_OK) return status;
    if (path_passes(setup.vector_path) == nullptr) return GK_ERR_UNSUPPORTED;
    if (setup.cancelled()) return GK_CANCELLED;
    if (n == 0) return GK_OK;

    // Times and state for every particle, had before anything is written.
    const size_t count = static_cast<size_t>(n);
    std::unique_ptr<double[]> times(new double[count]);
    std::unique_ptr<uint64_t[]> steps(new uint64_t[count]);
    std::unique_ptr<double[]> h(new double[count]);
    const Starts starts{times.get(), steps.get(), h.get()};

    gridkernels_internal::GuidedChunkFeed chunks(n, 4 * static_cast<uint64_t>(setup.threads),
                                                 least_chunk, most_chunk);
    const int threads = gridkernels_internal::team_threads(setup.threads, n, least_chunk);
    const Placement placement{grid, delta, with_delta ? 2 * grid->ndim : 1};
    auto place = [&](int) {
        uint64_t first, part;
        while (chunks.next(first, part))
            start_particles(placement, t0, first, part, positions, reasons, starts);
    };
    if (!gridkernels_internal::run_team(threads, place, setup.team)) return GK_ERR_THREADS;

    const std::unique_ptr<CellLookupStore> lookup = build_cell_lookup(f);
    ft_advect_state state{starts.steps, starts.h, 0, 0, 0, 0};
    return advect_particles(f, s, AdvectArrays{positions, starts.times, reasons, n, &state, nullptr},
                            setup);
}

}  // namespace
}  // namespace flowtrace_internal

extern "C" FLOWTRACE_API gk_status ft_flow_map(const ft_node_field *field,
                                               const ft_advect_params *params,
                                               const ft_seed_grid *grid, double delta, double t0,
                                               double *positions, uint8_t *reasons,
                                               const gk_options *options)
{
    return gridkernels_internal::guarded_call([&] {
        return flowtrace_internal::flow_map_checked(field, params, grid, delta, t0, positions,
                                                    reasons, options);
    });
}
