// Checks of an ft_seed_grid (flowtrace_ftle.h) shared by ft_ftle and
// ft_flow_map: axis coordinates, seed and particle counts without
// overflow. Internal to the library.
#ifndef FLOWTRACE_SEED_GRID_H
#define FLOWTRACE_SEED_GRID_H

#include <cmath>
#include <cstdint>

#include "flowtrace_ftle.h"

namespace flowtrace_seed_grid {

// Finite and strictly ascending or strictly descending.
inline bool strictly_monotone(const double *x, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    if (n < 2) return true;
    const bool ascending = x[1] > x[0];
    for (uint64_t i = 1; i < n; ++i)
        if (ascending ? !(x[i] > x[i - 1]) : !(x[i] < x[i - 1])) return false;
    return true;
}

// The particles of a grid: one per node, or 2*ndim per node with the
// stencil (with_stencil). False when the grid record is invalid, when
// need_coords and an axis lacks valid coordinates, when an axis has fewer
// than min_nodes nodes, or when n_particles * ndim doubles overflow 64 bits.
inline bool particle_count(const ft_seed_grid *grid, bool need_coords, uint64_t min_nodes,
                           bool with_stencil, uint64_t &n_seeds, uint64_t &n_particles)
{
    if (grid == nullptr || (grid->ndim != 2 && grid->ndim != 3) || grid->reserved != 0)
        return false;
    const int ndim = grid->ndim;
    uint64_t n = 1;
    for (int a = 0; a < ndim; ++a) {
        const uint64_t len = grid->shape[a];
        if (len < min_nodes || __builtin_mul_overflow(n, len, &n)) return false;
        if (need_coords && (grid->coords[a] == nullptr || !strictly_monotone(grid->coords[a], len)))
            return false;
    }
    uint64_t particles, bytes;
    const uint64_t per_seed = with_stencil ? 2u * ndim : 1u;
    if (__builtin_mul_overflow(n, per_seed, &particles) ||
        __builtin_mul_overflow(particles, ndim * sizeof(double), &bytes))
        return false;
    n_seeds = n;
    n_particles = particles;
    return true;
}

}  // namespace flowtrace_seed_grid

#endif
