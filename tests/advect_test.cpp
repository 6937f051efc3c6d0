// ft_advect and ft_node_velocity: linear fields reproduced and integrated
// as exactly as rounding allows, the integrators' and the interpolation's
// orders measured, the same bits for every vector path, thread count,
// window, budget and storage layout, every stop reason, and arguments that
// are refused with nothing written.

#include "flowtrace.h"
#include "flowtrace_ftle.h"
#include "advect_particles.h"
#include "node_field_builder.h"
#include "reference.h"
#include "stack_paint.h"
#include "test_rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_support::advect;
using test_support::available_paths;
using test_support::AxisSpec;
using test_support::coordinate_axis;
using test_support::NodeFieldData;
using test_support::Particles;
using test_support::transcribed;
using test_support::Rng;
using test_support::same_bits;
using test_support::uniform_axis;

// Serves both as a bad input and as a marker: in the stop-reason table a NaN end value means that
// the end is not compared, since NaN would never compare equal anyway.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.14159265358979323846;

// Builds particles ready for a first call: marked FT_RUNNING so that the call advances them, with
// no steps counted and h at 0. A particle that carries a final reason would be skipped.
Particles particles(const std::vector<double> &pos, const std::vector<double> &t)
{
    Particles r;
    r.pos = pos;
    r.t = t;
    r.reasons.assign(t.size(), FT_RUNNING);
    r.steps.assign(t.size(), 0);
    r.h.assign(t.size(), 0);
    return r;
}

gk_options options_of(int32_t threads = 1, int32_t path = GK_PATH_AUTO)
{
    gk_options o = gk_options_default();
    o.threads = threads;
    o.vector_path = path;
    return o;
}

// One call with a state on the tests' default options.
gk_status advect(const ft_node_field &f, const ft_advect_params &p, Particles &r)
{
    return test_support::advect(f, p, r, options_of());
}

ft_advect_params params_of(int32_t method, double t1, double dt)
{
    // The braces zero the fields not set below, among them max_steps, dt_min, dt_max and reserved.
    // A zero max_steps sets no limit, and a zero dt_max is accepted for RK45 although a positive
    // one below dt is refused.
    ft_advect_params p{};
    p.method = method;
    p.t1 = t1;
    p.dt = dt;
    // tol is the tolerance Heun needs, while rtol and atol are RK45's. All are given usable values
    // so that one helper can serve the four methods.
    p.tol = 1e-3;
    p.rtol = 1e-7;
    p.atol = 1e-9;
    return p;
}

// The integrators that ft_advect accepts. FT_HEUN_RASTERIZE is not one of them: the bad-argument
// test expects it to be refused. Some tests add the method's value to a seed, so each method there
// gets a scene of its own.
const int32_t methods[] = {FT_EULER, FT_RK4, FT_HEUN, FT_RK45};

// ---------------------------------------------------------------------------
// Linear fields and the integrators' orders
// ---------------------------------------------------------------------------

// u = A x + b + c t (position order) is reproduced by (tri)linear and
// linear-in-time interpolation, on uniform, uneven, descending axes and
// float64 storage, up to the rounding of a few operations.
TEST(NodeVelocity, ReproducesLinearFields)
{
    // No entry is zero and no two are equal, so a mix-up of axes or components changes the
    // expected velocity instead of cancelling out.
    const double A[3][3] = {{0.3, -1.1, 0.7}, {0.9, 0.2, -0.4}, {-0.6, 0.5, 0.1}};
    const double b[3] = {0.25, -0.5, 1.5}, c[3] = {0.1, -0.2, 0.3};
    auto linear = [&](int ndim) {
        // ndim is captured by value because the returned lambda outlives the call that holds the
        // parameter. A, b and c may be captured by reference, as they live until the end of the
        // test.
        return [&, ndim](double t, const double *p) {
            std::array<double, 3> v{};
            for (int i = 0; i < ndim; ++i) {
                v[i] = b[i] + c[i] * t;
                for (int j = 0; j < ndim; ++j) v[i] += A[i][j] * p[j];
            }
            return v;
        };
    };
    // Two evenly spaced axes and two uneven ones, one of each pair descending. The first runs from
    // -1 up to -1 + 8 * 0.25 = 1, and the second from 2 down to 2 - 6 * 0.5 = -1.
    const std::vector<AxisSpec> axis_kinds = {
        uniform_axis(9, -1, 0.25), uniform_axis(7, 2, -0.5),
        coordinate_axis({-1, -0.7, -0.1, 0.05, 0.6, 1.0}),
        coordinate_axis({1.5, 1.2, 0.4, -0.3, -1.0})};
    Rng rng(7);
    for (int ndim : {2, 3})
        for (bool steady : {true, false})
            for (size_t kind = 0; kind < axis_kinds.size(); ++kind) {
                NodeFieldData d;
                d.ndim = ndim;
                // Turning the list by kind puts every kind of axis in every position and mixes
                // kinds within one field: in 3-D, kind 3 gives the axes 3, 0 and 1.
                for (int k = 0; k < ndim; ++k) d.axes.push_back(axis_kinds[(kind + k) % axis_kinds.size()]);
                // The intervals are uneven (0.5, 1.5 and 0.25), so a weight in time computed from
                // an average interval would show.
                if (!steady) d.times = {0, 0.5, 2, 2.25};
                d.sample(linear(ndim));
                const ft_node_field f = d.field();
                const int n = 200;
                std::vector<double> pos(n * ndim), t(n), v(n * ndim);
                for (int s = 0; s < n; ++s) {
                    for (int k = 0; k < ndim; ++k) {
                        const AxisSpec &a = d.axes[k];
                        // A descending axis has its greatest coordinate at node 0, so the two ends
                        // are sorted before a random position is drawn between them.
                        const double lo = std::fmin(a.node(0), a.node(a.n - 1));
                        const double hi = std::fmax(a.node(0), a.node(a.n - 1));
                        // Point 0 sits exactly on the last node of each axis. The domain includes
                        // that end, so the sampler has to use the last cell there rather than look
                        // for one beyond it.
                        pos[s * ndim + k] = s == 0 ? a.node(a.n - 1) : rng.uniform(lo, hi);
                    }
                    // Point 1 does the same in time and is put exactly on the last snapshot, 2.25.
                    // For a steady field the time plays no part, and the expected value below is
                    // computed at 0.
                    t[s] = steady ? 0 : (s == 1 ? 2.25 : rng.uniform(0, 2.25));
                }
                ASSERT_EQ(ft_node_velocity(&f, pos.data(), t.data(), n, v.data(), nullptr), GK_OK);
                const std::vector<double> p0 = pos;
                for (int s = 0; s < n; ++s) {
                    const std::array<double, 3> want = linear(ndim)(steady ? 0 : t[s], &pos[s * ndim]);
                    for (int k = 0; k < ndim; ++k)
                        ASSERT_NEAR(v[s * ndim + k], want[k], 1e-13)
                            << "ndim " << ndim << " kind " << kind << " point " << s;
                }
            }
}

// x' = A x + c t with A strictly upper triangular: the solution is a
// polynomial of degree 4 in t, which RK4 integrates exactly, so the result
// is the closed form up to rounding, through the snapshots of an unsteady
// 3-D field (forward and backward).
TEST(Advect, Rk4IntegratesANilpotentLinearFlowExactly)
{
    const double a = 0.8, bb = -0.5, cc = 0.3, f0 = 0.2, f1 = -0.1, f2 = 0.4;
    // In position order (z, y, x), x' depends on t alone, y' on x and t, and z' on y, x and t. The
    // closed form can therefore be built from the last component back to the first, each one
    // integrating those already known.
    auto velocity = [&](double t, const double *p) {
        return std::array<double, 3>{a * p[1] + bb * p[2] + f0 * t, cc * p[2] + f1 * t, f2 * t};
    };
    // The closed form from (z0, y0, x0) at 0.
    auto exact = [&](double t, const double *p0) {
        // The t^4 term of z comes from integrating f2 * t four times along the chain x, y, z:
        // t^2/2 in x, t^3/6 in y and t^4/24 in z. A change of any coefficient's place in velocity
        // has to be carried through this chain.
        const double x = p0[2] + f2 * t * t / 2;
        const double y = p0[1] + cc * (p0[2] * t + f2 * t * t * t / 6) + f1 * t * t / 2;
        const double z = p0[0] + a * (p0[1] * t + cc * (p0[2] * t * t / 2 + f2 * t * t * t * t / 24) +
                                      f1 * t * t * t / 6) +
                         bb * (p0[2] * t + f2 * t * t * t / 6) + f0 * t * t / 2;
        return std::array<double, 3>{z, y, x};
    };
    NodeFieldData d;
    d.ndim = 3;
    d.axes = {uniform_axis(11, -10, 2), uniform_axis(9, -8, 2), uniform_axis(13, -6, 1)};
    // The snapshots are unevenly spaced, but the field is linear in t, so interpolating between
    // them adds no error and the comparison can stay at the level of rounding.
    d.times = {0, 0.3, 0.7, 1.0, 1.6, 2.0};
    d.sample(velocity);
    const ft_node_field f = d.field();
    const double start[3] = {0.5, -0.25, 0.75};
    ft_advect_params p = params_of(FT_RK4, 2.0, 0.05);
    Particles r = particles({start[0], start[1], start[2]}, {0});
    ASSERT_EQ(advect(f, p, r), GK_OK);
    EXPECT_EQ(r.reasons[0], FT_REACHED_END);
    // An exact comparison: the last step has to set the time to t1 itself. Adding up forty steps
    // of 0.05 in floating point would not be sure to give 2.0.
    EXPECT_EQ(r.t[0], 2.0);
    const std::array<double, 3> want = exact(2.0, start);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.pos[k], want[k], 1e-13) << k;
    // And back to the start.
    p.t1 = 0;
    // The first leg left the final reason FT_REACHED_END, with which the particle would be
    // skipped. h is cleared as well, so that the way back does not start from a step size of the
    // way out. dt stays positive, since the direction follows from t1 lying before t.
    r.reasons[0] = FT_RUNNING;
    r.h[0] = 0;
    ASSERT_EQ(advect(f, p, r), GK_OK);
    EXPECT_EQ(r.t[0], 0.0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.pos[k], start[k], 1e-13) << k;
}

// A rigid rotation u = -w y, v = w x: RK4 and RK45 keep the radius over a
// revolution, and every method converges to exp(A t) x0 at its order as dt
// halves (Euler 1, Heun 2, RK4 4), measured.
TEST(Advect, RotationKeepsRadiusAndMethodsConvergeAtTheirOrder)
{
    const double w = 1.0;
    NodeFieldData d;
    // The velocity is linear in position, so interpolation on this grid is exact up to rounding
    // and the errors measured below are those of the integrators. The domain [-2, 2] leaves room
    // for Euler, whose path spirals outwards.
    d.axes = {uniform_axis(41, -2, 0.1), uniform_axis(41, -2, 0.1)};
    d.sample([&](double, const double *p) { return std::array<double, 3>{w * p[1], -w * p[0], 0}; });
    const ft_node_field f = d.field();
    const double T = 2 * pi / w;
    // (y, x) = (0, 1) turns to (sin T, cos T) = (0, 1) after a revolution.
    for (int32_t m : {FT_RK4, FT_RK45}) {
        // Two particles in (y, x) order: (0, 1) on radius 1 and (0.5, 0) on radius 0.5, so that
        // the expected radius differs between them.
        Particles r = particles({0, 1, 0.5, 0}, {0, 0});
        ASSERT_EQ(advect(f, params_of(m, T, 0.01), r), GK_OK);
        for (int s = 0; s < 2; ++s) {
            const double radius = std::hypot(r.pos[2 * s], r.pos[2 * s + 1]);
            EXPECT_NEAR(radius, s == 0 ? 1 : 0.5, 1e-7) << "method " << m;
            EXPECT_EQ(r.reasons[s], FT_REACHED_END);
        }
    }
    struct Order { int32_t method; double expected; };
    for (Order o : {Order{FT_EULER, 1}, Order{FT_HEUN, 2}, Order{FT_RK4, 4}}) {
        double errors[3];
        for (int level = 0; level < 3; ++level) {
            // The three levels use steps of 0.02, 0.01 and 0.005. All divide the time of 1 into
            // whole steps (50, 100 and 200), so no shortened last step upsets the ratio of the
            // errors.
            const double dt = 0.02 / (1 << level);
            ft_advect_params p = params_of(o.method, 1.0, dt);
            p.tol = 1e9;  // Heun: every attempt accepted, so the step stays dt
            Particles r = particles({0, 1}, {0});
            EXPECT_EQ(advect(f, p, r), GK_OK);
            errors[level] = std::hypot(r.pos[0] - std::sin(1.0), r.pos[1] - std::cos(1.0));
        }
        // Halving dt divides the error by 2^order, so the logarithm of the ratio is the order: a
        // ratio of 16 gives 4 for RK4. The two finest levels are used, where the leading error
        // term dominates most.
        const double order = std::log2(errors[1] / errors[2]);
        std::printf("method %d: errors %.3g %.3g %.3g, measured order %.2f\n", o.method, errors[0],
                    errors[1], errors[2], order);
        EXPECT_NEAR(order, o.expected, 0.15) << "method " << o.method;
    }
}

// A smooth nonlinear field sampled on finer and finer grids: the error of
// the advected point against the analytic field's (tiny RK4 steps) falls
// as the square of the spacing, in space, and of the snapshot interval, in
// time (measured).
TEST(Advect, SampledFieldsConvergeAtTheInterpolationOrder)
{
    auto gyre = [](double t, const double *p) {
        const double y = p[0], x = p[1];
        // t enters inside a sine and a cosine, so the field is not linear in time and the snapshot
        // interval has an error to show. The factor sin(pi * y) makes the y velocity vanish at y =
        // 0 and y = 1, so the path does not cross those walls.
        const double s = 1 + 0.25 * std::sin(t);
        return std::array<double, 3>{pi * std::cos(pi * s * x) * std::sin(pi * y) * 0.5,
                                     -pi * std::sin(pi * s * x) * std::cos(pi * y) * 0.5, 0};
    };
    // The analytic field's answer, by RK4 with a step far below the grid's.
    auto analytic = [&](double y, double x, double T) {
        const int steps = 20000;
        // For T = 1 the step is 5e-5, against 1e-3 in the calls under test, so the error of this
        // answer does not limit the orders measured from it.
        const double h = T / steps;
        double t = 0;
        for (int i = 0; i < steps; ++i) {
            double p[2] = {y, x};
            auto k1 = gyre(t, p);
            double p2[2] = {y + k1[0] * h / 2, x + k1[1] * h / 2};
            auto k2 = gyre(t + h / 2, p2);
            double p3[2] = {y + k2[0] * h / 2, x + k2[1] * h / 2};
            auto k3 = gyre(t + h / 2, p3);
            double p4[2] = {y + k3[0] * h, x + k3[1] * h};
            auto k4 = gyre(t + h, p4);
            y += (k1[0] + 2 * k2[0] + 2 * k3[0] + k4[0]) * h / 6;
            x += (k1[1] + 2 * k2[1] + 2 * k3[1] + k4[1]) * h / 6;
            t += h;
        }
        return std::array<double, 2>{y, x};
    };
    const double T = 1.0;
    const std::array<double, 2> want = analytic(0.3, 0.6, T);
    // Distance between the advected point and the analytic one for a grid of the given number of
    // cells per unit length and of snapshot intervals over T. The two callers below vary one
    // argument and hold the other fine.
    auto error_of = [&](uint64_t cells, uint64_t intervals) {
        NodeFieldData d;
        // The x axis has twice the cells at the same spacing, so the domain is [0, 1] in y and [0,
        // 2] in x and one number describes the spacing of both.
        d.axes = {uniform_axis(cells + 1, 0, 1.0 / cells), uniform_axis(2 * cells + 1, 0, 1.0 / cells)};
        // There is one snapshot more than there are intervals, and the last lies at T, so the
        // particle reaches t1 without leaving the time range.
        for (uint64_t k = 0; k <= intervals; ++k) d.times.push_back(T * k / intervals);
        d.sample(gyre);
        Particles r = particles({0.3, 0.6}, {0});
        EXPECT_EQ(advect(d.field(), params_of(FT_RK4, T, 1e-3), r), GK_OK);
        return std::hypot(r.pos[0] - want[0], r.pos[1] - want[1]);
    };
    // With 256 intervals the error in time stays far below the error in space being measured, and
    // the next line turns this round with 256 cells. Were the fixed one too coarse, its constant
    // error would flatten the ratios and pull the order below 2.
    const double space[3] = {error_of(16, 256), error_of(32, 256), error_of(64, 256)};
    const double time[3] = {error_of(256, 2), error_of(256, 4), error_of(256, 8)};
    const double space_order = std::log2(space[1] / space[2]);
    const double time_order = std::log2(time[1] / time[2]);
    std::printf("space errors %.3g %.3g %.3g (order %.2f); time errors %.3g %.3g %.3g (order %.2f)\n",
                space[0], space[1], space[2], space_order, time[0], time[1], time[2], time_order);
    EXPECT_NEAR(space_order, 2, 0.3);
    EXPECT_NEAR(time_order, 2, 0.3);
}

// ---------------------------------------------------------------------------
// The same bits everywhere
// ---------------------------------------------------------------------------

// A random smooth field of each kind the engine distinguishes, with
// particles inside, on the edges, outside and at NaN.
struct Scene {
    // start is kept unchanged: the tests copy it for every run because a call writes its results
    // over its input. The caller copies t1 into its parameters, as scene_params does not know it.
    NodeFieldData data;
    Particles start;
    double t1;
};

Scene random_scene(uint64_t seed, int ndim, bool steady, bool coords, bool float32,
                   uint64_t n_particles)
{
    // The whole scene comes from this one generator in a fixed order of draws. An added or moved
    // draw changes everything after it, and with it the scene that a given seed stands for.
    Rng rng(seed);
    Scene sc;
    NodeFieldData &d = sc.data;
    d.ndim = ndim;
    d.float32 = float32;
    const uint64_t n_nodes[3] = {ndim == 3 ? 9u : 17u, 13, 21};
    for (int k = 0; k < ndim; ++k) {
        // Takes the last ndim entries of the table: 13 and 21 nodes in 2-D, and 9, 13 and 21 in
        // 3-D. Different counts per axis let a mix-up of extents show.
        const uint64_t n = n_nodes[3 - ndim + k];
        // Axis 1 stays uniform even when coordinates are asked for, so such a scene mixes both
        // kinds. In 2-D that leaves axis 0 with ascending coordinates; in 3-D axis 0 ascends and
        // axis 2 is reversed to descend.
        if (coords && k != 1) {
            std::vector<double> c(n);
            double at = -1;
            // Each node is the one before plus at least 0.05, which keeps the axis strictly
            // increasing, as coordinates are required to be monotone.
            for (uint64_t i = 0; i < n; ++i) c[i] = at += rng.uniform(0.05, 0.3);
            if (k == ndim - 1) std::reverse(c.begin(), c.end());
            d.axes.push_back(coordinate_axis(c));
        } else {
            // Axis 0 gets a negative spacing, so uniform scenes cover a descending axis too.
            d.axes.push_back(uniform_axis(n, rng.uniform(-1, 0), k == 0 ? -0.15 : 0.1));
        }
    }
    // Snapshots start at 0 and lie at most 0.5 apart while below 3, so there are at least six: 0,
    // 0.5, 1, 1.5, 2 and 2.5 in the sparsest case. The window test relies on this, since its
    // largest window holds five.
    if (!steady)
        for (double t = 0; t < 3; t += rng.uniform(0.2, 0.5)) d.times.push_back(t);
    double phase[3][3];
    for (auto &row : phase)
        for (double &x : row) x = rng.uniform(0, 6);
    d.sample([&](double t, const double *p) {
        std::array<double, 3> v{};
        for (int i = 0; i < ndim; ++i) {
            double s = 0.4 * std::sin(phase[i][2] + 0.7 * t);
            for (int j = 0; j < ndim; ++j) s += std::sin(phase[i][j] + 2.3 * p[j] * (i + j + 1) / 3);
            v[i] = s;
        }
        return v;
    });
    std::vector<double> pos, t;
    for (uint64_t s = 0; s < n_particles; ++s) {
        for (int k = 0; k < ndim; ++k) {
            const AxisSpec &a = d.axes[k];
            const double lo = std::fmin(a.node(0), a.node(a.n - 1));
            const double hi = std::fmax(a.node(0), a.node(a.n - 1));
            // The ordinary position is drawn first and then replaced, with a chance of 3 in 100
            // per coordinate, by an end of the axis, a point beyond it or NaN. In 3-D about 9 in
            // 100 particles get at least one such coordinate, which leaves most of them to be
            // advected.
            double x = rng.uniform(lo, hi);
            if (rng.chance(0.03)) x = rng.pick({lo, hi, lo - 0.1, nan_value});
            pos.push_back(x);
        }
        const double t_lo = steady ? -1 : d.times.front(), t_hi = steady ? 1 : d.times.back();
        // Most particles share the middle of the time range and the others are spread over it, so
        // one call holds particles that stand in different snapshot intervals.
        t.push_back(rng.chance(0.7) ? (t_lo + t_hi) / 2 : rng.uniform(t_lo, t_hi));
    }
    sc.start = particles(pos, t);
    // For unsteady scenes the seed's parity sets the direction. An odd seed aims one unit past the
    // last snapshot, so the run goes forward and cannot reach t1; an even seed runs back to the
    // first snapshot.
    sc.t1 = steady ? 2.5 : (seed % 2 ? d.times.back() + 1 : d.times.front());
    return sc;
}

// Parameters for the random scenes. t1 is a placeholder that the caller replaces with the scene's.
// The limit of 400 steps bounds the work, and the trajectory test sizes its buffers by it.
ft_advect_params scene_params(int32_t method)
{
    ft_advect_params p = params_of(method, 0, 0.07);
    p.tol = 0.05;
    p.rtol = 1e-5;
    p.atol = 1e-6;
    p.dt_min = 1e-6;
    p.max_steps = 400;
    return p;
}

// Every vector path and thread count gives the bits of the literal
// transcription of flowtrace_fields.h.
TEST(Advect, VectorPathsAndThreadsGiveTheTranscriptionsBits)
{
    const std::vector<int32_t> paths = available_paths();
    uint64_t seed = 1;
    for (int ndim : {2, 3})
        for (bool steady : {true, false})
            for (bool coords : {false, true})
                for (int32_t m : methods) {
                    Scene sc = random_scene(seed++, ndim, steady, coords, seed % 3 == 0, 150);
                    ft_advect_params p = scene_params(m);
                    p.t1 = sc.t1;
                    const ft_node_field f = sc.data.field();
                    // The transcription of the header's arithmetic first.
                    const Particles want = transcribed(f, p, sc.start);
                    int stopped_inside = 0;
                    for (uint8_t r : want.reasons) stopped_inside += r != FT_OUTSIDE;
                    EXPECT_GT(stopped_inside, 100);
                    for (int32_t path : paths)
                        for (int32_t threads : {1, 3, -1}) {
                            Particles r = sc.start;
                            ASSERT_EQ(advect(f, p, r, options_of(threads, path)), GK_OK);
                            EXPECT_TRUE(r == want) << "ndim " << ndim << " steady " << steady
                                                   << " coords " << coords << " method " << m
                                                   << " path " << path << " threads " << threads;
                        }
                }
}

// Each lane finds its cell on a coordinate axis from the cell it located
// last: long axes whose cells range from a thousandth to half a unit, both
// directions, with steps that cross one cell or hundreds, give the
// transcription's bits (which bisects every time).
TEST(Advect, CoordinateCellsAreFoundFromAnyCellAWayOff)
{
    uint64_t seed = 0xc0de;
    for (bool descending : {false, true})
        for (double dt : {0.002, 0.05, 0.6}) {
            Rng rng(seed++);
            NodeFieldData d;
            std::vector<double> axes[2];
            for (std::vector<double> &c : axes) {
                double at = 0;
                for (int i = 0; i < 300; ++i) c.push_back(at += std::exp(rng.uniform(-7, -0.7)));
                if (descending) std::reverse(c.begin(), c.end());
                d.axes.push_back(coordinate_axis(c));
            }
            const double span0 = std::fabs(axes[0].front() - axes[0].back());
            const double span1 = std::fabs(axes[1].front() - axes[1].back());
            d.sample([&](double, const double *q) {
                return std::array<double, 3>{0.05 * std::sin(3 * q[1] / span1) * span0,
                                             0.05 * std::cos(2 * q[0] / span0) * span1, 0};
            });
            std::vector<double> pos, t;
            for (int s = 0; s < 200; ++s) {
                pos.push_back(std::fmin(axes[0].front(), axes[0].back()) + rng.uniform(0, span0));
                pos.push_back(std::fmin(axes[1].front(), axes[1].back()) + rng.uniform(0, span1));
                t.push_back(0);
            }
            const ft_node_field f = d.field();
            for (int32_t m : methods) {
                ft_advect_params p = scene_params(m);
                p.t1 = 20;
                p.dt = dt;
                Particles want = particles(pos, t);
                reference::advect(&f, &p, want.pos.data(), want.t.data(), want.reasons.data(),
                                  want.n(), want.steps.data(), want.h.data());
                uint64_t steps = 0;
                for (uint64_t k : want.steps) steps += k;
                EXPECT_GT(steps, 500u) << "dt " << dt << " method " << m;
                for (int32_t path : available_paths()) {
                    Particles r = particles(pos, t);
                    ASSERT_EQ(advect(f, p, r, options_of(1, path)), GK_OK);
                    EXPECT_TRUE(r == want) << "descending " << descending << " dt " << dt
                                           << " method " << m << " path " << path;
                }
            }
        }
}

// The window protocol: snapshots handed over a few at a time, as the
// calls ask for them, give the bits of the whole series in memory.
TEST(Advect, WindowsGiveTheBitsOfTheWholeSeries)
{
    uint64_t seed = 100;
    for (int ndim : {2, 3})
        for (int32_t m : methods)
            for (bool forward : {true, false}) {
                // Doubling the seed and adding 1 for forward sets the parity by which random_scene
                // picks the direction: 100 gives 201, forward, and 101 gives 202, backward. The
                // assertion below checks that this link still holds.
                Scene sc = random_scene(seed++ * 2 + (forward ? 1 : 0), ndim, false, ndim == 2, false, 80);
                ft_advect_params p = scene_params(m);
                p.t1 = sc.t1;
                ASSERT_EQ(p.t1 > sc.data.times.back(), forward);
                Particles want = sc.start;
                ASSERT_EQ(advect(sc.data.field(), p, want), GK_OK);
                const uint64_t n_times = sc.data.times.size();
                for (uint64_t size : {uint64_t{2}, uint64_t{3}, uint64_t{5}}) {
                    Particles r = sc.start;
                    // The first window: where the particles start.
                    uint64_t first = forward ? (n_times - 1) / 2 - 1 : (n_times - 1) / 2 - size + 2;
                    int calls = 0;
                    for (;;) {
                        // Moves a window that would run past the end of the series back inside it.
                        // The subtraction is unsigned and needs at least as many snapshots as the
                        // window holds; random_scene makes six or more and the largest window is
                        // five.
                        first = std::min(first, n_times - size);
                        ft_advect_state st;
                        ASSERT_EQ(advect(sc.data.field(first, size), p, r, options_of(2), 0, &st), GK_OK);
                        ++calls;
                        // waiting is the number of particles stopped for want of a snapshot. Once
                        // it is zero, the others have come to a final stop, because no budget or
                        // trajectory buffer is in use here to pause them.
                        if (st.waiting == 0) break;
                        // Turns a protocol that makes no progress, such as asking for the same
                        // window again and again, into a failure instead of an endless loop.
                        ASSERT_LT(calls, 200);
                        // Forward, the next window begins at the first snapshot needed; backward,
                        // it ends at the last one needed, so that the rest of it lies ahead of the
                        // particles either way. With a size of 3, need_last 4 gives the window 2
                        // to 4, while need_last 1 gives 0, the test coming first to keep the
                        // unsigned subtraction from wrapping.
                        first = forward ? st.need_first : (st.need_last + 1 < size ? 0 : st.need_last + 1 - size);
                    }
                    // A single call would mean that the first window was enough and that no
                    // particle had been handed from one window to the next.
                    EXPECT_GT(calls, 1);
                    EXPECT_TRUE(r == want) << "ndim " << ndim << " method " << m << " forward "
                                           << forward << " window " << size;
                }
            }
}

// A swirl in the unit square on 1600 x 1500 float32 nodes, larger than a
// core's caches; an unsteady one alternates between two arrays (19 MB
// each), so that its 13 snapshots hold 38 MB and not 250.
struct LargeSwirl {
    static constexpr uint64_t ny = 1600, nx = 1500;
    std::vector<float> values[2][2];  // [snapshot parity][component: v, u]
    std::vector<const void *> comp[2];
    std::vector<double> times;

    LargeSwirl()
    {
        for (int k = 0; k < 2; ++k)
            for (int c = 0; c < 2; ++c) {
                values[k][c].resize(ny * nx);
                for (uint64_t j = 0; j < ny; ++j)
                    for (uint64_t i = 0; i < nx; ++i) {
                        const double y = static_cast<double>(j) / (ny - 1), x = static_cast<double>(i) / (nx - 1);
                        const double swirl = c == 0 ? -std::cos(pi * x) * std::sin(pi * y) : std::sin(pi * x) * std::cos(pi * y);
                        // The walls hold every particle in: the swirl and the
                        // change between snapshots flow along them.
                        const double change = std::sin(pi * x) * std::sin(pi * y) * std::sin(7 * x + 5 * y);
                        values[k][c][j * nx + i] = static_cast<float>(0.3 * swirl + 0.1 * (k == 0 ? 1 : -1) * change);
                    }
            }
    }

    // n_times snapshots (0: the steady first one).
    ft_node_field field(uint64_t n_times)
    {
        times.clear();
        for (int c = 0; c < 2; ++c) comp[c].clear();
        for (uint64_t s = 0; s < std::max<uint64_t>(n_times, 1); ++s) {
            for (int c = 0; c < 2; ++c) comp[c].push_back(values[s % 2][c].data());
            times.push_back(static_cast<double>(s));
        }
        ft_node_field f{};
        f.ndim = 2;
        f.dtype = FT_FLOAT32;
        f.axes[0] = ft_axis{ny, 0, 1.0 / (ny - 1), nullptr};
        f.axes[1] = ft_axis{nx, 0, 1.0 / (nx - 1), nullptr};
        f.strides[0] = static_cast<int64_t>(nx);
        f.strides[1] = 1;
        f.v = comp[0].data();
        f.u = comp[1].data();
        f.n_times = n_times;
        f.times = n_times == 0 ? nullptr : times.data();
        f.window_first = 0;
        f.window_count = n_times == 0 ? 1 : n_times;
        return f;
    }
};

// Few particles over a field larger than the caches go in tile order, in
// long passes, each stale cell fetched ahead: the order changes, the bits
// do not.
TEST(Advect, ParticlesSpreadThinOverALargeFieldGiveTheTranscriptionsBits)
{
    LargeSwirl swirl;
    const ft_node_field f = swirl.field(13);

    Rng rng(77);
    std::vector<double> pos, t;
    for (int s = 0; s < 3000; ++s) {
        pos.push_back(rng.uniform(0.02, 0.98));
        pos.push_back(rng.uniform(0.02, 0.98));
        t.push_back(rng.chance(0.8) ? 0.0 : rng.uniform(0, 11));
    }
    const Particles start = particles(pos, t);
    for (int32_t m : methods) {
        ft_advect_params p = params_of(m, 12, 0.05);
        p.tol = 1e-4;
        p.dt_min = 1e-6;
        const Particles want = transcribed(f, p, start);
        uint64_t steps = 0;
        for (uint64_t k : want.steps) steps += k;
        EXPECT_GT(steps, 3000u * 50u) << "method " << m;
        for (int32_t path : available_paths())
            for (int32_t threads : {1, 4, -1}) {
                Particles r = start;
                ASSERT_EQ(advect(f, p, r, options_of(threads, path)), GK_OK);
                EXPECT_TRUE(r == want) << "method " << m << " path " << path << " threads " << threads;
            }
    }
}

// A call in one pass over a field larger than the caches (no state, or one
// with trajectories) takes particles scattered in the caller's arrays in
// tile order too: each particle ends as it does alone, a particle that
// ended before lists nothing, and one outside keeps its position.
TEST(Advect, OnePassCallsInTileOrderGiveEachParticleItsOwnBits)
{
    LargeSwirl swirl;
    Rng rng(78);
    std::vector<double> pos, t;
    for (int s = 0; s < 600; ++s) {
        pos.push_back(rng.uniform(0.02, 0.98));
        pos.push_back(s % 50 == 7 ? 1.5 : rng.uniform(0.02, 0.98));  // a few outside
        t.push_back(rng.uniform(0, 2));
    }
    Particles start = particles(pos, t);
    for (uint64_t s = 0; s < start.n(); s += 9) start.reasons[s] = FT_LEFT_DOMAIN;  // ended before
    const uint64_t capacity = 40, unwritten = 777;
    for (uint64_t n_times : {uint64_t{0}, uint64_t{13}})
        for (int32_t m : {FT_RK4, FT_HEUN})
            for (bool state : {false, true}) {
                const ft_node_field f = swirl.field(n_times);
                ft_advect_params p = params_of(m, 12, 0.05);
                p.tol = 1e-4;
                p.dt_min = 1e-6;
                const uint64_t n = start.n();
                auto call = [&](Particles &r, uint64_t first, uint64_t count, ft_advect_paths *paths,
                                int32_t threads) {
                    gk_options o = options_of(threads);
                    ft_advect_state st{r.steps.data() + first, r.h.data() + first, 0, 0, 0, 0};
                    return ft_advect(&f, &p, r.pos.data() + 2 * first, r.t.data() + first,
                                     r.reasons.data() + first, count, state ? &st : nullptr, paths, &o);
                };
                std::vector<double> points(n * capacity * 2), times(n * capacity);
                std::vector<uint64_t> counts(n, unwritten);
                auto paths_from = [&](std::vector<double> &pt, std::vector<double> &tm,
                                      std::vector<uint64_t> &ct, uint64_t first) {
                    return ft_advect_paths{pt.data() + first * capacity * 2, tm.data() + first * capacity,
                                           capacity, ct.data() + first};
                };
                // Each particle alone: index order.
                Particles want = start;
                for (uint64_t s = 0; s < n; ++s) {
                    ft_advect_paths one = paths_from(points, times, counts, s);
                    ASSERT_EQ(call(want, s, 1, state ? &one : nullptr, 1), GK_OK);
                }
                for (int32_t threads : {1, 4}) {
                    Particles r = start;
                    std::vector<double> r_points(n * capacity * 2), r_times(n * capacity);
                    std::vector<uint64_t> r_counts(n, unwritten);
                    ft_advect_paths all = paths_from(r_points, r_times, r_counts, 0);
                    ASSERT_EQ(call(r, 0, n, state ? &all : nullptr, threads), GK_OK);
                    const std::string where = "snapshots " + std::to_string(n_times) + " method " +
                                              std::to_string(m) + " state " + std::to_string(state) +
                                              " threads " + std::to_string(threads);
                    EXPECT_TRUE(same_bits(r.pos, want.pos) && same_bits(r.t, want.t) &&
                                r.reasons == want.reasons) << where;
                    if (!state) continue;
                    EXPECT_TRUE(r.steps == want.steps && same_bits(r.h, want.h)) << where;
                    EXPECT_EQ(r_counts, counts) << where;
                    // The points each trajectory wrote.
                    auto written = [&](const std::vector<double> &pt, const std::vector<double> &tm) {
                        std::vector<double> out;
                        for (uint64_t s = 0; s < n; ++s)
                            for (uint64_t k = 0; k < counts[s] && k < capacity; ++k) {
                                out.push_back(tm[s * capacity + k]);
                                out.push_back(pt[(s * capacity + k) * 2]);
                                out.push_back(pt[(s * capacity + k) * 2 + 1]);
                            }
                        return out;
                    };
                    EXPECT_TRUE(same_bits(written(r_points, r_times), written(points, times))) << where;
                    for (uint64_t s = 0; s < n; s += 9) EXPECT_EQ(r_counts[s], 0u) << where;
                }
                for (uint64_t s = 0; s < n; ++s)
                    if (pos[2 * s + 1] == 1.5 && (!state || s % 9 != 0))
                        EXPECT_EQ(want.reasons[s], FT_OUTSIDE);
            }
}

// A budget of a few steps per call, joined, and trajectories cut into
// short buffers, joined, give the bits of one call.
TEST(Advect, BudgetsAndTrajectoryBuffersResumeExactly)
{
    for (int32_t m : methods) {
        Scene sc = random_scene(40 + m, 2, false, false, false, 60);
        ft_advect_params p = scene_params(m);
        p.t1 = sc.t1;
        const ft_node_field f = sc.data.field();
        // 512 points hold the start and the 400 steps that scene_params allows, so the
        // uninterrupted run is never paused by a full buffer. Particle s owns the points from s *
        // cap_whole on, two doubles each, and its times at the same index in an array of single
        // doubles.
        const uint64_t n = sc.start.n(), cap_whole = 512;
        Particles want = sc.start;
        std::vector<double> whole_points(n * cap_whole * 2), whole_times(n * cap_whole);
        std::vector<uint64_t> whole_counts(n);
        const ft_advect_paths whole{whole_points.data(), whole_times.data(), cap_whole, whole_counts.data()};
        ASSERT_EQ(advect(f, p, want, options_of(), 0, nullptr, &whole), GK_OK);
        for (uint64_t s = 0; s < n; ++s) {
            ASSERT_LT(whole_counts[s], cap_whole);
            // A particle that starts outside is not recorded at all, not even its start. The
            // others have at least their starting point, which is what the check for a count of 1
            // expects.
            if (want.reasons[s] == FT_OUTSIDE) {
                EXPECT_EQ(whole_counts[s], 0u);
                continue;
            }
            ASSERT_GE(whole_counts[s], 1u);
            // The last point is where the particle stands.
            const uint64_t last = s * cap_whole + whole_counts[s] - 1;
            EXPECT_EQ(whole_points[2 * last], want.pos[2 * s]);
            EXPECT_EQ(whole_points[2 * last + 1], want.pos[2 * s + 1]);
            EXPECT_EQ(whole_times[last], want.t[s]);
        }
        // Budget 3, capacity 2, repeated until nothing pauses.
        Particles r = sc.start;
        // There is less room than the budget of 3 allows steps, so a buffer can fill before the
        // budget is spent and the loop has to deal with both kinds of pause.
        const uint64_t cap = 2;
        std::vector<double> pts(n * cap * 2), tms(n * cap);
        std::vector<uint64_t> counts(n);
        std::vector<std::vector<double>> joined(n), joined_t(n);
        const ft_advect_paths part{pts.data(), tms.data(), cap, counts.data()};
        for (int call = 0;; ++call) {
            ASSERT_LT(call, 2000);
            ASSERT_EQ(advect(f, p, r, options_of(2), 3, nullptr, &part), GK_OK);
            bool paused = false;
            for (uint64_t s = 0; s < n; ++s) {
                // A call's points begin at the start of the particle's slot again, so they are
                // appended to what the earlier calls gave. This also checks the counts: a resumed
                // particle that repeated its last point, or a finished one whose old count was
                // left standing, would add points twice and fail the comparison below.
                for (uint64_t i = 0; i < counts[s]; ++i) {
                    joined[s].push_back(pts[2 * (s * cap + i)]);
                    joined[s].push_back(pts[2 * (s * cap + i) + 1]);
                    joined_t[s].push_back(tms[s * cap + i]);
                }
                // FT_RUNNING means that the budget ran out and FT_BUFFER_FULL that the points did
                // not fit. Both can be resumed by calling again with the same arrays, so the loop
                // ends once no particle has either.
                paused |= r.reasons[s] == FT_RUNNING || r.reasons[s] == FT_BUFFER_FULL;
            }
            if (!paused) break;
        }
        EXPECT_TRUE(r == want) << "method " << m;
        for (uint64_t s = 0; s < n; ++s) {
            // Cuts the particle's used points out of its slot: the index counts points, so both
            // ends are doubled to count doubles. The times below have one value per point and are
            // not doubled.
            const std::vector<double> w(whole_points.begin() + s * cap_whole * 2,
                                        whole_points.begin() + (s * cap_whole + whole_counts[s]) * 2);
            const std::vector<double> wt(whole_times.begin() + s * cap_whole,
                                         whole_times.begin() + s * cap_whole + whole_counts[s]);
            EXPECT_TRUE(same_bits(joined[s], w)) << "method " << m << " particle " << s;
            EXPECT_TRUE(same_bits(joined_t[s], wt)) << "method " << m << " particle " << s;
        }
    }
}

// float32 storage reads as the doubles it holds; storage in another axis
// order or with negative strides is the same field.
TEST(Advect, StorageTypeAndLayoutDoNotChangeTheBits)
{
    for (int32_t m : methods) {
        Scene sc = random_scene(70 + m, 3, false, true, true, 100);
        ft_advect_params p = scene_params(m);
        p.t1 = sc.t1;
        NodeFieldData &d = sc.data;
        Particles want = sc.start;
        ASSERT_EQ(advect(d.field(), p, want), GK_OK);
        // The same values as float64.
        d.float32 = false;
        // The flag changes how the field is stored, not the values sampled before. Equal bits are
        // possible because those values are ones that float32 holds exactly.
        Particles as64 = sc.start;
        ASSERT_EQ(advect(d.field(), p, as64), GK_OK);
        EXPECT_TRUE(as64 == want) << "float64, method " << m;
        // Stored x-major (x slowest, z fastest), and then with every axis
        // flipped in memory (the pointer at node 0, at the end of the block).
        const uint64_t nz = d.axes[0].n, ny = d.axes[1].n, nx = d.axes[2].n;
        for (bool flipped : {false, true}) {
            // moved owns the rearranged snapshots and ptrs the table of their addresses. The field
            // set up below holds raw pointers to both, so they have to live until the call has
            // returned.
            std::vector<std::vector<double>> moved[3];
            std::vector<const void *> ptrs[3];
            for (int c = 0; c < 3; ++c)
                for (const std::vector<double> &snap : d.values[c]) {
                    std::vector<double> t(snap.size());
                    for (uint64_t z = 0; z < nz; ++z)
                        for (uint64_t y = 0; y < ny; ++y)
                            for (uint64_t x = 0; x < nx; ++x) {
                                // Offset of node (z, y, x) with z fastest. For 9, 13 and 21 nodes,
                                // node (1, 2, 3) goes to (3 * 13 + 2) * 9 + 1 = 370, which the
                                // strides 1, 9 and 117 below reach as 1 + 18 + 351.
                                uint64_t at = (x * ny + y) * nz + z;
                                // Reversing the whole block flips all three axes at once: in a
                                // block of 2457 values, offset 370 becomes 2456 - 370 = 2086. Node
                                // 0 is then the last element, and negative strides walk back from
                                // it.
                                if (flipped) at = snap.size() - 1 - at;
                                t[at] = snap[(z * ny + y) * nx + x];
                            }
                    moved[c].push_back(std::move(t));
                }
            for (int c = 0; c < 3; ++c)
                for (const std::vector<double> &snap : moved[c])
                    ptrs[c].push_back(snap.data() + (flipped ? snap.size() - 1 : 0));
            // Axes, times and data type are taken over from d, whose float32 flag was cleared
            // above; this matters because the moved copies hold doubles. Only the strides and the
            // component pointers are replaced.
            ft_node_field f = d.field();
            const int64_t sign = flipped ? -1 : 1;
            // Strides count elements, not bytes, and are given per axis in the order z, y, x.
            f.strides[0] = sign;
            f.strides[1] = sign * static_cast<int64_t>(nz);
            f.strides[2] = sign * static_cast<int64_t>(nz * ny);
            // The components follow the position order, so values[0], the velocity along z, is w,
            // and values[2], along x, is u.
            f.w = ptrs[0].data();
            f.v = ptrs[1].data();
            f.u = ptrs[2].data();
            Particles r = sc.start;
            ASSERT_EQ(advect(f, p, r), GK_OK);
            EXPECT_TRUE(r == want) << "layout flipped " << flipped << " method " << m;
        }
    }
}

// An Euler step is the position plus ft_node_velocity times dt, exactly:
// the sampler is the steps' velocity.
TEST(Advect, AnEulerStepMovesByTheSampledVelocity)
{
    Scene sc = random_scene(5, 3, false, true, false, 64);
    const ft_node_field f = sc.data.field();
    const double dt = 0.01;
    // t1 = 10 lies beyond the last snapshot, which is below 3, so it cannot shorten the single
    // step that max_steps allows.
    ft_advect_params p = params_of(FT_EULER, 10, dt);
    p.max_steps = 1;
    Particles r = sc.start;
    ASSERT_EQ(advect(f, p, r), GK_OK);
    std::vector<double> v(sc.start.pos.size());
    ASSERT_EQ(ft_node_velocity(&f, sc.start.pos.data(), sc.start.t.data(), sc.start.n(), v.data(),
                               nullptr),
              GK_OK);
    int moved = 0;
    for (uint64_t s = 0; s < r.n(); ++s) {
        // Keeps the particles that took their one step; those outside, or stopped for another
        // reason, have no full step to compare.
        if (r.reasons[s] != FT_MAX_STEPS) continue;
        bool lands = false;  // a snapshot time within reach shortens the step
        // Looks two steps ahead, further than the step itself reaches, so that no step adjusted to
        // land on a snapshot is compared. A snapshot at the starting time itself does not count,
        // since the step only leaves it.
        for (double T : sc.data.times) lands |= T > sc.start.t[s] && T <= sc.start.t[s] + 2 * dt;
        if (lands) continue;
        ++moved;
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(r.pos[3 * s + k], sc.start.pos[3 * s + k] + v[3 * s + k] * dt);
        EXPECT_EQ(r.t[s], sc.start.t[s] + dt);
    }
    // Makes sure that the filters above left most of the 64 particles, so the exact comparison was
    // really made.
    EXPECT_GT(moved, 50);
}

// ---------------------------------------------------------------------------
// Stop reasons
// ---------------------------------------------------------------------------

// The field of the stop cases: 2-D, (y, x) in [0, 4] x [0, 8], uniform
// flow along +x, snapshots at 0, 1, 2, 3 (steady when asked), with a NaN
// node at (y, x) = (4, 8) when asked.
NodeFieldData stop_field(bool steady, bool nan_corner)
{
    NodeFieldData d;
    d.axes = {uniform_axis(5, 0, 1), uniform_axis(9, 0, 1)};
    if (!steady) d.times = {0, 1, 2, 3};
    // Velocity 1 along x and 0 along y: a particle's x changes by exactly the time that passes.
    // With starts and steps that binary fractions hold exactly, the table can give end values to
    // be compared with ==.
    d.sample([](double, const double *) { return std::array<double, 3>{0, 1, 0}; });
    if (nan_corner)
        for (auto &snap : d.values[1]) snap.back() = nan_value;
    return d;
}

TEST(Advect, EveryStopReason)
{
    struct Case {
        const char *name;
        bool steady, nan_corner;
        int32_t method;
        double y, x, t, t1, dt;
        // Zero means no limit for either: the row that reaches t1 has both at zero and takes four
        // steps. max_steps ends the particle for good, while the budget leaves it FT_RUNNING.
        uint64_t max_steps, budget;
        uint64_t window_first, window_count;  // 0, 0: the whole series
        double dt_min, rtol;
        uint8_t reason;
        double end_x, end_t;  // NaN: not checked
        // Steps taken, not steps tried: in "left the domain", x goes 6, 6.75, 7.5, and the third
        // step to 8.25 would pass the end at 8, so it is dropped and the count stays 2.
        uint64_t steps;
    };
    // Steps are cut at snapshots. In "left the time range", 0.5 to 1 takes 0.375 and 0.125, and
    // each of the two following intervals takes 0.375, 0.375 and 0.25, so there are 8 steps. In
    // "NaN velocity" the second step starts at 6.625 and its last stage falls on x = 7, in the
    // cell with the NaN node, so that step is dropped. In "no progress in time", 1 + 1e-300 rounds
    // to 1.
    const Case cases[] = {
        {"reached t1", true, false, FT_RK4, 1, 1, 0, 3, 0.75, 0, 0, 0, 0, 0, 1e-6, FT_REACHED_END, 4, 3, 4},
        {"reached t1 landing on a sliver", true, false, FT_RK4, 1, 1, 0, 3 + 0x1p-20, 0.75, 0, 0, 0, 0, 0, 1e-6, FT_REACHED_END, nan_value, 3 + 0x1p-20, 4},
        {"starts at t1", false, false, FT_RK4, 1, 1, 2, 2, 0.5, 0, 0, 0, 0, 0, 1e-6, FT_REACHED_END, 1, 2, 0},
        {"max steps", true, false, FT_EULER, 1, 1, 0, 9, 0.5, 3, 0, 0, 0, 0, 1e-6, FT_MAX_STEPS, 2.5, 1.5, 3},
        {"budget", true, false, FT_RK4, 1, 1, 0, 9, 0.75, 0, 2, 0, 0, 0, 1e-6, FT_RUNNING, 2.5, 1.5, 2},
        {"left the domain", true, false, FT_RK4, 1, 6, 0, 9, 0.75, 0, 0, 0, 0, 0, 1e-6, FT_LEFT_DOMAIN, 7.5, 1.5, 2},
        {"left the domain backward", true, false, FT_EULER, 1, 1, 0, -9, 0.5, 0, 0, 0, 0, 0, 1e-6, FT_LEFT_DOMAIN, 0, -1, 2},
        {"left the time range", false, false, FT_EULER, 1, 1, 0.5, 9, 0.375, 0, 0, 0, 0, 0, 1e-6, FT_LEFT_TIME, 3.5, 3, 8},
        {"left the time range backward", false, false, FT_EULER, 1, 4, 2.5, -9, 1, 0, 0, 0, 0, 0, 1e-6, FT_LEFT_TIME, 1.5, 0, 3},
        {"at the end of the range", false, false, FT_RK4, 1, 1, 3, 9, 1, 0, 0, 0, 0, 0, 1e-6, FT_LEFT_TIME, 1, 3, 0},
        {"NaN velocity", true, true, FT_RK4, 3.5, 6.25, 0, 9, 0.375, 0, 0, 0, 0, 0, 1e-6, FT_NAN_VELOCITY, 6.625, 0.375, 1},
        {"no progress in time", true, false, FT_RK45, 1, 1, 1, 1e6, 1e-300, 0, 0, 0, 0, 0, 1e-6, FT_STEP_TOO_SMALL, 1, 1, 0},
        {"outside", true, false, FT_RK4, 5, 1, 0, 9, 0.5, 0, 0, 0, 0, 0, 1e-6, FT_OUTSIDE, 1, 0, 0},
        {"NaN position", true, false, FT_RK4, 1, nan_value, 0, 9, 0.5, 0, 0, 0, 0, 0, 1e-6, FT_OUTSIDE, nan_value, 0, 0},
        {"time outside the range", false, false, FT_RK4, 1, 1, 3.5, 9, 0.5, 0, 0, 0, 0, 0, 1e-6, FT_OUTSIDE, 1, 3.5, 0},
        {"NaN time", true, false, FT_RK4, 1, 1, nan_value, 9, 0.5, 0, 0, 0, 0, 0, 1e-6, FT_OUTSIDE, 1, nan_value, 0},
        {"needs the next window", false, false, FT_EULER, 1, 1, 0.5, 9, 0.25, 0, 0, 0, 2, 0, 1e-6, FT_NEED_WINDOW, 1.5, 1, 2},
    };
    for (const Case &c : cases) {
        NodeFieldData d = stop_field(c.steady, c.nan_corner);
        // The row that asks for a window gets snapshots 0 and 1 of the four. Its particle takes
        // two steps of 0.25 from 0.5 to time 1 and can then go no further with what it was given.
        const ft_node_field f = c.window_count == 0 ? d.field() : d.field(c.window_first, c.window_count);
        ft_advect_params p = params_of(c.method, c.t1, c.dt);
        p.max_steps = c.max_steps;
        p.dt_min = c.dt_min;
        p.rtol = c.rtol;
        Particles r = particles({c.y, c.x}, {c.t});
        ft_advect_state st;
        ASSERT_EQ(advect(f, p, r, options_of(), c.budget, &st), GK_OK) << c.name;
        EXPECT_EQ(r.reasons[0], c.reason) << c.name;
        EXPECT_EQ(r.steps[0], c.steps) << c.name;
        // A NaN in the table switches the comparison off, both for the rows whose end is truly NaN
        // and for the sliver row, which leaves its end x open.
        if (!std::isnan(c.end_x)) EXPECT_EQ(r.pos[1], c.end_x) << c.name;
        if (!std::isnan(c.end_t)) EXPECT_EQ(r.t[0], c.end_t) << c.name;
        EXPECT_EQ(r.pos[0], c.y) << c.name;
        EXPECT_EQ(st.waiting, c.reason == FT_NEED_WINDOW ? 1u : 0u) << c.name;
        if (c.reason == FT_NEED_WINDOW) {
            // The particle stands at time 1 and moves forward, so it needs the interval between
            // snapshots 1 and 2. The numbers are positions in the whole series, not in the window
            // that was passed.
            EXPECT_EQ(st.need_first, 1u) << c.name;
            EXPECT_EQ(st.need_last, 2u) << c.name;
        }
    }
}

// Adaptive steps that a tolerance out of reach keeps rejecting stop when
// their size falls below dt_min, where the step would have started.
TEST(Advect, AdaptiveStepsBelowDtMinStop)
{
    NodeFieldData d;
    d.axes = {uniform_axis(41, -2, 0.1), uniform_axis(41, -2, 0.1)};
    // The velocity varies from place to place, so the two estimates that an adaptive step compares
    // differ and the error cannot be zero. In a uniform flow they would agree and the step would
    // be accepted under any tolerance.
    d.sample([](double, const double *p) { return std::array<double, 3>{p[1] * p[1], -p[0], 0}; });
    for (int32_t m : {FT_HEUN, FT_RK45}) {
        ft_advect_params p = params_of(m, 5, 0.5);
        p.tol = 1e-14;
        p.rtol = p.atol = 1e-15;
        p.dt_min = 0.01;
        Particles r = particles({0.3, 1}, {0});
        ASSERT_EQ(advect(d.field(), p, r), GK_OK);
        EXPECT_EQ(r.reasons[0], FT_STEP_TOO_SMALL) << m;
        // No step was accepted, so the position and time must be exactly the starting ones. h, in
        // contrast, keeps the reduced size that fell below dt_min.
        EXPECT_EQ(r.pos[0], 0.3);
        EXPECT_EQ(r.pos[1], 1.0);
        EXPECT_EQ(r.t[0], 0.0);
        EXPECT_LT(r.h[0], 0.01);
    }
}

// A particle whose stop is final is skipped by a later call: nothing of it
// is written.
TEST(Advect, FinishedParticlesAreSkipped)
{
    NodeFieldData d = stop_field(true, false);
    Particles r = particles({1, 1, 2, 2}, {0, 0});
    // The second particle carries a final reason, and 77 is a step count that no run here would
    // produce. If it were advanced, its x would go from 2 to 3 in the unit flow and its time from
    // 0 to 1.
    r.reasons[1] = FT_MAX_STEPS;
    r.steps[1] = 77;
    ASSERT_EQ(advect(d.field(), params_of(FT_RK4, 1, 0.5), r), GK_OK);
    EXPECT_EQ(r.reasons[0], FT_REACHED_END);
    EXPECT_EQ(r.pos[3], 2.0);
    EXPECT_EQ(r.t[1], 0.0);
    EXPECT_EQ(r.steps[1], 77u);
    EXPECT_EQ(r.reasons[1], FT_MAX_STEPS);
}

// ---------------------------------------------------------------------------
// Cancel and progress
// ---------------------------------------------------------------------------

TEST(Advect, ProgressCountsStepsAndACancelResumesExactly)
{
    Scene sc = random_scene(9, 2, true, false, false, 16000);
    ft_advect_params p = scene_params(FT_HEUN);
    // A far t1, a high step limit and 16000 particles make the call long enough for another thread
    // to cancel it halfway. The field is steady, so the particles do not run out of snapshots.
    p.t1 = 200;
    p.max_steps = 3000;
    const ft_node_field f = sc.data.field();
    uint64_t progress = 0;
    gk_options o = options_of(4);
    o.progress = &progress;
    Particles want = sc.start;
    ASSERT_EQ(advect(f, p, want, o), GK_OK);
    uint64_t total = 0;
    for (uint64_t s : want.steps) total += s;
    // The counter was 0 before the call, and afterwards equals the sum of the steps of the
    // particles. The sum is kept as the measure for the cancelled run below.
    EXPECT_EQ(progress, total);
    EXPECT_GT(total, 200000u);

    // A flag set before the call: nothing written.
    int32_t flag = 1;
    o.cancel = &flag;
    Particles r = sc.start;
    ASSERT_EQ(advect(f, p, r, o), GK_CANCELLED);
    // r is unchanged after the refused start, so the next call can use it as a fresh set of
    // particles.
    EXPECT_TRUE(r == sc.start);
    // Set while the call runs, then the call again without it.
    flag = 0;
    progress = 0;
    // Waits until about an eighth of the work is done and then sets the flag. The wait ends even
    // if the call finishes first, because the same work brings the counter up to total. The
    // counter and the flag are shared with the running call, so they are read and written
    // atomically.
    std::thread canceller([&] {
        while (__atomic_load_n(&progress, __ATOMIC_RELAXED) < total / 8) std::this_thread::yield();
        __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
    });
    const gk_status s = advect(f, p, r, o);
    // The thread holds references to locals of this test and may still be about to write the flag,
    // so it has to end before the results are looked at.
    canceller.join();
    // (A call that outran the canceller, or saw the flag only in its last
    // round, has nothing or little left to resume.) The state tells how far
    // each particle got, and the counter agrees with it.
    ASSERT_TRUE(s == GK_CANCELLED || s == GK_OK);
    uint64_t done = 0;
    for (uint64_t k : r.steps) done += k;
    // The counter was set back to 0 and r.steps began at 0, so the two agree even after a
    // cancelled call: no step may be counted without being stored in the particle, or the other
    // way round.
    EXPECT_EQ(progress, done);
    EXPECT_LE(progress, total);
    if (s == GK_OK) std::printf("the call finished before the cancel was set\n");
    // The flag is still 1 and would cancel this call as well, so it is detached. Heun's step size
    // is carried over in r.h, without which the resumed run could not give the same bits as the
    // uninterrupted one.
    o.cancel = nullptr;
    ASSERT_EQ(advect(f, p, r, o), GK_OK);
    EXPECT_TRUE(r == want);
}

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

TEST(Advect, BadArgumentsWriteNothing)
{
    Scene sc = random_scene(3, 2, false, true, false, 8);
    NodeFieldData &d = sc.data;
    const std::vector<double> decreasing = {0, 1, 1, 2};
    const double bad_times[] = {0, 1, 1, 2};
    const double tiny_interval[] = {0, 1e-309, 1, 2};  // 1 / 1e-309 is inf
    const void *null_snap[64] = {};
    struct Bad {
        const char *name;
        std::function<void(ft_node_field &, ft_advect_params &, bool &state, bool &paths,
                           uint64_t &capacity)>
            change;
    };
    const Bad bad[] = {
        {"ndim", [](auto &f, auto &, auto &, auto &, auto &) { f.ndim = 4; }},
        {"dtype", [](auto &f, auto &, auto &, auto &, auto &) { f.dtype = 2; }},
        {"axis of one node", [](auto &f, auto &, auto &, auto &, auto &) { f.axes[0].n = 1; }},
        {"zero spacing", [](auto &f, auto &, auto &, auto &, auto &) { f.axes[1].spacing = 0; }},
        {"NaN origin", [](auto &f, auto &, auto &, auto &, auto &) { f.axes[1].origin = nan_value; }},
        {"spacing whose inverse is inf", [](auto &f, auto &, auto &, auto &, auto &) { f.axes[1].spacing = 1e-310; }},
        {"coords not monotone", [&](auto &f, auto &, auto &, auto &, auto &) {
             f.axes[0].coords = decreasing.data();
             f.axes[0].n = 4;
         }},
        {"one snapshot", [](auto &f, auto &, auto &, auto &, auto &) { f.n_times = 1; f.window_count = 1; }},
        {"times not increasing", [&](auto &f, auto &, auto &, auto &, auto &) {
             f.times = bad_times;
             f.n_times = 4;
             f.window_count = 4;
         }},
        {"interval whose inverse is inf", [&](auto &f, auto &, auto &, auto &, auto &) {
             f.times = tiny_interval;
             f.n_times = 4;
             f.window_count = 4;
         }},
        {"window past the series", [](auto &f, auto &, auto &, auto &, auto &) { f.window_first = 1; }},
        {"window without state", [](auto &f, auto &, bool &state, auto &, auto &) {
             f.window_count = 2;
             state = false;
         }},
        {"null snapshot", [&](auto &f, auto &, auto &, auto &, auto &) { f.u = null_snap; }},
        {"null component", [](auto &f, auto &, auto &, auto &, auto &) { f.v = nullptr; }},
        {"stride reach", [](auto &f, auto &, auto &, auto &, auto &) { f.strides[0] = INT64_MIN; }},
        {"method", [](auto &, auto &p, auto &, auto &, auto &) { p.method = FT_HEUN_RASTERIZE; }},
        {"reserved", [](auto &, auto &p, auto &, auto &, auto &) { p.reserved = 1; }},
        {"NaN t1", [](auto &, auto &p, auto &, auto &, auto &) { p.t1 = nan_value; }},
        {"zero dt", [](auto &, auto &p, auto &, auto &, auto &) { p.dt = 0; }},
        {"negative dt", [](auto &, auto &p, auto &, auto &, auto &) { p.dt = -0.1; }},
        {"Heun tol 0", [](auto &, auto &p, auto &, auto &, auto &) { p.method = FT_HEUN; p.tol = 0; }},
        {"RK45 tolerances 0", [](auto &, auto &p, auto &, auto &, auto &) {
             p.method = FT_RK45;
             p.rtol = p.atol = 0;
         }},
        {"RK45 dt_max below dt", [](auto &, auto &p, auto &, auto &, auto &) {
             p.method = FT_RK45;
             p.dt_max = p.dt / 2;
         }},
        {"RK45 negative dt_min", [](auto &, auto &p, auto &, auto &, auto &) {
             p.method = FT_RK45;
             p.dt_min = -1;
         }},
        {"paths without state", [](auto &, auto &, bool &state, bool &paths, auto &) {
             state = false;
             paths = true;
         }},
        {"capacity 0", [](auto &, auto &, auto &, bool &paths, uint64_t &cap) {
             paths = true;
             cap = 0;
         }},
    };
    for (const Bad &b : bad) {
        ft_node_field f = d.field();
        ft_advect_params p = scene_params(FT_RK4);
        p.t1 = sc.t1;
        bool use_state = true, use_paths = false;
        uint64_t capacity = 4;
        b.change(f, p, use_state, use_paths, capacity);
        Particles r = sc.start;
        for (double &h : r.h) h = 0.125;
        const Particles before = r;
        std::vector<double> pts(r.n() * 4 * 2, -7), tms(r.n() * 4, -7);
        std::vector<uint64_t> counts(r.n(), 99);
        const ft_advect_paths paths{pts.data(), tms.data(), capacity, counts.data()};
        ft_advect_state st{r.steps.data(), r.h.data(), 0, 5, 6, 7};
        EXPECT_EQ(ft_advect(&f, &p, r.pos.data(), r.t.data(), r.reasons.data(), r.n(),
                            use_state ? &st : nullptr, use_paths ? &paths : nullptr, nullptr),
                  GK_ERR_ARGUMENT)
            << b.name;
        EXPECT_TRUE(r == before) << b.name;
        EXPECT_EQ(st.need_first + st.need_last + st.waiting, 18u) << b.name;
        EXPECT_EQ(counts[0], 99u) << b.name;
    }
    // Null arrays with particles, and a bad options record.
    ft_node_field f = d.field();
    ft_advect_params p = scene_params(FT_RK4);
    Particles r = sc.start;
    EXPECT_EQ(ft_advect(&f, &p, nullptr, r.t.data(), r.reasons.data(), r.n(), nullptr, nullptr, nullptr),
              GK_ERR_ARGUMENT);
    EXPECT_EQ(ft_advect(&f, &p, r.pos.data(), r.t.data(), nullptr, r.n(), nullptr, nullptr, nullptr),
              GK_ERR_ARGUMENT);
    EXPECT_EQ(ft_advect(nullptr, &p, r.pos.data(), r.t.data(), r.reasons.data(), r.n(), nullptr,
                        nullptr, nullptr),
              GK_ERR_ARGUMENT);
    gk_options o = options_of(-2);
    EXPECT_EQ(ft_advect(&f, &p, r.pos.data(), r.t.data(), r.reasons.data(), r.n(), nullptr, nullptr, &o),
              GK_ERR_ARGUMENT);
    EXPECT_TRUE(r == sc.start);
    // No particles: nothing is followed, not even the snapshot pointers.
    f.u = f.v = nullptr;
    EXPECT_EQ(ft_advect(&f, &p, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr), GK_OK);
    std::vector<double> v(2);
    EXPECT_EQ(ft_node_velocity(&f, r.pos.data(), r.t.data(), 1, v.data(), nullptr), GK_ERR_ARGUMENT);
}

// ft_advect_method_info lists the header's methods in order, each with the
// step control that says the parameters ft_advect checks for it: with t1
// and dt alone a fixed-step method runs and a controlled one is refused,
// and with its control's fields set every listed method runs to t1. Codes
// the list lacks are refused.
TEST(Advect, MethodInfoListsEveryMethodWithTheParametersItChecks)
{
    struct Row {
        int32_t method, control;
        const char *name;
    };
    const Row want[] = {{FT_EULER, FT_STEP_FIXED, "euler"},
                        {FT_RK4, FT_STEP_FIXED, "rk4"},
                        {FT_HEUN, FT_STEP_HEUN, "heun"},
                        {FT_RK45, FT_STEP_ERROR_NORM, "rk45"}};
    uint32_t count = 0;
    ft_advect_method m{};
    while (ft_advect_method_info(count, &m) == GK_OK) {
        ASSERT_LT(count, std::size(want));
        EXPECT_EQ(m.method, want[count].method);
        EXPECT_EQ(m.step_control, want[count].control);
        EXPECT_STREQ(m.name, want[count].name);
        ++count;
    }
    EXPECT_EQ(count, std::size(want));
    ft_advect_method untouched{-7, -7, nullptr};
    for (uint32_t past : {count, count + 1, UINT32_MAX}) {
        EXPECT_EQ(ft_advect_method_info(past, &untouched), GK_ERR_ARGUMENT);
        EXPECT_EQ(untouched.method, -7);
        EXPECT_EQ(untouched.step_control, -7);
        EXPECT_EQ(untouched.name, nullptr);
    }
    EXPECT_EQ(ft_advect_method_info(0, nullptr), GK_ERR_ARGUMENT);

    NodeFieldData d = stop_field(true, false);
    const ft_node_field f = d.field();
    for (uint32_t i = 0; ft_advect_method_info(i, &m) == GK_OK; ++i) {
        ft_advect_params bare{};
        bare.method = m.method;
        bare.t1 = 1;
        bare.dt = 0.25;
        Particles r = particles({2, 1}, {0});
        EXPECT_EQ(advect(f, bare, r), m.step_control == FT_STEP_FIXED ? GK_OK : GK_ERR_ARGUMENT)
            << m.name;
        ft_advect_params full = bare;
        if (m.step_control == FT_STEP_HEUN) full.tol = 1e-3;
        if (m.step_control == FT_STEP_ERROR_NORM) full.atol = 1e-9;
        r = particles({2, 1}, {0});
        ASSERT_EQ(advect(f, full, r), GK_OK) << m.name;
        EXPECT_EQ(r.reasons[0], FT_REACHED_END) << m.name;
        EXPECT_EQ(r.t[0], 1.0) << m.name;
    }
    for (int32_t unknown : {-1, FT_HEUN_RASTERIZE, FT_RK45 + 1, INT32_MAX}) {
        Particles r = particles({2, 1}, {0});
        ft_advect_params p = params_of(unknown, 1, 0.25);
        EXPECT_EQ(advect(f, p, r), GK_ERR_ARGUMENT) << unknown;
        EXPECT_EQ(r.reasons[0], FT_RUNNING) << unknown;
    }
}

// ---------------------------------------------------------------------------
// Stack: every node-field call fits the stack flowtrace_fields.h documents
// ---------------------------------------------------------------------------
// A cell field as a field kind of ft_advect
// ---------------------------------------------------------------------------

// Random coefficients on n_rows x n_cols nodes, small enough that
// particles near the middle stay inside for a while; planes in the order
// u0, v0, ux, vx, uy, vy, uxy, vxy.
struct CellScene {
    uint64_t n_rows, n_cols;
    std::vector<double> planes[8];
    ft_field field{};
    ft_field_model model = ft_field_model_default();

    CellScene(uint64_t rows, uint64_t cols, uint64_t seed) : n_rows(rows), n_cols(cols)
    {
        Rng rng(seed);
        const uint64_t cells = (rows - 1) * (cols - 1);
        for (auto &p : planes) {
            p.resize(cells);
            for (double &c : p) c = rng.uniform(-0.6, 0.6);
        }
        field = ft_field{planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data(),
                         planes[4].data(), planes[5].data(), planes[6].data(), planes[7].data(),
                         rows, cols};
        model.cells = &field;
        for (int i = 0; i < 8; ++i) pointers[i] = planes[i].data();
    }
    CellScene(const CellScene &) = delete;
    const double *const *plane_pointers() const { return pointers; }
    gk_options options(int32_t threads = 1, int32_t path = GK_PATH_AUTO) const
    {
        gk_options o = options_of(threads, path);
        o.field_model = &model;
        return o;
    }
    // Particles spread over the inner part of the grid.
    Particles spread(uint64_t n, uint64_t seed) const
    {
        Rng rng(seed);
        std::vector<double> pos(2 * n), t(n, 0);
        for (uint64_t i = 0; i < n; ++i) {
            pos[2 * i] = rng.uniform(1, static_cast<double>(n_rows) - 2);
            pos[2 * i + 1] = rng.uniform(1, static_cast<double>(n_cols) - 2);
        }
        return particles(pos, t);
    }

  private:
    const double *pointers[8] = {};
};

uint64_t bits(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

gk_status advect_cells(const CellScene &sc, const ft_advect_params &p, Particles &r,
                       const gk_options &o)
{
    ft_advect_state st{r.steps.data(), r.h.data(), 0, 0, 0, 0};
    return ft_advect(nullptr, &p, r.pos.data(), r.t.data(), r.reasons.data(), r.n(), &st,
                     nullptr, &o);
}

// The steps of flowtrace_fields.h written out for one particle of a cell
// field, with the tracers' own velocity lookup (the reference's), for
// Euler and RK4 at a step size that lands on t1 exactly.
void transcribed_steps(const CellScene &sc, int32_t method, double hs, int steps, double &y,
                       double &x)
{
    const double *const *planes = sc.plane_pointers();
    const auto f = [&](double py, double px, double &v, double &u) {
        reference::velocity_at(planes, sc.n_rows, sc.n_cols, py, px, v, u);
    };
    for (int s = 0; s < steps; ++s) {
        double v1, u1;
        f(y, x, v1, u1);
        if (method == FT_EULER) {
            y = y + v1 * hs;
            x = x + u1 * hs;
            continue;
        }
        double v2, u2, v3, u3, v4, u4;
        f(y + v1 * (hs * 0.5), x + u1 * (hs * 0.5), v2, u2);
        f(y + v2 * (hs * 0.5), x + u2 * (hs * 0.5), v3, u3);
        f(y + v3 * hs, x + u3 * hs, v4, u4);
        y = y + (((v1 + (v2 + v2)) + (v3 + v3)) + v4) * (hs / 6);
        x = x + (((u1 + (u2 + u2)) + (u3 + u3)) + u4) * (hs / 6);
    }
}

// Euler and RK4 forward and backward: every particle's end point is the
// transcription's to the bit, and Euler's is also explicit_euler's after
// as many iterations (the same formula and the same domain).
TEST(AdvectCells, StepsAreTheCellFieldsFormulaToTheBit)
{
    CellScene sc(12, 15, 7);
    const int steps = 6;
    const double dt = 0.25;
    struct Case {
        int32_t method;
        double t1;
    };
    for (const Case c : {Case{FT_EULER, steps * dt}, Case{FT_EULER, -steps * dt},
                         Case{FT_RK4, steps * dt}, Case{FT_RK4, -steps * dt}}) {
        Particles r = sc.spread(64, 11);
        const Particles start = r;
        ASSERT_EQ(advect_cells(sc, params_of(c.method, c.t1, dt), r, sc.options()), GK_OK);
        const double hs = c.t1 > 0 ? dt : -dt;
        int compared = 0;
        for (uint64_t i = 0; i < r.n(); ++i) {
            if (r.reasons[i] != FT_REACHED_END) continue;
            ++compared;
            double y = start.pos[2 * i], x = start.pos[2 * i + 1];
            transcribed_steps(sc, c.method, hs, steps, y, x);
            EXPECT_EQ(bits(r.pos[2 * i]), bits(y)) << c.method << " " << i;
            EXPECT_EQ(bits(r.pos[2 * i + 1]), bits(x)) << c.method << " " << i;
            EXPECT_EQ(r.steps[i], static_cast<uint64_t>(steps));
            if (c.method != FT_EULER) continue;
            double ey = start.pos[2 * i], ex = start.pos[2 * i + 1];
            explicit_euler(sc.field.u0, sc.field.v0, sc.field.ux, sc.field.vx, sc.field.uy,
                           sc.field.vy, sc.field.uxy, sc.field.vxy, &ey, &ex, 1, dt, sc.n_rows,
                           sc.n_cols, c.t1 < 0, steps);
            EXPECT_EQ(bits(r.pos[2 * i]), bits(ey)) << i;
            EXPECT_EQ(bits(r.pos[2 * i + 1]), bits(ex)) << i;
        }
        EXPECT_GT(compared, 32) << "too few particles stayed inside to compare";
    }
}

// ft_node_velocity on a cell field gives ft_velocity's bits at positions
// inside, the far grid lines included, and NaN outside.
TEST(AdvectCells, SampledVelocityIsTheTracersLookup)
{
    CellScene sc(5, 7, 3);
    const std::vector<double> ys = {0, 0.5, 3.999, 4, 2.25, -0.0, 4.0000001, nan_value};
    const std::vector<double> xs = {0, 6, 5.5, 6, 3.125, 1, 1, 1};
    const uint64_t n = ys.size();
    std::vector<double> points(2 * n), v(2 * n), tv(n), tu(n);
    for (uint64_t i = 0; i < n; ++i) {
        points[2 * i] = ys[i];
        points[2 * i + 1] = xs[i];
    }
    const gk_options o = sc.options();
    ASSERT_EQ(ft_node_velocity(nullptr, points.data(), nullptr, n, v.data(), &o), GK_OK);
    const gk_options plain = options_of();
    ASSERT_EQ(ft_velocity(&sc.field, ys.data(), xs.data(), n, tv.data(), tu.data(), &plain), GK_OK);
    for (uint64_t i = 0; i < n; ++i) {
        const bool inside = ys[i] >= 0 && ys[i] <= 4 && xs[i] >= 0 && xs[i] <= 6;
        if (inside) {
            EXPECT_EQ(bits(v[2 * i]), bits(tv[i])) << i;
            EXPECT_EQ(bits(v[2 * i + 1]), bits(tu[i])) << i;
        } else {
            EXPECT_TRUE(std::isnan(v[2 * i]) && std::isnan(v[2 * i + 1])) << i;
        }
    }
}

// Every method, on every vector path and thread count, gives the bits of
// one thread on the scalar path; particles leave the grid, reach t1, and
// a NaN coefficient stops the ones that reach its cell.
TEST(AdvectCells, VectorPathsAndThreadsGiveTheSameBits)
{
    CellScene sc(40, 33, 5);
    for (double &v0 : sc.planes[1]) v0 += 0.4;  // a drift down the rows
    sc.planes[1][17 * 32 + 9] = nan_value;
    for (int32_t method : methods) {
        // Random coefficients jump between cells, where converging flow
        // holds adaptive steps: dt_min and max_steps end them.
        ft_advect_params p = params_of(method, 40, 0.1);
        p.dt_min = 1e-4;
        p.max_steps = 3000;
        Particles want = sc.spread(700, 2);
        ASSERT_EQ(advect_cells(sc, p, want, sc.options(1, GK_PATH_SCALAR)), GK_OK);
        int left = 0, ended = 0, nan_stops = 0;
        for (uint8_t reason : want.reasons) {
            left += reason == FT_LEFT_DOMAIN;
            ended += reason == FT_REACHED_END;
            nan_stops += reason == FT_NAN_VELOCITY;
        }
        EXPECT_GT(left, 0) << method;
        EXPECT_GT(ended, 0) << method;
        EXPECT_GT(nan_stops, 0) << method;
        for (int32_t path : available_paths())
            for (int32_t threads : {1, 3, 8}) {
                Particles r = sc.spread(700, 2);
                ASSERT_EQ(advect_cells(sc, p, r, sc.options(threads, path)), GK_OK);
                EXPECT_TRUE(r == want) << "method " << method << " path " << path << " threads " << threads;
            }
    }
}

// Every invalid call writes nothing and returns GK_ERR_ARGUMENT: a node
// field given beside the cells, a model member that does not apply, a
// grid without a cell, a missing plane, ft_flow_map.
TEST(AdvectCells, BadArgumentsWriteNothing)
{
    CellScene sc(6, 6, 9);
    NodeFieldData d;
    d.axes = {uniform_axis(6, 0, 1), uniform_axis(6, 0, 1)};
    d.sample([](double, const double *) { return std::array<double, 3>{1, 1, 0}; });
    const ft_node_field nodes = d.field();
    const uint8_t land[36] = {};
    struct Bad {
        const char *name;
        std::function<void(ft_field_model &, ft_field &, const ft_node_field *&)> change;
    };
    const Bad bad[] = {
        {"node field given", [&](auto &, auto &, auto *&f) { f = &nodes; }},
        {"no cells, no field", [](auto &m, auto &, auto *&) { m.cells = nullptr; }},
        {"spherical", [](auto &m, auto &, auto *&) { m.mesh = FT_MESH_SPHERICAL; }},
        {"periodic", [](auto &m, auto &, auto *&) { m.periodic = 1; }},
        {"period", [](auto &m, auto &, auto *&) { m.period[1] = 5; }},
        {"radius", [](auto &m, auto &, auto *&) { m.earth_radius = 1; }},
        {"reserved", [](auto &m, auto &, auto *&) { m.reserved = 1; }},
        {"free slip", [](auto &m, auto &, auto *&) { m.boundary = FT_BOUNDARY_FREE_SLIP; }},
        {"w up", [](auto &m, auto &, auto *&) { m.vertical = FT_W_UP; }},
        {"land", [&](auto &m, auto &, auto *&) { m.land = land; }},
        {"land strides", [](auto &m, auto &, auto *&) { m.land_strides[0] = 6; }},
        {"one row", [](auto &, auto &c, auto *&) { c.n_rows = 1; }},
        {"one column", [](auto &, auto &c, auto *&) { c.n_cols = 1; }},
        {"cells past 2^53", [](auto &, auto &c, auto *&) { c.n_rows = c.n_cols = uint64_t{1} << 27; }},
        {"count overflows", [](auto &, auto &c, auto *&) { c.n_rows = c.n_cols = uint64_t{1} << 33; }},
        {"plane missing", [](auto &, auto &c, auto *&) { c.vxy = nullptr; }},
        {"model size below its first version", [](auto &m, auto &, auto *&) { m.size = 4; }},
    };
    for (const Bad &b : bad)
        for (int call = 0; call < 2; ++call) {
            ft_field cells = sc.field;
            ft_field_model m = sc.model;
            m.cells = &cells;
            const ft_node_field *field = nullptr;
            b.change(m, cells, field);
            gk_options o = options_of();
            o.field_model = &m;
            Particles r = sc.spread(5, 1);
            const Particles before = r;
            std::vector<double> v(10, 7.0);
            const std::vector<double> v_before = v;
            ft_advect_state st{r.steps.data(), r.h.data(), 0, 0, 0, 0};
            const ft_advect_params p = params_of(FT_RK4, 1, 0.1);
            const gk_status s =
                call == 0 ? ft_advect(field, &p, r.pos.data(), r.t.data(), r.reasons.data(), 5,
                                      &st, nullptr, &o)
                          : ft_node_velocity(field, r.pos.data(), nullptr, 5, v.data(), &o);
            EXPECT_EQ(s, GK_ERR_ARGUMENT) << b.name << (call == 0 ? " (advect)" : " (velocity)");
            EXPECT_TRUE(r == before) << b.name;
            EXPECT_TRUE(same_bits(v, v_before)) << b.name;
        }
    // ft_flow_map takes no cell field.
    ft_seed_grid g{};
    g.ndim = 2;
    const std::vector<double> c = {1, 2, 3};
    for (int a = 0; a < 2; ++a) {
        g.shape[a] = 3;
        g.coords[a] = c.data();
    }
    std::vector<double> map(9 * 2, 5.0);
    std::vector<uint8_t> reasons(9, 99);
    const ft_advect_params p = params_of(FT_RK4, 1, 0.1);
    const gk_options o = sc.options();
    EXPECT_EQ(ft_flow_map(nullptr, &p, &g, 0, 0, map.data(), reasons.data(), &o), GK_ERR_ARGUMENT);
    EXPECT_TRUE(std::all_of(map.begin(), map.end(), [](double m) { return m == 5.0; }));
    // A node field with a model that names cells is refused too.
    gk_options both = sc.options();
    Particles r = sc.spread(3, 1);
    ft_advect_state st{r.steps.data(), r.h.data(), 0, 0, 0, 0};
    EXPECT_EQ(ft_advect(&nodes, &p, r.pos.data(), r.t.data(), r.reasons.data(), 3, &st, nullptr, &both),
              GK_ERR_ARGUMENT);
}

// ---------------------------------------------------------------------------

// The stack need documented in flowtrace_fields.h, per thread.
using test_support::documented_node_stack_need;

// On one thread (the calling one, as a host's helper thread would be):
// ft_advect with every method, 2-D and 3-D, steady and unsteady, with and
// without trajectories; ft_flow_map; ft_node_velocity.
TEST(AdvectStack, EveryNodeFieldCallFitsTheDocumentedStack)
{
#ifdef STACK_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers change the frames";
#endif
    constexpr size_t room = 64 * 1024;
    const size_t own = test_support::stack_touched_by([] {}, room);
    size_t most = 0;
    for (int ndim : {2, 3})
        for (bool steady : {true, false}) {
            NodeFieldData d;
            d.ndim = ndim;
            for (int a = 0; a < ndim; ++a) d.axes.push_back(uniform_axis(8, 0, 1));
            if (!steady) d.times = {0, 1, 2, 3};
            d.sample([](double t, const double *p) {
                return std::array<double, 3>{std::sin(p[1] + t), std::cos(p[0]), 0.3 * std::sin(p[0])};
            });
            const ft_node_field f = d.field();
            for (int32_t method : methods) {
                const ft_advect_params p = params_of(method, 3, 0.05);
                const uint64_t n = 100, capacity = 8;
                std::vector<double> pos(n * ndim), t(n, 0);
                for (size_t i = 0; i < pos.size(); ++i) pos[i] = 1 + 5.0 * ((i * 37) % 101) / 101;
                for (bool with_paths : {false, true}) {
                    Particles r = particles(pos, t);
                    std::vector<double> points(n * capacity * ndim), times(n * capacity);
                    std::vector<uint64_t> counts(n);
                    const ft_advect_paths paths{points.data(), times.data(), capacity, counts.data()};
                    gk_status status = GK_ERR_ARGUMENT;
                    const size_t need = test_support::stack_touched_by(
                        [&] { status = advect(f, p, r, options_of(), 0, nullptr, with_paths ? &paths : nullptr); },
                        room) - own;
                    EXPECT_EQ(status, GK_OK);
                    EXPECT_LE(need, documented_node_stack_need)
                        << "ndim " << ndim << " steady " << steady << " method " << method;
                    most = std::max(most, need);
                }
            }
            ft_seed_grid g{};
            g.ndim = ndim;
            const std::vector<double> c = {1, 2, 3, 4};
            for (int a = 0; a < ndim; ++a) {
                g.shape[a] = 4;
                g.coords[a] = c.data();
            }
            std::vector<double> map(6 * 64 * ndim);
            std::vector<uint8_t> reasons(6 * 64);
            const ft_advect_params p = params_of(FT_RK45, 3, 0.05);
            gk_status status = GK_ERR_ARGUMENT;
            const gk_options o = options_of();
            const size_t map_need = test_support::stack_touched_by(
                [&] { status = ft_flow_map(&f, &p, &g, 0.1, 0, map.data(), reasons.data(), &o); }, room) - own;
            EXPECT_EQ(status, GK_OK);
            EXPECT_LE(map_need, documented_node_stack_need) << "flow map, ndim " << ndim;
            std::vector<double> points(100 * ndim, 2.5), at(100, 1.5), v(100 * ndim);
            const size_t sample_need = test_support::stack_touched_by(
                [&] { status = ft_node_velocity(&f, points.data(), at.data(), 100, v.data(), &o); }, room) - own;
            EXPECT_EQ(status, GK_OK);
            EXPECT_LE(sample_need, documented_node_stack_need) << "node velocity, ndim " << ndim;
            most = std::max({most, map_need, sample_need});
        }
    std::printf("node-field calls: at most %zu bytes of stack\n", most);
}

}  // namespace
