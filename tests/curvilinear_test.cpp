// ft_advect and ft_node_velocity on curvilinear grids: a rectilinear field
// and its rotated, stretched curvilinear copy give the same trajectories
// to rounding (components along x and y, or along the grid lines), the
// located cell does not depend on where a search starts (the same bits on
// every vector path, thread count and window, against a brute-force
// reference cell), particles leave the mesh as they leave axes, degrees on
// a sphere keep a solid-body rotation's parallels, and every invalid grid
// is refused with nothing written.

#include "flowtrace.h"
#include "advect_particles.h"
#include "node_field_builder.h"
#include "reference.h"
#include "stack_paint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using test_support::advect;
using test_support::available_paths;
using test_support::coordinate_axis;
using test_support::NodeFieldData;
using test_support::options_of;
using test_support::params_of;
using test_support::particles;
using test_support::Particles;
using test_support::transcribed;
using test_support::same_bits;
using test_support::uniform_axis;

constexpr double pi = 3.14159265358979323846;

// The 2-D nodes of a ny x nx grid, node (i, j) at place(i, j) = (y, x),
// and the model that names them.
struct Grid {
    uint64_t ny, nx;
    std::vector<double> y, x;
    ft_field_model model = ft_field_model_default();

    Grid(uint64_t rows, uint64_t cols, const std::function<std::array<double, 2>(uint64_t, uint64_t)> &place)
        : ny(rows), nx(cols), y(rows * cols), x(rows * cols)
    {
        for (uint64_t i = 0; i < ny; ++i)
            for (uint64_t j = 0; j < nx; ++j) {
                const std::array<double, 2> p = place(i, j);
                y[i * nx + j] = p[0];
                x[i * nx + j] = p[1];
            }
        point_model();
    }
    Grid(const Grid &o) : ny(o.ny), nx(o.nx), y(o.y), x(o.x), model(o.model) { point_model(); }

    void point_model()
    {
        model.node_y = y.data();
        model.node_x = x.data();
        model.node_y_strides[0] = model.node_x_strides[0] = static_cast<int64_t>(nx);
        model.node_y_strides[1] = model.node_x_strides[1] = 1;
    }
};

// A field of node values given per node (i, j) (and level), on index axes.
NodeFieldData indexed_field(const Grid &g, uint64_t levels, std::vector<double> times,
                            const std::function<std::array<double, 3>(double, uint64_t, uint64_t, uint64_t)> &value)
{
    NodeFieldData d;
    d.ndim = levels == 0 ? 2 : 3;
    d.times = std::move(times);
    if (levels != 0) d.axes.push_back(uniform_axis(levels, 0, 1));
    d.axes.push_back(uniform_axis(g.ny, 0, 1));
    d.axes.push_back(uniform_axis(g.nx, 0, 1));
    // p holds the node's index coordinates.
    d.sample([&](double t, const double *p) {
        const uint64_t k = levels == 0 ? 0 : static_cast<uint64_t>(p[0]);
        const int o = levels == 0 ? 0 : 1;
        return value(t, k, static_cast<uint64_t>(p[o]), static_cast<uint64_t>(p[o + 1]));
    });
    return d;
}

// ---------------------------------------------------------------------------
// A rectilinear field and its rotated, stretched curvilinear copy
// ---------------------------------------------------------------------------

std::vector<double> stretched(uint64_t n, double length, double bend)
{
    std::vector<double> c(n);
    for (uint64_t i = 0; i < n; ++i) {
        const double s = static_cast<double>(i) / static_cast<double>(n - 1);
        c[i] = length * (s + bend * std::sin(pi * s) / pi);
    }
    return c;
}

// A swirl with a shear (v, u) at (y, x).
std::array<double, 3> swirl(double t, const double *p)
{
    const double y = p[0] - 4.0, x = p[1] - 5.0;
    return {x + 0.1 * std::sin(y) + 0.05 * t, -0.8 * y + 0.2 * std::cos(0.5 * x), 0};
}

constexpr double turn_angle = 0.61;  // radians

// (y, x) turned by the angle about the origin: the copy's place of a point.
std::array<double, 2> turned(double y, double x, double a)
{
    return {x * std::sin(a) + y * std::cos(a), x * std::cos(a) - y * std::sin(a)};
}

// Both runs of one scene: the rectilinear field, and the curvilinear copy
// with components along x and y (turned) or along the grid lines (as
// they are: the library turns them by the grid's angle).
struct CopyScene {
    NodeFieldData straight;
    std::vector<double> ys = stretched(23, 8.0, 0.35), xs = stretched(29, 10.0, -0.4);
    Grid grid{23, 29, [this](uint64_t i, uint64_t j) { return turned(ys[i], xs[j], turn_angle); }};
    NodeFieldData copy;

    explicit CopyScene(int32_t frame)
    {
        straight.axes = {coordinate_axis(ys), coordinate_axis(xs)};
        straight.times = {0.0, 1.0, 2.5};
        straight.sample(swirl);
        grid.model.velocity_frame = frame;
        copy = indexed_field(grid, 0, {0.0, 1.0, 2.5}, [&](double t, uint64_t, uint64_t i, uint64_t j) {
            const double p[2] = {ys[i], xs[j]};
            const std::array<double, 3> v = swirl(t, p);
            if (frame == FT_FRAME_GRID) return v;
            const std::array<double, 2> w = turned(v[0], v[1], turn_angle);
            return std::array<double, 3>{w[0], w[1], 0};
        });
    }
};

TEST(Curvilinear, TurnedStretchedCopyGivesTheRectilinearTrajectories)
{
    // Starts spread over the grid, some near its edges so that they leave.
    std::vector<double> start;
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 5; ++b) start.insert(start.end(), {0.3 + 1.45 * a, 0.2 + 2.3 * b});
    for (int32_t frame : {FT_FRAME_AXES, FT_FRAME_GRID}) {
        CopyScene sc(frame);
        std::vector<double> copied;
        for (size_t s = 0; s < start.size(); s += 2) {
            const std::array<double, 2> p = turned(start[s], start[s + 1], turn_angle);
            copied.insert(copied.end(), {p[0], p[1]});
        }
        int left = 0;
        for (int32_t method : {FT_EULER, FT_RK4}) {
            const ft_advect_params p = params_of(method, 2.5, 0.01);
            Particles want = particles(start, 2, 0.0);
            ASSERT_EQ(advect(sc.straight.field(), p, want, options_of(nullptr)), GK_OK);
            Particles got = particles(copied, 2, 0.0);
            ASSERT_EQ(advect(sc.copy.field(), p, got, options_of(&sc.grid.model)), GK_OK);
            for (size_t s = 0; s < want.n(); ++s) {
                const std::string at = "frame " + std::to_string(frame) + " method " +
                                       std::to_string(method) + " particle " + std::to_string(s);
                EXPECT_EQ(got.reasons[s], want.reasons[s]) << at;
                EXPECT_EQ(got.steps[s], want.steps[s]) << at;
                EXPECT_EQ(got.t[s], want.t[s]) << at;
                const std::array<double, 2> back = turned(got.pos[2 * s], got.pos[2 * s + 1], -turn_angle);
                EXPECT_NEAR(back[0], want.pos[2 * s], 1e-9) << at;
                EXPECT_NEAR(back[1], want.pos[2 * s + 1], 1e-9) << at;
                left += want.reasons[s] == FT_LEFT_DOMAIN;
            }
        }
        EXPECT_GT(left, 0) << "no particle left the grid: the scene shows nothing of leaving";
    }
}

// The velocity of ft_node_velocity on the copy is the rectilinear one,
// turned, to rounding, at points all over the grid.
TEST(Curvilinear, SampledVelocityIsTheRectilinearOneTurned)
{
    CopyScene sc(FT_FRAME_AXES);
    std::vector<double> pos, copied, times;
    for (int a = 0; a <= 40; ++a)
        for (int b = 0; b <= 40; ++b) {
            const double y = 0.01 + 7.98 * a / 40, x = 0.01 + 9.98 * b / 40;  // inside
            pos.insert(pos.end(), {y, x});
            const std::array<double, 2> p = turned(y, x, turn_angle);
            copied.insert(copied.end(), {p[0], p[1]});
            times.push_back(0.1 * (a % 25));
        }
    const size_t n = times.size();
    std::vector<double> want(2 * n), got(2 * n);
    const ft_node_field straight = sc.straight.field(), copy = sc.copy.field();
    const gk_options plain = options_of(nullptr), model = options_of(&sc.grid.model);
    ASSERT_EQ(ft_node_velocity(&straight, pos.data(), times.data(), n, want.data(), &plain), GK_OK);
    ASSERT_EQ(ft_node_velocity(&copy, copied.data(), times.data(), n, got.data(), &model), GK_OK);
    for (size_t s = 0; s < n; ++s) {
        const std::array<double, 2> back = turned(got[2 * s], got[2 * s + 1], -turn_angle);
        EXPECT_NEAR(back[0], want[2 * s], 1e-11) << "point " << s;
        EXPECT_NEAR(back[1], want[2 * s + 1], 1e-11) << "point " << s;
    }
}

// ---------------------------------------------------------------------------
// A curved grid: cells and bits
// ---------------------------------------------------------------------------

// An annulus sector: rows along the radius, columns along the angle,
// unevenly spaced, so no cell is a parallelogram.
Grid curved_grid(uint64_t ny = 31, uint64_t nx = 47)
{
    return Grid(ny, nx, [ny, nx](uint64_t i, uint64_t j) {
        const double r = 2.0 + 3.0 * std::pow(static_cast<double>(i) / static_cast<double>(ny - 1), 1.3);
        const double a = 2.4 * static_cast<double>(j) / static_cast<double>(nx - 1) +
                         0.05 * std::sin(0.3 * static_cast<double>(i));
        return std::array<double, 2>{r * std::sin(a), r * std::cos(a)};
    });
}

std::array<double, 3> curved_value(double t, uint64_t, uint64_t i, uint64_t j)
{
    const double a = 0.1 * static_cast<double>(j), r = 0.2 * static_cast<double>(i);
    return {std::cos(a) * (1 + 0.3 * t) + 0.2 * r, -std::sin(a) + 0.1 * r * r, 0.05 * std::sin(a + r)};
}

// Points scattered over the grid's box (some outside the grid).
std::vector<double> scattered_points(size_t n, int ndim)
{
    std::vector<double> p;
    uint64_t state = 12345;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * 0x1p-53;
    };
    for (size_t s = 0; s < n; ++s) {
        if (ndim == 3) p.push_back(3.0 * next());
        p.push_back(5.0 * next());
        p.push_back(-3.5 + 8.5 * next());
    }
    return p;
}

// The cell holding p, found by trying every cell with an exact-enough
// test (twice the precision is not needed: the points are not on edges
// to rounding), and the inverse of its bilinear map by many Newton steps.
bool reference_cell(const Grid &g, double py, double px, uint64_t &ci, uint64_t &cj, double &eta, double &xi)
{
    auto node = [&](uint64_t i, uint64_t j, int c) { return c == 0 ? g.y[i * g.nx + j] : g.x[i * g.nx + j]; };
    for (uint64_t i = 0; i + 1 < g.ny; ++i)
        for (uint64_t j = 0; j + 1 < g.nx; ++j) {
            double qy[4], qx[4];
            for (int k = 0; k < 4; ++k) {
                qy[k] = node(i + (k >> 1), j + (k & 1), 0);
                qx[k] = node(i + (k >> 1), j + (k & 1), 1);
            }
            double a = 0.5, b = 0.5, miss = 0;
            for (int it = 0; it < 50; ++it) {
                const double fy = qy[0] * (1 - a) * (1 - b) + qy[1] * a * (1 - b) + qy[2] * (1 - a) * b + qy[3] * a * b - py;
                const double fx = qx[0] * (1 - a) * (1 - b) + qx[1] * a * (1 - b) + qx[2] * (1 - a) * b + qx[3] * a * b - px;
                const double ya = (qy[1] - qy[0]) * (1 - b) + (qy[3] - qy[2]) * b;
                const double yb = (qy[2] - qy[0]) * (1 - a) + (qy[3] - qy[1]) * a;
                const double xa = (qx[1] - qx[0]) * (1 - b) + (qx[3] - qx[2]) * b;
                const double xb = (qx[2] - qx[0]) * (1 - a) + (qx[3] - qx[1]) * a;
                const double det = xa * yb - xb * ya;
                a -= (yb * fx - xb * fy) / det;
                b -= (xa * fy - ya * fx) / det;
                miss = std::fabs(fy) + std::fabs(fx);
            }
            if (miss < 1e-9 && a >= -1e-12 && a <= 1 + 1e-12 && b >= -1e-12 && b <= 1 + 1e-12) {
                ci = i;
                cj = j;
                eta = b;
                xi = a;
                return true;
            }
        }
    return false;
}

// Every sampled velocity is the bilinear interpolation, at the reference
// fractions of the reference cell, of that cell's node values; points in
// no cell get NaN.
TEST(Curvilinear, PointsTakeTheCellThatHoldsThemAndItsFractions)
{
    const Grid g = curved_grid();
    NodeFieldData d = indexed_field(g, 0, {}, curved_value);
    const ft_node_field f = d.field();
    const std::vector<double> pos = scattered_points(3000, 2);
    const size_t n = pos.size() / 2;
    std::vector<double> v(2 * n);
    const gk_options o = options_of(&g.model);
    ASSERT_EQ(ft_node_velocity(&f, pos.data(), nullptr, n, v.data(), &o), GK_OK);
    int inside = 0, outside = 0;
    for (size_t s = 0; s < n; ++s) {
        uint64_t i, j;
        double eta, xi;
        if (!reference_cell(g, pos[2 * s], pos[2 * s + 1], i, j, eta, xi)) {
            EXPECT_TRUE(std::isnan(v[2 * s]) && std::isnan(v[2 * s + 1])) << "point " << s;
            ++outside;
            continue;
        }
        ++inside;
        for (int c = 0; c < 2; ++c) {
            auto at = [&](uint64_t a, uint64_t b) { return curved_value(0, 0, a, b)[c]; };
            const double want = (at(i, j) * (1 - xi) + at(i, j + 1) * xi) * (1 - eta) +
                                (at(i + 1, j) * (1 - xi) + at(i + 1, j + 1) * xi) * eta;
            EXPECT_NEAR(v[2 * s + c], want, 1e-12) << "point " << s << " component " << c;
        }
    }
    EXPECT_GT(inside, 1000);
    EXPECT_GT(outside, 100);
}

// The same particles give the same bits on every vector path and thread
// count, in another order (other lanes, other cells to start searching
// from), and in windows of two snapshots; in 2-D and 3-D.
TEST(Curvilinear, BitsAreTheSameOnEveryPathThreadCountOrderAndWindow)
{
    const Grid g = curved_grid();
    for (uint64_t levels : {uint64_t{0}, uint64_t{4}}) {
        const int ndim = levels == 0 ? 2 : 3;
        NodeFieldData d = indexed_field(g, levels, {0.0, 0.7, 1.5, 2.0}, curved_value);
        const std::vector<double> pos = scattered_points(300, ndim);
        for (int32_t method : {FT_RK4, FT_RK45}) {
            const ft_advect_params p = params_of(method, 2.0, 0.02);
            Particles want = particles(pos, ndim, 0.0);
            ASSERT_EQ(advect(d.field(), p, want, options_of(&g.model, 1, GK_PATH_SCALAR)), GK_OK);
            int moved = 0;
            for (size_t s = 0; s < want.n(); ++s) moved += want.steps[s] > 5;
            EXPECT_GT(moved, 50);
            for (int32_t path : available_paths())
                for (int32_t threads : {1, 3}) {
                    Particles r = particles(pos, ndim, 0.0);
                    ASSERT_EQ(advect(d.field(), p, r, options_of(&g.model, threads, path)), GK_OK);
                    EXPECT_TRUE(r == want) << "path " << path << " threads " << threads;
                }
            // Reversed order.
            std::vector<double> reversed;
            for (size_t s = want.n(); s-- > 0;)
                reversed.insert(reversed.end(), pos.begin() + ndim * s, pos.begin() + ndim * (s + 1));
            Particles r = particles(reversed, ndim, 0.0);
            ASSERT_EQ(advect(d.field(), p, r, options_of(&g.model, 2)), GK_OK);
            for (size_t s = 0; s < want.n(); ++s) {
                const size_t o = want.n() - 1 - s;
                for (int c = 0; c < ndim; ++c)
                    EXPECT_EQ(std::memcmp(&r.pos[o * ndim + c], &want.pos[s * ndim + c], 8), 0);
                EXPECT_EQ(r.reasons[o], want.reasons[s]);
            }
            // Windows of two snapshots.
            Particles w = particles(pos, ndim, 0.0);
            uint64_t first = 0;
            for (int calls = 0;; ++calls) {
                ASSERT_LT(calls, 50);
                ft_advect_state st;
                ASSERT_EQ(advect(d.field(first, 2), p, w, options_of(&g.model, 2), 0, &st), GK_OK);
                if (st.waiting == 0) break;
                first = st.need_first;
            }
            EXPECT_TRUE(w == want) << "windows, method " << method;
        }
    }
}

// The literal transcription of the header (every cell scanned in order,
// the node values turned and converted corner by corner) gives the bits of
// every vector path and thread count: flat and on a sphere, components
// along x and y or along the grid lines, with NaN land under no-slip, 2-D
// and 3-D (z on uneven levels), every method.
TEST(Curvilinear, VectorPathsAndThreadsGiveTheTranscriptionsBits)
{
    struct Variant {
        const char *name;
        bool sphere;
        int32_t frame, boundary;
        uint64_t levels;
    };
    const Variant variants[] = {{"flat, x y", false, FT_FRAME_AXES, FT_BOUNDARY_STOP, 0},
                                {"sphere, grid lines", true, FT_FRAME_GRID, FT_BOUNDARY_STOP, 0},
                                {"flat, grid lines, no-slip land", false, FT_FRAME_GRID, FT_BOUNDARY_NO_SLIP, 0},
                                {"3-D sphere, grid lines, free-slip land", true, FT_FRAME_GRID,
                                 FT_BOUNDARY_FREE_SLIP, 4}};
    for (const Variant &v : variants) {
        // The annulus sector in degrees near the equator on a sphere.
        Grid g = curved_grid(13, 17);
        if (v.sphere) {
            for (double &y : g.y) y = 10 * y;
            for (double &x : g.x) x = 100 + 10 * x;
            g.model.mesh = FT_MESH_SPHERICAL;
            g.model.earth_radius = 50;  // particles go far
        }
        g.model.velocity_frame = v.frame;
        g.model.boundary = v.boundary;
        NodeFieldData d = indexed_field(g, v.levels, {0.0, 0.7, 1.5}, [&](double t, uint64_t k, uint64_t i, uint64_t j) {
            std::array<double, 3> w = curved_value(t, k, i, j);
            if (v.boundary != FT_BOUNDARY_STOP && (i * 7 + j * 3 + k) % 11 == 0) w[1] = std::nan("");
            return w;
        });
        // Levels on uneven depths (the values, by level index, stay).
        if (v.levels != 0) d.axes[0] = coordinate_axis({0.0, 0.5, 1.75, 2.0});
        const int ndim = v.levels == 0 ? 2 : 3;
        std::vector<double> pos = scattered_points(120, ndim);
        if (v.sphere)
            for (size_t s = 0; s < pos.size(); s += ndim) {
                pos[s + ndim - 2] *= 10;
                pos[s + ndim - 1] = 100 + 10 * pos[s + ndim - 1];
            }
        const ft_node_field f = d.field();
        for (int32_t method : {FT_EULER, FT_RK4, FT_HEUN, FT_RK45}) {
            const ft_advect_params p = params_of(method, 1.5, 0.02);
            const Particles want = transcribed(f, p, particles(pos, ndim, 0.0), &g.model);
            int moved = 0;
            for (uint64_t s = 0; s < want.n(); ++s) moved += want.steps[s] > 5;
            EXPECT_GT(moved, 20) << v.name;
            for (int32_t path : available_paths())
                for (int32_t threads : {1, 3}) {
                    Particles r = particles(pos, ndim, 0.0);
                    ASSERT_EQ(advect(f, p, r, options_of(&g.model, threads, path)), GK_OK);
                    EXPECT_TRUE(r == want) << v.name << ", method " << method << " path " << path
                                           << " threads " << threads;
                }
        }
    }
}

// ---------------------------------------------------------------------------
// Global grids: x periodic
// ---------------------------------------------------------------------------

// A global grid of ny rows (latitudes -60 .. 60) and nx columns going
// round in longitude, each row shifted and the nodes wobbled, so that no
// row starts at the same longitude and no cell is a parallelogram.
Grid global_grid(uint64_t ny, uint64_t nx, double wobble)
{
    Grid g(ny, nx, [=](uint64_t i, uint64_t j) {
        const double fi = static_cast<double>(i), fj = static_cast<double>(j);
        return std::array<double, 2>{-60 + 120 * fi / static_cast<double>(ny - 1) + wobble * std::sin(0.7 * fj),
                                     -30 + 360 * fj / static_cast<double>(nx) + 3 * fi +
                                         wobble * std::sin(0.5 * fi + 0.3 * fj)};
    });
    g.model.mesh = FT_MESH_SPHERICAL;
    g.model.periodic = 2;
    g.model.period[1] = 360;
    return g;
}

// A zonal jet on a global grid whose rows are parallels (no wobble) but
// start at other longitudes: particles go round the globe several times,
// across the seam, as on the rectilinear periodic grid of the same
// latitudes, to rounding, and stand in [x0, x0 + 360), x0 the least node
// longitude.
TEST(Curvilinear, AZonalJetGoesRoundAGlobalGridAsOnAxes)
{
    constexpr double R = 6371000.0;
    const uint64_t ny = 25, nx = 72;
    const Grid g = global_grid(ny, nx, 0.0);
    auto jet = [](double lat) { return 40.0 * std::exp(-lat * lat / 400.0); };
    NodeFieldData curved = indexed_field(g, 0, {}, [&](double, uint64_t, uint64_t i, uint64_t j) {
        return std::array<double, 3>{0.0, jet(g.y[i * nx + j]), 0};
    });
    NodeFieldData straight;
    straight.axes = {uniform_axis(ny, -60, 5), uniform_axis(nx, 0, 5)};
    straight.sample([&](double, const double *p) { return std::array<double, 3>{0.0, jet(p[0]), 0}; });
    ft_field_model axes_model = ft_field_model_default();
    axes_model.mesh = FT_MESH_SPHERICAL;
    axes_model.periodic = 2;
    const std::vector<double> start = {-20.0, 350.0, -7.5, 100.0, 0.0, 10.0, 12.3, 200.0, 33.0, 300.0};
    const ft_advect_params p = params_of(FT_RK4, 100 * 86400.0, 3600.0);
    Particles want = particles(start, 2, 0.0), got = particles(start, 2, 0.0);
    ASSERT_EQ(advect(straight.field(), p, want, options_of(&axes_model)), GK_OK);
    ASSERT_EQ(advect(curved.field(), p, got, options_of(&g.model)), GK_OK);
    const double x0 = *std::min_element(g.x.begin(), g.x.end());
    int turns = 0;
    for (size_t s = 0; s < got.n(); ++s) {
        EXPECT_EQ(got.reasons[s], FT_REACHED_END) << s;
        EXPECT_NEAR(got.pos[2 * s], want.pos[2 * s], 1e-9) << s;
        double miss = std::fabs(got.pos[2 * s + 1] - want.pos[2 * s + 1]);
        miss = std::fmin(miss, 360 - miss);
        EXPECT_LT(miss, 1e-7) << s;
        EXPECT_GE(got.pos[2 * s + 1], x0);
        EXPECT_LT(got.pos[2 * s + 1], x0 + 360);
        const double rate = jet(start[2 * s]) / (R * std::cos(start[2 * s] * pi / 180)) * 180 / pi;
        turns += rate * 100 * 86400.0 / 360 > 2;
    }
    EXPECT_GE(turns, 3) << "the scene should take particles round several times";
}

// On a wobbled global grid, across the seam, with components along the
// grid lines and unsteady: the transcription's bits on every vector path
// and thread count, every method; and a start given a period away lands
// where the wrapped one does.
TEST(Curvilinear, GlobalGridsGiveTheTranscriptionsBits)
{
    Grid g = global_grid(11, 24, 1.5);
    g.model.velocity_frame = FT_FRAME_GRID;
    g.model.earth_radius = 2;  // particles go far: about 30 degrees
    NodeFieldData d = indexed_field(g, 0, {0.0, 0.5, 1.0}, curved_value);
    const ft_node_field f = d.field();
    std::vector<double> pos;
    uint64_t state = 99;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * 0x1p-53;
    };
    for (int s = 0; s < 120; ++s) pos.insert(pos.end(), {-65 + 130 * next(), -400 + 800 * next()});
    for (int32_t method : {FT_EULER, FT_RK4, FT_HEUN, FT_RK45}) {
        ft_advect_params p = params_of(method, 1.0, 0.01);
        p.dt_max = method == FT_RK45 ? 0.02 : 0;
        const Particles want = transcribed(f, p, particles(pos, 2, 0.0), &g.model);
        // Crossings of the seam: the end more than half a turn from the
        // start, both in [x0, x0 + 360).
        const double x0 = *std::min_element(g.x.begin(), g.x.end());
        int moved = 0, crossed = 0;
        for (uint64_t s = 0; s < want.n(); ++s) {
            if (want.reasons[s] == FT_OUTSIDE) continue;
            moved += want.steps[s] > 20;
            const double from = x0 + std::fmod(std::fmod(pos[2 * s + 1] - x0, 360.0) + 360.0, 360.0);
            crossed += std::fabs(want.pos[2 * s + 1] - from) > 180;
        }
        EXPECT_GT(moved, 40);
        EXPECT_GT(crossed, 3) << "the scene should cross the seam";
        for (int32_t path : available_paths())
            for (int32_t threads : {1, 3}) {
                Particles r = particles(pos, 2, 0.0);
                ASSERT_EQ(advect(f, p, r, options_of(&g.model, threads, path)), GK_OK);
                EXPECT_TRUE(r == want) << "method " << method << " path " << path << " threads " << threads;
            }
    }
}

// Starts outside the grid (in its box, past its edges, NaN) are not
// traced; a particle carried out stops at its last step inside.
TEST(Curvilinear, ParticlesOutsideAreNotTracedAndLeavingOnesStop)
{
    const Grid g = curved_grid();
    NodeFieldData d = indexed_field(g, 0, {}, [](double, uint64_t, uint64_t, uint64_t) {
        return std::array<double, 3>{0.0, 1.0, 0};  // x grows
    });
    // (0, 0) lies inside the annulus' hole; (3, 2) in the grid.
    const std::vector<double> pos = {0.0, 0.0, 100.0, 0.0, std::nan(""), 3.0, 3.0, 2.0};
    Particles r = particles(pos, 2, 0.0);
    ASSERT_EQ(advect(d.field(), params_of(FT_RK4, 50.0, 0.05), r, options_of(&g.model)), GK_OK);
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(r.reasons[s], FT_OUTSIDE) << s;
        EXPECT_TRUE(same_bits({r.pos[2 * s], r.pos[2 * s + 1]}, {pos[2 * s], pos[2 * s + 1]}) ||
                    std::isnan(pos[2 * s]));
    }
    EXPECT_EQ(r.reasons[3], FT_LEFT_DOMAIN);
    EXPECT_EQ(r.pos[6], 3.0);           // moved along x only
    EXPECT_GT(r.pos[7], 2.0);
    // The last step inside: one more step of 0.05 would pass the outer
    // edge, chords between nodes on radius 5 (less than 0.002 inside it).
    EXPECT_LE(std::hypot(r.pos[6], r.pos[7]), 5.0);
    EXPECT_GT(std::hypot(r.pos[6], r.pos[7] + 0.05), 5.0 - 0.002);
}

// ---------------------------------------------------------------------------
// Degrees on a sphere
// ---------------------------------------------------------------------------

// Solid-body rotation about the polar axis on a grid of lat/lon nodes
// sheared along longitude: u = omega R cos(lat) at every node, so every
// node's longitude rate is omega and a particle keeps its latitude.
TEST(Curvilinear, SolidBodyRotationOnASphereKeepsParallels)
{
    constexpr double R = 6371000.0;
    static const double omega = 2 * pi / (30 * 86400.0);
    Grid g(21, 41, [](uint64_t i, uint64_t j) {
        const double lat = -60 + 6.0 * static_cast<double>(i);
        return std::array<double, 2>{lat, 10.0 + 4.0 * static_cast<double>(j) + 0.1 * lat};
    });
    g.model.mesh = FT_MESH_SPHERICAL;
    NodeFieldData d = indexed_field(g, 0, {}, [&g](double, uint64_t, uint64_t i, uint64_t j) {
        const double lat = g.y[i * g.nx + j];
        return std::array<double, 3>{0.0, omega * R * std::cos(lat * pi / 180), 0};
    });
    const std::vector<double> pos = {-45.0, 30.0, 0.0, 40.0, 33.3, 35.0, 50.0, 30.0};
    Particles r = particles(pos, 2, 0.0);
    const double days = 86400.0;
    ASSERT_EQ(advect(d.field(), params_of(FT_RK4, 10 * days, 0.1 * days), r, options_of(&g.model)), GK_OK);
    for (size_t s = 0; s < r.n(); ++s) {
        EXPECT_EQ(r.reasons[s], FT_REACHED_END) << s;
        EXPECT_NEAR(r.pos[2 * s], pos[2 * s], 1e-9) << s;
        // A third of a turn in ten days: 120 degrees of longitude.
        EXPECT_NEAR(r.pos[2 * s + 1], pos[2 * s + 1] + 120.0, 1e-6) << s;
    }
}

// On one thread, every method, 2-D and 3-D, steady and unsteady, and
// ft_node_velocity on a curvilinear grid fit the stack flowtrace_fields.h
// documents.
TEST(Curvilinear, CallsFitTheDocumentedStack)
{
#ifdef STACK_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers change the frames";
#endif
    constexpr size_t room = 64 * 1024, documented = test_support::documented_node_stack_need;
    const size_t own = test_support::stack_touched_by([] {}, room);
    const Grid g = curved_grid();
    size_t most = 0;
    for (uint64_t levels : {uint64_t{0}, uint64_t{3}})
        for (bool steady : {true, false}) {
            const int ndim = levels == 0 ? 2 : 3;
            NodeFieldData d = indexed_field(g, levels, steady ? std::vector<double>{} : std::vector<double>{0, 1, 2},
                                            curved_value);
            const ft_node_field f = d.field();
            const std::vector<double> pos = scattered_points(100, ndim);
            for (int32_t method : {FT_EULER, FT_RK4, FT_HEUN, FT_RK45}) {
                Particles r = particles(pos, ndim, 0.0);
                gk_status status = GK_ERR_ARGUMENT;
                const size_t need = test_support::stack_touched_by(
                    [&] { status = advect(f, params_of(method, 2.0, 0.05), r, options_of(&g.model)); }, room) - own;
                EXPECT_EQ(status, GK_OK);
                EXPECT_LE(need, documented) << "ndim " << ndim << " method " << method;
                most = std::max(most, need);
            }
            std::vector<double> at(100, 0.5), v(100 * ndim);
            gk_status status = GK_ERR_ARGUMENT;
            const gk_options o = options_of(&g.model);
            const size_t need = test_support::stack_touched_by(
                [&] { status = ft_node_velocity(&f, pos.data(), at.data(), 100, v.data(), &o); }, room) - own;
            EXPECT_EQ(status, GK_OK);
            EXPECT_LE(need, documented) << "node velocity, ndim " << ndim;
            most = std::max(most, need);
        }
    std::printf("curvilinear calls: at most %zu bytes of stack\n", most);
}

// ---------------------------------------------------------------------------
// Refused grids
// ---------------------------------------------------------------------------

TEST(Curvilinear, InvalidGridsAreRefusedWithNothingWritten)
{
    const Grid good = curved_grid(6, 7);
    NodeFieldData d = indexed_field(good, 0, {}, curved_value);
    struct Case {
        const char *what;
        std::function<void(Grid &, ft_node_field &)> spoil;
    };
    const Case cases[] = {
        {"NaN coordinate", [](Grid &g, ft_node_field &) { g.x[9] = std::nan(""); }},
        {"infinite coordinate", [](Grid &g, ft_node_field &) { g.y[3] = INFINITY; }},
        {"folded cell", [](Grid &g, ft_node_field &) { std::swap(g.x[8], g.x[9]); std::swap(g.y[8], g.y[9]); }},
        {"flat corner", [](Grid &g, ft_node_field &) {
             g.y[8] = 0.5 * (g.y[1] + g.y[7]);  // node (1, 1) on the diagonal of cell (0, 0)
             g.x[8] = 0.5 * (g.x[1] + g.x[7]);
         }},
        {"cells turning both ways", [](Grid &g, ft_node_field &) {
             for (uint64_t j = 0; j < g.nx; ++j) g.x[j] = g.x[2 * g.nx + j];  // row 0 past row 1
         }},
        {"only y nodes", [](Grid &g, ft_node_field &) { g.model.node_x = nullptr; }},
        {"strides without nodes", [](Grid &g, ft_node_field &) {
             g.model.node_x = g.model.node_y = nullptr;
         }},
        {"frame along grid lines without nodes", [](Grid &g, ft_node_field &) {
             g.model = ft_field_model_default();
             g.model.velocity_frame = FT_FRAME_GRID;
         }},
        {"unknown frame", [](Grid &g, ft_node_field &) { g.model.velocity_frame = 2; }},
        {"nonzero reserved2", [](Grid &g, ft_node_field &) { g.model.reserved2 = 1; }},
        {"x axis not an index axis", [](Grid &, ft_node_field &f) { f.axes[1].spacing = 2; }},
        {"y axis with an origin", [](Grid &, ft_node_field &f) { f.axes[0].origin = 1; }},
        {"periodic x without a period", [](Grid &g, ft_node_field &) { g.model.periodic = 2; }},
        {"periodic y", [](Grid &g, ft_node_field &) { g.model.periodic = 1; }},
        {"periodic x, a cell wider than a quarter period", [](Grid &g, ft_node_field &) {
             g.model.periodic = 2;
             g.model.period[1] = 8;
         }},
        {"periodic x, the seam cells folded", [](Grid &g, ft_node_field &) {
             g.model.periodic = 2;
             g.model.period[1] = 100;
         }},
        {"free-slip on x, y components", [](Grid &g, ft_node_field &) {
             g.model.boundary = FT_BOUNDARY_FREE_SLIP;
         }},
        {"latitude past 90", [](Grid &g, ft_node_field &) {
             g.model.mesh = FT_MESH_SPHERICAL;
             for (double &y : g.y) y = y * 30;
         }},
        {"strides past 2^53", [](Grid &g, ft_node_field &) { g.model.node_y_strides[0] = int64_t{1} << 52; }},
    };
    for (const Case &c : cases) {
        Grid g = good;
        ft_node_field f = d.field();
        c.spoil(g, f);
        const std::vector<double> pos = {1.0, 3.0, 2.5, 1.0};
        Particles r = particles(pos, 2, 0.0);
        r.reasons.assign(2, 77);
        const Particles before = r;
        const gk_options o = options_of(&g.model);
        EXPECT_EQ(advect(f, params_of(FT_RK4, 1.0, 0.1), r, o), GK_ERR_ARGUMENT) << c.what;
        EXPECT_TRUE(r == before) << c.what;
        std::vector<double> v(4, 7.0);
        EXPECT_EQ(ft_node_velocity(&f, pos.data(), nullptr, 2, v.data(), &o), GK_ERR_ARGUMENT) << c.what;
        EXPECT_EQ(v, std::vector<double>(4, 7.0)) << c.what;
    }
    // The good grid itself is taken (the cases above spoil one thing each).
    Grid g = good;
    ft_node_field f = d.field();
    std::vector<double> v(4);
    const double pos[4] = {1.0, 3.0, 2.5, 1.0};
    const gk_options o = options_of(&g.model);
    EXPECT_EQ(ft_node_velocity(&f, pos, nullptr, 2, v.data(), &o), GK_OK);
}

}  // namespace
