// ft_ftle on flow maps known in closed form (saddle, strain, rotation),
// the NaN rules, tiles and thread counts bit for bit, the arguments it
// refuses, and the library's own logarithm and eigenvalues.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "flowtrace_ftle.h"
#include "ftle_math.h"

namespace {

using Map = std::function<void(const double *X, double *Phi)>;  // (z,) y, x

// Exact comparisons go through the representation: == would call +0 and -0 equal and a NaN unequal
// to itself, while the split tests need each seed, NaN or not, to match to the last bit.
uint64_t bits(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Node coordinates: even spacing h from x0, or uneven (spacings growing).
std::vector<double> axis(uint64_t n, double x0, double h, bool uneven)
{
    // The uneven form adds 0.3 t^2 / n to the index, so n = 5, h = 1 from 0 gives 0, 1.06, 2.24,
    // 3.54, 4.96. Spacings keep the sign of h, so the axis is strictly monotone either way, and a
    // negative h makes it descend.
    std::vector<double> x(n);
    for (uint64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        x[i] = uneven ? x0 + h * (t + 0.3 * t * t / static_cast<double>(n)) : x0 + h * t;
    }
    return x;
}

// Owns the node coordinates and the ft_seed_grid that describes them. The axes run slowest first,
// (z,) y, x, and the same order holds for the components of a position.
struct Grid {
    std::vector<std::vector<double>> coords;
    // Points into the buffers of coords, so those vectors must not be resized after construction,
    // and a copied Grid would still point at the buffers of its source. The empty braces zero the
    // fields the constructor leaves alone, reserved among them.
    ft_seed_grid g{};

    explicit Grid(std::vector<std::vector<double>> c) : coords(std::move(c))
    {
        g.ndim = static_cast<int32_t>(coords.size());
        for (int a = 0; a < g.ndim; ++a) {
            g.shape[a] = coords[a].size();
            g.coords[a] = coords[a].data();
        }
    }
    // The product of the axis lengths, which is also the length of sigma and of a per-node reached
    // array.
    uint64_t seeds() const
    {
        uint64_t n = 1;
        for (int a = 0; a < g.ndim; ++a) n *= g.shape[a];
        return n;
    }
    // The node of flat index p, in axis order.
    void node(uint64_t p, double *X) const
    {
        // Peels off the fastest axis first: on a 5 x 6 grid, p = 15 gives 15 % 6 = 3 for the last
        // axis and 15 / 6 = 2 for the first, so node (2, 3).
        for (int a = g.ndim - 1; a >= 0; --a) {
            X[a] = coords[a][p % g.shape[a]];
            p /= g.shape[a];
        }
    }
    // The flow map at the nodes (delta 0) or at their stencil particles.
    std::vector<double> flow_map(const Map &phi, double delta = 0) const
    {
        const int n = g.ndim;
        // A stencil has two particles per axis, minus before plus: particle q moves along axis q /
        // 2, and an odd q goes up. In 2-D, q = 3 is the +delta particle of x. Without delta there
        // is one particle per seed, the node itself.
        const int per_seed = delta > 0 ? 2 * n : 1;
        std::vector<double> out(seeds() * per_seed * n);
        for (uint64_t p = 0; p < seeds(); ++p)
            for (int q = 0; q < per_seed; ++q) {
                // Three entries hold either dimension. X is filled again for each particle, so
                // that a stencil particle is displaced along one axis and not along those of the
                // particles before it.
                double X[3];
                node(p, X);
                if (delta > 0) X[q / 2] += (q % 2 == 0 ? -delta : delta);
                phi(X, &out[(p * per_seed + q) * n]);
            }
        return out;
    }
};

// Runs ft_ftle expecting success and returns one exponent per seed. The positions must be laid out
// as Grid::flow_map writes them for the same delta: ndim values per particle, 2 * ndim particles
// per seed when delta is positive. A null reached counts no particle as stopped.
std::vector<double> ftle(const Grid &grid, const std::vector<double> &positions, double T,
                         double delta = 0, const uint8_t *reached = nullptr, int threads = 1)
{
    // The fill is a value none of the expected results takes, so a seed the library leaves out
    // fails the caller's comparison.
    std::vector<double> sigma(grid.seeds(), -7.0);
    gk_options o = gk_options_default();
    o.threads = threads;
    EXPECT_EQ(ft_ftle(&grid.g, delta, positions.data(), reached, T, sigma.data(), &o), GK_OK);
    return sigma;
}

// --- flow maps known in closed form ------------------------------------------

struct AnalyticCase {
    const char *name;
    int ndim;
    double T;
    Map phi;
    double sigma;     // the exact exponent
    double tolerance; // rounding of the differences, relative to sigma's scale
};

std::vector<AnalyticCase> analytic_cases()
{
    // The strain rates are a = 0.4 along x, b = -0.1 along y and -a - b = -0.3 along z. They sum
    // to 0, so the map preserves volume.
    const double lam = 0.7, a = 0.4, b = -0.1;
    // The stretching axis swaps with the sign of T: at T = -3, y grows by e^2.1 and x shrinks. The
    // logarithm is divided by |T|, so both directions give 2.1 / 3 = 0.7.
    auto saddle = [](double l, double T) {
        return Map([=](const double *X, double *P) {
            P[0] = X[0] * std::exp(-l * T);  // y
            P[1] = X[1] * std::exp(l * T);   // x
        });
    };
    // Forward the largest rate is a = 0.4. Backward over T = -2 the exponents are 0.6 for z, 0.2
    // for y and -0.8 for x, so the answer is 0.6 / 2 = 0.3, not 0.4.
    auto strain = [=](double T) {
        return Map([=](const double *X, double *P) {
            P[0] = X[0] * std::exp((-a - b) * T);  // z
            P[1] = X[1] * std::exp(b * T);         // y
            P[2] = X[2] * std::exp(a * T);         // x
        });
    };
    // A rigid motion stretches nothing: its gradient F is orthogonal, F^T F is the identity and
    // the exponent is ln 1 = 0. The shift cancels in the differences. The angle is fixed, so T
    // merely divides.
    auto rotation2 = Map([](const double *X, double *P) {
        const double c = std::cos(1.1), s = std::sin(1.1);
        P[0] = s * X[1] + c * X[0] + 0.25;
        P[1] = c * X[1] - s * X[0] - 3.0;
    });
    auto rotation3 = Map([](const double *X, double *P) {
        // About the axis (1, 2, 2) / 3 by 0.9 rad, then shifted.
        const double k[3] = {1.0 / 3, 2.0 / 3, 2.0 / 3}, c = std::cos(0.9), s = std::sin(0.9);
        // The projection of X on the unit axis k (1/9 + 4/9 + 4/9 = 1). This part is left
        // unchanged by the turn.
        const double kx = k[0] * X[0] + k[1] * X[1] + k[2] * X[2];
        const double cross[3] = {k[1] * X[2] - k[2] * X[1], k[2] * X[0] - k[0] * X[2],
                                 k[0] * X[1] - k[1] * X[0]};
        // Rodrigues' formula: X cos + (k x X) sin + k (k . X)(1 - cos). It needs k to have length
        // 1, otherwise the map would stretch and the exponent would not be 0.
        for (int i = 0; i < 3; ++i) P[i] = X[i] * c + cross[i] * s + k[i] * kx * (1 - c) + 0.5;
    });
    return {
        {"saddle forward", 2, 2.0, saddle(lam, 2.0), lam, 1e-12},
        {"saddle backward", 2, -3.0, saddle(lam, -3.0), lam, 1e-12},
        {"strain forward", 3, 1.5, strain(1.5), 0.4, 1e-12},
        {"strain backward", 3, -2.0, strain(-2.0), 0.3, 1e-12},
        {"rotation 2-D", 2, 5.0, rotation2, 0.0, 1e-13},
        {"rotation 3-D", 3, 5.0, rotation3, 0.0, 1e-13},
    };
}

// The maps are affine, so a difference quotient equals the gradient whatever the spacing and on
// whichever side it is taken. That is why border seeds and uneven grids can be held to rounding
// error rather than to a truncation error.
TEST(Ftle, AnalyticFlowMapsOnEvenAndUnevenGridsAndStencils)
{
    for (const AnalyticCase &c : analytic_cases())
        for (int variant = 0; variant < 3; ++variant) {
            SCOPED_TRACE(std::string(c.name) + (variant == 0   ? " even grid"
                                                : variant == 1 ? " uneven grid"
                                                               : " delta stencil"));
            const bool uneven = variant == 1;
            std::vector<std::vector<double>> coords;
            // The slowest axis comes first. The lengths 6, 7 and 9 differ, so that a mixed-up axis
            // or stride cannot pass unnoticed.
            if (c.ndim == 3) coords.push_back(axis(6, -1.0, 0.4, uneven));
            coords.push_back(axis(7, -1.2, 0.35, uneven));
            coords.push_back(axis(9, 0.5, -0.3, uneven));  // descending
            const Grid grid(coords);
            const double delta = variant == 2 ? 1e-3 : 0.0;
            const std::vector<double> sigma = ftle(grid, grid.flow_map(c.phi, delta), c.T, delta);
            // The stencil divides by 2 * 1e-3, while central differences on the even grid divide
            // by 0.6 to 0.8. Cancellation therefore magnifies rounding by some 300 to 400 times,
            // which the factor 1e3 on the tolerance covers.
            for (uint64_t p = 0; p < grid.seeds(); ++p)
                ASSERT_NEAR(sigma[p], c.sigma, c.tolerance * (variant == 2 ? 1e3 : 1.0)) << p;
        }
}

// --- which seeds get NaN -------------------------------------------------------

TEST(Ftle, ParticlesThatStoppedEarlyMakeTheirStencilsNaN)
{
    // 30 nodes in 5 rows of 6, so node (i, j) has the flat index 6 i + j.
    const Grid grid({axis(5, 0.0, 1.0, true), axis(6, 0.0, 1.0, false)});
    const Map phi = [](const double *X, double *P) {
        P[0] = 2 * X[0];
        P[1] = 0.5 * X[1] + X[0];
    };
    const auto positions = grid.flow_map(phi);
    // Node (2, 3) stopped: itself and its four neighbours lose their value;
    // node (0, 0) stopped: itself, (1, 0), (0, 1) use it one-sidedly.
    std::vector<uint8_t> reached(grid.seeds(), 1);
    // Flat index 15. Its neighbours along the axes are 9 and 21 in y and 14 and 16 in x. Diagonal
    // neighbours take no part in its differences and must keep their values.
    reached[2 * 6 + 3] = 0;
    reached[0] = 0;
    const std::vector<uint64_t> nan_seeds = {0, 1, 6, 2 * 6 + 3, 1 * 6 + 3, 3 * 6 + 3,
                                             2 * 6 + 2, 2 * 6 + 4};
    const auto sigma = ftle(grid, positions, 1.0, 0.0, reached.data());
    for (uint64_t p = 0; p < grid.seeds(); ++p) {
        // Tested in both directions: a listed seed must be NaN and an unlisted one must not, so a
        // NaN that spreads too far fails as well.
        const bool expect_nan =
            std::find(nan_seeds.begin(), nan_seeds.end(), p) != nan_seeds.end();
        EXPECT_EQ(std::isnan(sigma[p]), expect_nan) << p;
        // The exact pattern, a positive quiet NaN with an empty payload, is pinned too, so that
        // results compare equal bit for bit even where there is no value.
        if (expect_nan) EXPECT_EQ(bits(sigma[p]), 0x7ff8000000000000ull);
    }
    // With delta only the seed whose stencil holds the stopped particle.
    const auto stencil = grid.flow_map(phi, 0.01);
    // Four particles per seed in 2-D, each with its own flag.
    std::vector<uint8_t> stencil_reached(grid.seeds() * 4, 1);
    // The last particle of seed 7, displaced by +delta along x. Stencils share no particles, so
    // the neighbours 1, 6, 8 and 13 keep their values, unlike in the grid case above.
    stencil_reached[7 * 4 + 3] = 0;
    const auto sigma_delta = ftle(grid, stencil, 1.0, 0.01, stencil_reached.data());
    for (uint64_t p = 0; p < grid.seeds(); ++p) EXPECT_EQ(std::isnan(sigma_delta[p]), p == 7) << p;
}

TEST(Ftle, NonFiniteAndCollapsedFlowMaps)
{
    // 3 x 3 nodes at whole coordinates under the identity map: the differences are exact, so an
    // undisturbed seed gives ln 1 = 0 without a tolerance.
    const Grid grid({axis(3, 0.0, 1.0, false), axis(3, 0.0, 1.0, false)});
    std::vector<double> positions = grid.flow_map([](const double *X, double *P) {
        P[0] = X[0];
        P[1] = X[1];
    });
    // Two values per node, so this is the x component of node 4, the centre. One infinite
    // component is enough to spoil the node.
    positions[2 * 4 + 1] = std::numeric_limits<double>::infinity();  // node (1, 1)
    auto sigma = ftle(grid, positions, 1.0);
    // Seeds 1 and 3 difference across the centre. Corner 0 touches it just diagonally, so its
    // exponent stays exactly 0.
    EXPECT_TRUE(std::isnan(sigma[4]) && std::isnan(sigma[1]) && std::isnan(sigma[3]));
    EXPECT_EQ(sigma[0], 0.0);
    // Every particle at one point: lambda 0, sigma -inf.
    std::fill(positions.begin(), positions.end(), 0.5);
    // A collapsed stencil is a valid result and not a missing one, hence -inf instead of NaN.
    sigma = ftle(grid, positions, 1.0);
    for (double s : sigma) EXPECT_EQ(s, -std::numeric_limits<double>::infinity());
}

// --- the same bits whatever the split -------------------------------------------

// A smooth 3-D flow map with full-mantissa values.
std::vector<double> wavy_flow_map(const Grid &grid, double delta = 0)
{
    // The map writes three components, so the grid must be 3-D. Sums and products of such values
    // round differently when their order changes, which lets a comparison of bits detect a split
    // that alters the arithmetic.
    return grid.flow_map(
        [](const double *X, double *P) {
            P[0] = X[0] + 0.3 * std::sin(3 * X[1]) * std::exp(X[0]);
            P[1] = X[1] * 1.7 + 0.2 * std::cos(5 * X[0] * X[1]);
            P[2] = X[2] + 0.1 * X[0] * X[1];
        },
        delta);
}

TEST(Ftle, ThreadCountsAndTilesGiveTheSameBits)
{
    // 11 x 37 x 29 = 11803 seeds, with both even and uneven axes and one that descends.
    const Grid grid({axis(11, 0.0, 0.1, true), axis(37, -1.0, 0.05, false),
                     axis(29, 2.0, -0.07, true)});
    const auto positions = wavy_flow_map(grid);
    // The single-threaded result on the whole grid is the yardstick for the thread counts and for
    // the tile.
    const auto one = ftle(grid, positions, 4.0);
    for (int threads : {2, 3, 8}) {
        const auto many = ftle(grid, positions, 4.0, 0.0, nullptr, threads);
        for (uint64_t p = 0; p < grid.seeds(); ++p) ASSERT_EQ(bits(many[p]), bits(one[p])) << p;
    }
    // A tile of the grid with a halo of one node gives its interior's bits.
    const uint64_t lo[3] = {3, 10, 0}, hi[3] = {8, 20, 29};  // the tile, without halo
    std::vector<std::vector<double>> sub(3);
    uint64_t from[3], to[3];
    for (int a = 0; a < 3; ++a) {
        // The halo is added where the tile ends inside the grid and left out at the grid's own
        // border, so that a border seed is a border seed in the tile too and is differenced in the
        // same way. The ranges become [2, 9), [9, 21) and [0, 29).
        from[a] = lo[a] == 0 ? 0 : lo[a] - 1;
        to[a] = hi[a] == grid.g.shape[a] ? hi[a] : hi[a] + 1;
        sub[a].assign(grid.coords[a].begin() + from[a], grid.coords[a].begin() + to[a]);
    }
    const Grid tile(sub);
    std::vector<double> tile_positions;
    for (uint64_t k = from[0]; k < to[0]; ++k)
        for (uint64_t j = from[1]; j < to[1]; ++j)
            for (uint64_t i = from[2]; i < to[2]; ++i) {
                // The flat index in the whole grid. The loops run the last axis fastest, so
                // appending produces the order the tile expects.
                const uint64_t p = (k * grid.g.shape[1] + j) * grid.g.shape[2] + i;
                tile_positions.insert(tile_positions.end(), &positions[3 * p], &positions[3 * p + 3]);
            }
    const auto tile_sigma = ftle(tile, tile_positions, 4.0);
    for (uint64_t k = lo[0]; k < hi[0]; ++k)
        for (uint64_t j = lo[1]; j < hi[1]; ++j)
            for (uint64_t i = lo[2]; i < hi[2]; ++i) {
                const uint64_t p = (k * grid.g.shape[1] + j) * grid.g.shape[2] + i;
                // The same node counted from the start of the halo: (3, 10, 0) is node 3509 of the
                // grid and (1 * 12 + 1) * 29 = 377 of the 7 x 12 x 29 tile. Halo nodes are not
                // compared, since their own neighbours may lie outside the tile.
                const uint64_t q = ((k - from[0]) * tile.g.shape[1] + (j - from[1])) * tile.g.shape[2] +
                                   (i - from[2]);
                ASSERT_EQ(bits(tile_sigma[q]), bits(one[p])) << k << " " << j << " " << i;
            }
}

// --- arguments, cancel flag, progress ------------------------------------------------

TEST(Ftle, RefusedArgumentsWriteNothing)
{
    const Grid grid({axis(4, 0.0, 1.0, false), axis(5, 0.0, 1.0, false)});
    // Enough for the 20 seeds either way: 40 values without delta, 160 with it.
    const std::vector<double> flat(200, 0.25);
    std::vector<double> bad_coords = grid.coords[1];
    bad_coords[2] = bad_coords[1];  // not strictly monotone
    std::vector<double> nan_coords = grid.coords[0];
    // The last of the four nodes, so the check has to look at the whole axis to find it.
    nan_coords[3] = std::nan("");
    // Matches the shape of 1 set in its case, which leaves the number of nodes as the one thing
    // wrong: without delta there is no second node to difference with.
    const double short_axis[1] = {0.0};

    struct Case {
        const char *name;
        // Edits a valid set of arguments in place. The flags below handle the pointers that are
        // passed outside of these four.
        std::function<void(ft_seed_grid &, double &delta, double &T, gk_options &)> change;
        bool null_positions = false, null_sigma = false, null_grid = false;
    };
    const Case cases[] = {
        {"ndim 1", [](ft_seed_grid &g, double &, double &, gk_options &) { g.ndim = 1; }},
        {"ndim 4", [](ft_seed_grid &g, double &, double &, gk_options &) { g.ndim = 4; }},
        {"reserved", [](ft_seed_grid &g, double &, double &, gk_options &) { g.reserved = 1; }},
        {"T zero", [](ft_seed_grid &, double &, double &T, gk_options &) { T = 0.0; }},
        {"T inf", [](ft_seed_grid &, double &, double &T, gk_options &) { T = HUGE_VAL; }},
        {"T NaN", [](ft_seed_grid &, double &, double &T, gk_options &) { T = std::nan(""); }},
        {"delta negative", [](ft_seed_grid &, double &d, double &, gk_options &) { d = -1e-3; }},
        {"delta NaN", [](ft_seed_grid &, double &d, double &, gk_options &) { d = std::nan(""); }},
        {"delta inf", [](ft_seed_grid &, double &d, double &, gk_options &) { d = HUGE_VAL; }},
        {"null coords", [](ft_seed_grid &g, double &, double &, gk_options &) { g.coords[1] = nullptr; }},
        {"repeated coordinate",
         [&](ft_seed_grid &g, double &, double &, gk_options &) { g.coords[1] = bad_coords.data(); }},
        {"NaN coordinate",
         [&](ft_seed_grid &g, double &, double &, gk_options &) { g.coords[0] = nan_coords.data(); }},
        {"axis of one node",
         [&](ft_seed_grid &g, double &, double &, gk_options &) {
             g.shape[0] = 1;
             g.coords[0] = short_axis;
         }},
        {"overflowing shape",
         [](ft_seed_grid &g, double &d, double &, gk_options &) {
             // The shape claims far more nodes than the coordinates hold, so delta is set to keep
             // them from being read. 2^40 * 2^24 = 2^64 wraps to 0 in 64 bits, and a wrapped
             // product would pass for an empty grid, which is accepted.
             d = 0.1;
             g.shape[0] = uint64_t{1} << 40;
             g.shape[1] = uint64_t{1} << 24;
         }},
        {"threads -2", [](ft_seed_grid &, double &, double &, gk_options &o) { o.threads = -2; }},
        {"options size", [](ft_seed_grid &, double &, double &, gk_options &o) { o.size = 4; }},
        {"null positions", [](ft_seed_grid &, double &, double &, gk_options &) {}, true},
        {"null sigma", [](ft_seed_grid &, double &, double &, gk_options &) {}, false, true},
        {"null grid", [](ft_seed_grid &, double &, double &, gk_options &) {}, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one change does not leak into the next. Its pointers
        // still refer to the coordinates held by grid.
        ft_seed_grid g = grid.g;
        double delta = 0.0, T = 1.0;
        gk_options o = gk_options_default();
        c.change(g, delta, T, o);
        std::vector<double> sigma(64, -7.0);
        EXPECT_EQ(ft_ftle(c.null_grid ? nullptr : &g, delta, c.null_positions ? nullptr : flat.data(),
                          nullptr, T, c.null_sigma ? nullptr : sigma.data(), &o),
                  GK_ERR_ARGUMENT);
        for (double s : sigma) ASSERT_EQ(s, -7.0);
    }
    // With delta the coordinates are not read and an axis may be short.
    ft_seed_grid g = grid.g;
    // The stencil width is delta itself, so spacings are not needed. The grid is now 1 x 5, and
    // its 5 seeds read 40 of the 200 values.
    g.coords[0] = g.coords[1] = nullptr;
    g.shape[0] = 1;
    std::vector<double> sigma(5, -7.0);
    EXPECT_EQ(ft_ftle(&g, 0.5, flat.data(), nullptr, 1.0, sigma.data(), nullptr), GK_OK);
    for (double s : sigma) EXPECT_EQ(s, -HUGE_VAL);  // a flat map collapses every stencil
    // No seeds means nothing to read or write, so positions and sigma may be null, which is
    // refused for a grid with seeds.
    g.shape[0] = 0;
    EXPECT_EQ(ft_ftle(&g, 0.5, nullptr, nullptr, 1.0, nullptr, nullptr), GK_OK);
}

TEST(Ftle, CancelFlagAndProgressCounter)
{
    // 40 x 70 = 2800 seeds.
    const Grid grid({axis(40, 0.0, 0.1, false), axis(70, 0.0, 0.1, false)});
    const auto positions = grid.flow_map([](const double *X, double *P) {
        P[0] = X[0] * 2;
        P[1] = X[1];
    });
    std::vector<double> sigma(grid.seeds(), -7.0);
    // Set before the call, so no part of sigma may have been written when it returns.
    const int32_t flag = 1;
    gk_options o = gk_options_default();
    o.cancel = &flag;
    EXPECT_EQ(ft_ftle(&grid.g, 0.0, positions.data(), nullptr, 1.0, sigma.data(), &o), GK_CANCELLED);
    for (double s : sigma) ASSERT_EQ(s, -7.0);
    // Starts above 0 to show that the library adds to the counter rather than setting it: 5 + 2800
    // = 2805 at the end, with three threads adding to it.
    uint64_t progress = 5;
    o = gk_options_default();
    o.progress = &progress;
    o.threads = 3;
    EXPECT_EQ(ft_ftle(&grid.g, 0.0, positions.data(), nullptr, 1.0, sigma.data(), &o), GK_OK);
    EXPECT_EQ(progress, 5 + grid.seeds());
    // y is doubled and x kept, so the largest stretch is 2 and, with T = 1, the exponent is ln 2
    // at each seed, border included.
    for (double s : sigma) ASSERT_NEAR(s, std::log(2.0), 1e-14);
}

// --- the library's own logarithm and eigenvalues -----------------------------------

TEST(FtleMath, LogarithmWithinOneUlpAndExactWhereItMustBe)
{
    using flowtrace_ftle::log_exact;
    // Compared as bits because the result must be +0, and == would let -0 through.
    EXPECT_EQ(bits(log_exact(1.0)), bits(0.0));
    EXPECT_EQ(log_exact(0.0), -HUGE_VAL);
    EXPECT_EQ(log_exact(HUGE_VAL), HUGE_VAL);
    EXPECT_EQ(bits(log_exact(-1.0)), 0x7ff8000000000000ull);
    EXPECT_EQ(bits(log_exact(std::nan(""))), 0x7ff8000000000000ull);
    EXPECT_EQ(log_exact(2.0), 0x1.62e42fefa39efp-1);  // ln 2 rounded
    // The smallest subnormal is 2^-1074, so its logarithm is -1074 ln 2. It has no implicit
    // leading bit, so an exponent read straight from the representation would be wrong here.
    EXPECT_NEAR(log_exact(std::numeric_limits<double>::denorm_min()), -744.4400719213812, 1e-12);
    std::mt19937_64 g(3);
    std::uniform_real_distribution<double> e(-700.0, 700.0), near1(-1e-3, 1e-3);
    for (int i = 0; i < 200000; ++i) {
        // Even rounds spread x evenly in its logarithm over nearly the whole range of double. Odd
        // rounds stay within 0.001 of 1, where the logarithm approaches 0 and a small absolute
        // error becomes a large relative one.
        const double x = i % 2 == 0 ? std::exp(e(g)) : 1.0 + near1(g);
        const long double exact = std::log(static_cast<long double>(x));
        // The gap from the rounded reference to the next larger magnitude. Taking the absolute
        // value first makes the step go away from 0 for negative logarithms as well.
        const double ulp = std::nextafter(std::fabs(static_cast<double>(exact)), HUGE_VAL) -
                           std::fabs(static_cast<double>(exact));
        // The difference is formed in long double and narrowed afterwards, so the extra digits of
        // the reference are not lost before the comparison.
        ASSERT_LE(std::fabs(static_cast<double>(log_exact(x) - exact)), ulp) << x;
    }
}

TEST(FtleMath, JacobiLargestEigenvalueOfIllConditionedTensors)
{
    using flowtrace_ftle::largest_eigenvalue_3;
    // Diagonal and block-diagonal tensors are exact.
    EXPECT_EQ(largest_eigenvalue_3(2.0, 0.0, 0.0, 5.0, 0.0, 3.0), 5.0);
    // A triple eigenvalue: the matrix is already diagonal and there is no gap between eigenvalues
    // to divide by.
    EXPECT_EQ(largest_eigenvalue_3(1.0, 0.0, 0.0, 1.0, 0.0, 1.0), 1.0);
    std::mt19937_64 g(5);
    std::normal_distribution<double> n01(0, 1);
    for (int i = 0; i < 20000; ++i) {
        // C = F^T F with F's columns scaled over 20 decades.
        double F[9];
        // The outer columns are scaled by e^(10 n) with n normally distributed, so one standard
        // deviation is about 4.3 decades. The middle column stays near 1.
        const double scale[3] = {std::exp(n01(g) * 10), 1.0, std::exp(n01(g) * 10)};
        // F is stored by rows, so k % 3 is the column, and each column gets a single scale.
        for (int k = 0; k < 9; ++k) F[k] = n01(g) * scale[k % 3];
        long double C[3][3];
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                C[j][k] = (static_cast<long double>(F[j]) * F[k] +
                           static_cast<long double>(F[3 + j]) * F[3 + k]) +
                          static_cast<long double>(F[6 + j]) * F[6 + k];
        // The largest eigenvalue as the largest root of the characteristic
        // polynomial, by bisection in long double from the Gershgorin bound.
        auto charpoly = [&](long double l) {
            // The determinant of C - l I, expanded along the first row. With the sign of -l^3
            // leading, it is negative above the largest root and positive between the two largest.
            const long double a = C[0][0] - l, b = C[1][1] - l, c = C[2][2] - l;
            return a * (b * c - C[1][2] * C[1][2]) - C[0][1] * (C[0][1] * c - C[1][2] * C[0][2]) +
                   C[0][2] * (C[0][1] * C[1][2] - b * C[0][2]);
        };
        long double lo = 0, hi = 0;
        for (int j = 0; j < 3; ++j)
            hi = std::max(hi, std::fabs(C[j][0]) + std::fabs(C[j][1]) + std::fabs(C[j][2]));
        // For a symmetric matrix no diagonal entry exceeds the largest eigenvalue, and no
        // eigenvalue exceeds the largest absolute row sum, so the root sought lies between lo and
        // hi.
        lo = std::max(C[0][0], std::max(C[1][1], C[2][2]));
        // A negative value means mid is past the root, so hi moves down. 200 halvings are more
        // than the digits of long double can resolve, so lo ends next to the root.
        for (int it = 0; it < 200; ++it) {
            const long double mid = 0.5L * (lo + hi);
            (charpoly(mid) < 0 ? hi : lo) = mid;
        }
        // The arguments are the upper triangle by rows: 00, 01, 02, 11, 12, 22. The entries are
        // rounded to double here, and the function sees no more than that.
        const double lambda = largest_eigenvalue_3(
            static_cast<double>(C[0][0]), static_cast<double>(C[0][1]), static_cast<double>(C[0][2]),
            static_cast<double>(C[1][1]), static_cast<double>(C[1][2]), static_cast<double>(C[2][2]));
        // Compared as a ratio, since the eigenvalues range over many decades and an absolute bound
        // would be meaningless for most of them.
        ASSERT_NEAR(lambda / static_cast<double>(lo), 1.0, 1e-14) << i;
    }
}

}  // namespace

// --- ft_flow_map through the node-field engine --------------------------------

namespace {

// A 2-D node field on the given axes, steady (no times) or one snapshot
// per time: velocity(t, y, x, u, v) at every node.
struct NodeField2 {
    // These vectors own what f refers to: f points at up and vp, and those point at the snapshots
    // in u and v. The object must outlive each call that uses f, and f in a copy would still refer
    // to the source.
    std::vector<double> y, x, times;
    std::vector<std::vector<double>> u, v;
    std::vector<const void *> up, vp;
    ft_node_field f{};

    NodeField2(std::vector<double> ys, std::vector<double> xs, std::vector<double> ts,
               const std::function<void(double, double, double, double &, double &)> &velocity)
        : y(std::move(ys)), x(std::move(xs)), times(std::move(ts))
    {
        // A steady field still has one snapshot of values, although n_times is 0 and times is
        // null.
        const size_t snapshots = times.empty() ? 1 : times.size();
        u.resize(snapshots);
        v.resize(snapshots);
        for (size_t k = 0; k < snapshots; ++k) {
            // x runs fastest, so node (i, j) is element i * x.size() + j, which the strides below
            // have to match. They count elements, not bytes.
            for (double yy : y)
                for (double xx : x) {
                    double uu, vv;
                    velocity(times.empty() ? 0.0 : times[k], yy, xx, uu, vv);
                    u[k].push_back(uu);
                    v[k].push_back(vv);
                }
            // Taken after the snapshot is complete, because push_back may move the buffer while it
            // grows.
            up.push_back(u[k].data());
            vp.push_back(v[k].data());
        }
        f.ndim = 2;
        f.dtype = FT_FLOAT64;
        f.axes[0] = {y.size(), 0, 0, y.data()};
        f.axes[1] = {x.size(), 0, 0, x.data()};
        f.strides[0] = static_cast<int64_t>(x.size());
        f.strides[1] = 1;
        f.u = up.data();
        f.v = vp.data();
        f.n_times = times.size();
        f.times = times.empty() ? nullptr : times.data();
        f.window_count = snapshots;
    }
};

// Drops the time argument and passes no times, which makes the field steady. The lambda captures
// velocity by reference, which suffices because the base constructor calls it and does not keep
// it.
struct SteadyField : NodeField2 {
    SteadyField(std::vector<double> ys, std::vector<double> xs,
                const std::function<void(double, double, double &, double &)> &velocity)
        : NodeField2(std::move(ys), std::move(xs), {},
                     [&](double, double yy, double xx, double &uu, double &vv) {
                         velocity(yy, xx, uu, vv);
                     })
    {
    }
};

// t1 is the time to stop at, not a duration. The fields not named here are 0, and the unsteady
// test replaces the method and adds tolerances.
ft_advect_params rk4(double t1, double dt)
{
    ft_advect_params p{};
    p.method = FT_RK4;
    p.t1 = t1;
    p.dt = dt;
    return p;
}

}  // namespace

TEST(FlowMap, SaddleThroughTheEngineGivesLambdaWhereTheStencilStaysInside)
{
    // Seeds start at time 0, so T serves both as the end time for the engine and as the duration
    // for ft_ftle.
    const double lam = 0.5, T = 2.0;
    const SteadyField field(axis(41, -2.0, 0.1, false), axis(41, -2.0, 0.1, false),
                            [&](double y, double x, double &u, double &v) {
                                u = lam * x;
                                v = -lam * y;
                            });
    // Seeds on a finer grid inside |x| <= 1: x grows by e^(lam T) = 2.72,
    // so seeds with |x| > 2/e leave the field before T.
    const Grid grid({axis(21, -1.0, 0.1, false), axis(21, -1.0, 0.1, false)});
    for (double delta : {0.0, 1e-3}) {
        SCOPED_TRACE(delta);
        // 441 seeds, or 1764 particles when each has a stencil of four.
        const uint64_t n = grid.seeds() * (delta > 0 ? 4 : 1);
        std::vector<double> positions(2 * n);
        std::vector<uint8_t> reasons(n);
        const ft_advect_params p = rk4(T, 0.01);
        ASSERT_EQ(ft_flow_map(&field.f, &p, &grid.g, delta, 0.0, positions.data(), reasons.data(),
                              nullptr),
                  GK_OK);
        std::vector<uint8_t> reached(n);
        // ft_ftle wants a yes or no per particle, so any reason other than reaching t1 becomes 0.
        for (uint64_t q = 0; q < n; ++q) reached[q] = reasons[q] == FT_REACHED_END;
        const auto sigma = ftle(grid, positions, T, delta, reached.data());
        uint64_t inside = 0;
        for (uint64_t s = 0; s < grid.seeds(); ++s) {
            double X[2];
            grid.node(s, X);
            // How far the stencil extends in x: by delta, or by the spacing 0.1 to the
            // neighbouring node. y shrinks in this flow, so x alone decides whether a particle
            // leaves.
            const double reach = std::fabs(X[1]) + (delta > 0 ? delta : 0.1);
            // The field ends at 2. Between 1.95 and 2.05 nothing is asserted, as rounding could
            // decide there. With delta 0, x = 0.6 gives 0.7 e = 1.90 and must yield lambda, x =
            // 0.8 gives 2.17 and must be NaN, and x = 0.7 falls under neither rule.
            if (reach * std::exp(lam * T) < 1.95) {  // the whole stencil stays inside
                ASSERT_NEAR(sigma[s], lam, 1e-9) << s;
                ++inside;
            } else if (std::fabs(X[1]) * std::exp(lam * T) > 2.05) {
                ASSERT_TRUE(std::isnan(sigma[s])) << s;
            }
        }
        // Guards against passing with nothing checked: 13 columns of 21 seeds qualify without
        // delta and 15 with it.
        EXPECT_GT(inside, 100u);
    }
}

TEST(FlowMap, EachParticleAsTheEngineMovesItAloneOnAnyThreadCount)
{
    const SteadyField field(axis(30, 0.0, 0.1, true), axis(40, 0.0, 0.1, true),
                            [](double y, double x, double &u, double &v) {
                                u = std::sin(3 * y) + 0.1 * x;
                                v = std::cos(2 * x) * y;
                            });
    const Grid grid({axis(13, 0.3, 0.17, true), axis(17, 0.2, 0.19, false)});
    for (double delta : {0.0, 0.01}) {
        const uint64_t per_seed = delta > 0 ? 4 : 1, n = grid.seeds() * per_seed;
        // The particles placed by hand, moved by ft_advect in one call.
        std::vector<double> expected;
        for (uint64_t s = 0; s < grid.seeds(); ++s)
            for (uint64_t k = 0; k < per_seed; ++k) {
                double X[2];
                grid.node(s, X);
                // The same order as Grid::flow_map, minus before plus on each axis. The sum is
                // written out because the start positions have to agree to the last bit for the
                // end positions to do so.
                if (delta > 0) X[k / 2] = k % 2 == 0 ? X[k / 2] - delta : X[k / 2] + delta;
                expected.insert(expected.end(), X, X + 2);
            }
        // ft_advect takes a start time for each particle and moves positions in place, while
        // ft_flow_map takes one t0 for all of them. Both are 0.5 here.
        std::vector<double> times(n, 0.5);
        std::vector<uint8_t> expected_reasons(n);
        const ft_advect_params p = rk4(3.0, 0.05);
        ASSERT_EQ(ft_advect(&field.f, &p, expected.data(), times.data(), expected_reasons.data(),
                            n, nullptr, nullptr, nullptr),
                  GK_OK);
        for (int threads : {1, 3, 8}) {
            // Neither fill matches a real outcome by design of the comparison: a particle that is
            // skipped keeps -1 and 99 and differs from the reference.
            std::vector<double> positions(2 * n, -1.0);
            std::vector<uint8_t> reasons(n, 99);
            uint64_t steps = 0;
            gk_options o = gk_options_default();
            o.threads = threads;
            o.progress = &steps;
            ASSERT_EQ(ft_flow_map(&field.f, &p, &grid.g, delta, 0.5, positions.data(),
                                  reasons.data(), &o),
                      GK_OK);
            for (uint64_t i = 0; i < 2 * n; ++i)
                ASSERT_EQ(bits(positions[i]), bits(expected[i])) << threads << " " << i;
            ASSERT_EQ(reasons, expected_reasons);
            EXPECT_GT(steps, 0u);
        }
    }
}

TEST(FlowMap, AnUnsteadySeriesIntervalByIntervalGivesTheWholeSeriesBits)
{
    // Five snapshots of a rotating, drifting field; the chunks go through
    // them one interval at a time, ft_advect below takes them all at once.
    const NodeField2 field(axis(20, 0.0, 0.2, false), axis(25, 0.0, 0.2, true),
                           {0.0, 0.5, 1.25, 2.0, 3.0},
                           [](double t, double y, double x, double &u, double &v) {
                               u = -(y - 2.0) * (1 + 0.2 * t) + 0.1;
                               v = (x - 2.5) * (1 - 0.1 * t);
                           });
    const ft_node_field &f = field.f;
    const Grid grid({axis(40, 0.5, 0.07, false), axis(60, 0.5, 0.06, true)});
    for (const double T : {2.4, -1.9}) {
        SCOPED_TRACE(T);
        // Both runs begin and end inside snapshot intervals: 0.3 to 2.7 forward through all four,
        // 2.9 to 1.0 backward through three. So whole and partial intervals are covered in each
        // direction.
        const double t0 = T > 0 ? 0.3 : 2.9;
        std::vector<double> expected;
        for (uint64_t s = 0; s < grid.seeds(); ++s) {
            double X[2];
            grid.node(s, X);
            expected.insert(expected.end(), X, X + 2);
        }
        const uint64_t n = grid.seeds();
        std::vector<double> start(n, t0);
        std::vector<uint8_t> expected_reasons(n);
        // dt stays positive for the backward run as well. The direction follows from t1 lying
        // before t0.
        ft_advect_params p = rk4(t0 + T, 0.1);
        // An adaptive method makes this stricter than RK4 would: a step size that was reset at an
        // interval border would lead to other steps and other bits.
        p.method = FT_RK45;
        p.rtol = 1e-6;
        p.atol = 1e-9;
        ASSERT_EQ(ft_advect(&f, &p, expected.data(), start.data(), expected_reasons.data(), n,
                            nullptr, nullptr, nullptr),
                  GK_OK);
        for (int threads : {1, 4}) {
            std::vector<double> positions(2 * n);
            std::vector<uint8_t> reasons(n);
            gk_options o = gk_options_default();
            o.threads = threads;
            ASSERT_EQ(ft_flow_map(&f, &p, &grid.g, 0.0, t0, positions.data(), reasons.data(), &o),
                      GK_OK);
            for (uint64_t i = 0; i < 2 * n; ++i)
                ASSERT_EQ(bits(positions[i]), bits(expected[i])) << threads << " " << i;
            ASSERT_EQ(reasons, expected_reasons);
        }
        // Ensures that enough of the 2400 particles cross the intervals to the end instead of
        // leaving the field early.
        EXPECT_GT(std::count(expected_reasons.begin(), expected_reasons.end(), FT_REACHED_END), 100);
    }
}

TEST(FlowMap, RefusedArgumentsWriteNothing)
{
    const SteadyField field(axis(5, 0.0, 1.0, false), axis(6, 0.0, 1.0, false),
                            [](double, double, double &u, double &v) { u = v = 1.0; });
    const Grid grid({axis(3, 0.5, 1.0, false), axis(3, 0.5, 1.0, false)});
    // A valid grid in itself. It is refused because its three axes do not fit the 2-D field.
    const Grid grid3({axis(2, 0.5, 1.0, false), axis(3, 0.5, 1.0, false),
                      axis(3, 0.5, 1.0, false)});
    std::vector<double> dup = grid.coords[1];
    dup[1] = dup[0];
    struct Case {
        const char *name;
        std::function<void(ft_node_field &, ft_advect_params &, ft_seed_grid &, double &,
                           double &)>
            change;
    };
    const Case cases[] = {
        {"grid of another ndim",
         [&](ft_node_field &, ft_advect_params &, ft_seed_grid &g, double &, double &) {
             g = grid3.g;
         }},
        {"coordinates missing",
         [](ft_node_field &, ft_advect_params &, ft_seed_grid &g, double &, double &) {
             // Unlike ft_ftle with a delta, the flow map cannot do without coordinates, since they
             // place the particles.
             g.coords[0] = nullptr;
         }},
        {"coordinates repeated",
         [&](ft_node_field &, ft_advect_params &, ft_seed_grid &g, double &, double &) {
             g.coords[1] = dup.data();
         }},
        {"delta negative",
         [](ft_node_field &, ft_advect_params &, ft_seed_grid &, double &d, double &) { d = -1; }},
        {"t0 NaN",
         [](ft_node_field &, ft_advect_params &, ft_seed_grid &, double &, double &t) {
             t = std::nan("");
         }},
        {"method unknown",
         [](ft_node_field &, ft_advect_params &p, ft_seed_grid &, double &, double &) {
             p.method = 77;
         }},
        {"dt zero",
         [](ft_node_field &, ft_advect_params &p, ft_seed_grid &, double &, double &) { p.dt = 0; }},
        {"u missing",
         [](ft_node_field &f, ft_advect_params &, ft_seed_grid &, double &, double &) {
             f.u = nullptr;
         }},
        {"field ndim",
         [](ft_node_field &f, ft_advect_params &, ft_seed_grid &, double &, double &) {
             f.ndim = 4;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Field, parameters and grid are built anew for each case, so exactly one change separates
        // each call from a valid one.
        ft_node_field f = field.f;
        ft_advect_params p = rk4(1.0, 0.1);
        ft_seed_grid g = grid.g;
        double delta = 0.0, t0 = 0.0;
        c.change(f, p, g, delta, t0);
        // More than the 18 positions and 9 reasons of the 3 x 3 grid, so writes past the end of
        // the result would show as well.
        std::vector<double> positions(100, -7.0);
        std::vector<uint8_t> reasons(100, 99);
        EXPECT_EQ(ft_flow_map(&f, &p, &g, delta, t0, positions.data(), reasons.data(), nullptr),
                  GK_ERR_ARGUMENT);
        for (double x : positions) ASSERT_EQ(x, -7.0);
        for (uint8_t r : reasons) ASSERT_EQ(r, 99);
    }
    // A cancel flag set before the call: nothing written either.
    const int32_t flag = 1;
    // The arguments are valid this time, so the flag is what stops the call, and the status must
    // be GK_CANCELLED rather than an argument error.
    gk_options o = gk_options_default();
    o.cancel = &flag;
    const ft_advect_params p = rk4(1.0, 0.1);
    std::vector<double> positions(18, -7.0);
    std::vector<uint8_t> reasons(9, 99);
    EXPECT_EQ(ft_flow_map(&field.f, &p, &grid.g, 0.0, 0.0, positions.data(), reasons.data(), &o),
              GK_CANCELLED);
    for (double x : positions) ASSERT_EQ(x, -7.0);
}
