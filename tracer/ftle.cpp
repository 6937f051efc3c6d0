// ft_ftle: finite-time Lyapunov exponents of a seed grid from its flow
// map. Per seed: the deformation gradient (differences over the grid, or
// over an auxiliary stencil at +-delta), the Cauchy-Green tensor, its
// largest eigenvalue and the exponent, all in the grouping documented in
// include/flowtrace_ftle.h (the arithmetic lives in ftle_math.h). Every
// seed depends on its own stencil only, so chunks over threads change no
// bit.

#include "flowtrace_ftle.h"

#include <cmath>
#include <cstdint>

#include "call_setup.h"
#include "ftle_math.h"
#include "seed_grid.h"
#include "worker_team.h"

namespace {

using flowtrace_ftle::exponent_of_gradient;
using flowtrace_ftle::kNaN;

// --- periodic flow maps -----------------------------------------------------------

// The periodic components of a flow map (a field model's periodic axes):
// a neighbour's value is taken within half a period of the seed's own, so
// that a flow map wrapped into its period differences across the seam.
struct Periods {
    bool periodic[3] = {false, false, false};
    double period[3] = {0, 0, 0}, inverse[3] = {0, 0, 0};

    double near(int i, double f, double own) const
    {
        if (!periodic[i]) return f;
        const double k = std::floor((f - own) * inverse[i] + 0.5);
        return f - k * period[i];
    }
};

// Reads the periodic axes of a field model (null: none); false when the
// model is invalid or a periodic axis lacks its period.
bool read_periods(const ft_field_model *model, int ndim, Periods &out)
{
    if (model == nullptr) return true;
    ft_field_model m = ft_field_model_default();
    if (!gridkernels_internal::read_sized_record(model, FT_FIELD_MODEL_SIZE_1, m)) return false;
    if (m.reserved != 0 || (m.periodic >> ndim) != 0) return false;
    if (m.mesh != FT_MESH_FLAT && m.mesh != FT_MESH_SPHERICAL) return false;
    for (int i = 0; i < ndim; ++i) {
        if (!(m.periodic >> i & 1)) continue;
        const double P = m.period[i];
        if (!std::isfinite(P) || !(P > 0) || !std::isfinite(1.0 / P)) return false;
        out.periodic[i] = true;
        out.period[i] = P;
        out.inverse[i] = 1.0 / P;
    }
    return true;
}

// --- differences over the grid ------------------------------------------------

// The difference along one axis at one node: of the values f- (at offset
// lo nodes), f0 and f+ (at offset hi), either (f+ - f-) / denom or, on
// uneven interior spacing, (a*f- + b*f0) + c*f+.
struct AxisDifference {
    int lo, hi;  // -1, 0 or +1
    bool weighted;
    double denom, a, b, c;

    double of(double fm, double f0, double fp) const
    {
        return weighted ? (a * fm + b * f0) + c * fp : (fp - fm) / denom;
    }
};

AxisDifference difference_at(const double *x, uint64_t len, uint64_t n)
{
    AxisDifference d{};
    if (n == 0) {
        d.lo = 0;
        d.hi = 1;
        d.denom = x[1] - x[0];
    } else if (n + 1 == len) {
        d.lo = -1;
        d.hi = 0;
        d.denom = x[n] - x[n - 1];
    } else {
        d.lo = -1;
        d.hi = 1;
        const double h1 = x[n] - x[n - 1], h2 = x[n + 1] - x[n];
        if (h1 == h2) {
            d.denom = h1 + h2;
        } else {
            d.weighted = true;
            d.a = -h2 / (h1 * (h1 + h2));
            d.b = (h2 - h1) / (h1 * h2);
            d.c = h1 / (h2 * (h1 + h2));
        }
    }
    return d;
}

struct GridMap {
    int ndim;
    uint64_t shape[3];
    uint64_t stride[3];  // in seeds
    const double *const *coords;
    const double *positions;
    const uint8_t *reached;
    Periods periods;
};

bool reached_at(const GridMap &g, uint64_t p) { return g.reached == nullptr || g.reached[p] != 0; }

double grid_seed_exponent(const GridMap &g, uint64_t p, double abs_T)
{
    const int n = g.ndim;
    // The seed's own particle counts, whether or not its differences read it.
    if (!reached_at(g, p)) return kNaN;
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(g.positions[p * n + i])) return kNaN;
    double F[9];
    uint64_t rest = p;
    for (int j = n - 1; j >= 0; --j) {
        const uint64_t node = rest % g.shape[j];
        rest /= g.shape[j];
        const AxisDifference d = difference_at(g.coords[j], g.shape[j], node);
        const uint64_t pm = p + static_cast<uint64_t>(static_cast<int64_t>(d.lo) * static_cast<int64_t>(g.stride[j]));
        const uint64_t pp = p + static_cast<uint64_t>(static_cast<int64_t>(d.hi) * static_cast<int64_t>(g.stride[j]));
        if (!reached_at(g, pm) || !reached_at(g, pp)) return kNaN;
        for (int i = 0; i < n; ++i) {
            const double f0 = g.positions[p * n + i];
            F[i * n + j] = d.of(g.periods.near(i, g.positions[pm * n + i], f0), f0,
                                g.periods.near(i, g.positions[pp * n + i], f0));
        }
    }
    return exponent_of_gradient(F, n, abs_T);
}

// --- differences over the auxiliary stencil -------------------------------------

struct StencilMap {
    int ndim;
    double two_delta;
    const double *positions;
    const uint8_t *reached;
    Periods periods;
};

double stencil_seed_exponent(const StencilMap &s, uint64_t p, double abs_T)
{
    const int n = s.ndim;
    const uint64_t first = p * 2 * n;  // the seed's first stencil particle
    if (s.reached != nullptr)
        for (int q = 0; q < 2 * n; ++q)
            if (s.reached[first + q] == 0) return kNaN;
    double F[9];
    for (int j = 0; j < n; ++j) {
        const double *minus = s.positions + (first + 2 * j) * n;
        const double *plus = minus + n;
        for (int i = 0; i < n; ++i)
            F[i * n + j] = (s.periods.near(i, plus[i], minus[i]) - minus[i]) / s.two_delta;
    }
    return exponent_of_gradient(F, n, abs_T);
}

// --- the call -----------------------------------------------------------------------

// Seeds per chunk handed to a thread: a chunk's exponents are cheap, so
// chunks are long.
constexpr uint64_t least_chunk = 1024, most_chunk = 65536;

template <class SeedExponent>
gk_status run_seeds(uint64_t n_seeds, double *sigma, const gridkernels_internal::CallSetup &setup,
                    const SeedExponent &exponent)
{
    gridkernels_internal::GuidedChunkFeed chunks(n_seeds, 4 * static_cast<uint64_t>(setup.threads),
                                                 least_chunk, most_chunk);
    const int threads = gridkernels_internal::team_threads(setup.threads, n_seeds, least_chunk);
    bool cancelled = false;  // written by any thread that sees the flag
    auto work = [&](int) {
        uint64_t first, count;
        while (!setup.cancelled() && chunks.next(first, count)) {
            for (uint64_t p = first; p < first + count; ++p) sigma[p] = exponent(p);
            setup.add_progress(count);
        }
        if (setup.cancelled()) __atomic_store_n(&cancelled, true, __ATOMIC_RELAXED);
    };
    if (!gridkernels_internal::run_team(threads, work, setup.team)) return GK_ERR_THREADS;
    return __atomic_load_n(&cancelled, __ATOMIC_RELAXED) ? GK_CANCELLED : GK_OK;
}

gk_status ftle_checked(const ft_seed_grid *grid, double delta, const double *positions,
                       const uint8_t *reached, double duration, double *sigma,
                       const gk_options *options)
{
    gridkernels_internal::CallSetup setup;
    if (gridkernels_internal::read_options(options, setup, true) != GK_OK) return GK_ERR_ARGUMENT;
    if (!(delta >= 0.0) || !std::isfinite(delta)) return GK_ERR_ARGUMENT;
    if (duration == 0.0 || !std::isfinite(duration)) return GK_ERR_ARGUMENT;
    const bool with_delta = delta > 0.0;
    uint64_t n_seeds = 0, n_particles = 0;
    if (!flowtrace_seed_grid::particle_count(grid, !with_delta, with_delta ? 0 : 2, with_delta,
                                             n_seeds, n_particles))
        return GK_ERR_ARGUMENT;
    if (n_seeds > 0 && (positions == nullptr || sigma == nullptr)) return GK_ERR_ARGUMENT;
    Periods periods;
    if (!read_periods(setup.field_model, grid->ndim, periods)) return GK_ERR_ARGUMENT;
    if (setup.cancelled()) return GK_CANCELLED;
    if (n_seeds == 0) return GK_OK;

    const double abs_T = std::fabs(duration);
    if (with_delta) {
        const StencilMap s{grid->ndim, 2.0 * delta, positions, reached, periods};
        return run_seeds(n_seeds, sigma, setup,
                         [&](uint64_t p) { return stencil_seed_exponent(s, p, abs_T); });
    }
    GridMap g{grid->ndim, {}, {}, grid->coords, positions, reached, periods};
    uint64_t stride = 1;
    for (int a = grid->ndim - 1; a >= 0; --a) {
        g.shape[a] = grid->shape[a];
        g.stride[a] = stride;
        stride *= grid->shape[a];
    }
    return run_seeds(n_seeds, sigma, setup,
                     [&](uint64_t p) { return grid_seed_exponent(g, p, abs_T); });
}

}  // namespace

extern "C" FLOWTRACE_API gk_status ft_ftle(const ft_seed_grid *grid, double delta,
                                           const double *positions, const uint8_t *reached,
                                           double duration, double *sigma,
                                           const gk_options *options)
{
    return gridkernels_internal::guarded_call([&] {
        return ftle_checked(grid, delta, positions, reached, duration, sigma, options);
    });
}
