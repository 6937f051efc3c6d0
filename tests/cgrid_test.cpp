// ft_advect on C-grid velocities (staggering FT_STAGGER_C): the
// transcription's bits on every vector path, thread count and window; the
// two models' index conventions giving one field the same bits; the
// interpolation's shape inside a cell; Stommel's closed-basin gyre (every
// particle kept inside, closed streamlines back at their start, the error
// falling at the scheme's order); coasts of NaN faces; refused models.

#include "flowtrace.h"
#include "advect_particles.h"
#include "node_field_builder.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using test_support::advect;
using test_support::available_paths;
using test_support::coordinate_axis;
using test_support::NodeFieldData;
using test_support::options_of;
using test_support::particles;
using test_support::Particles;
using test_support::transcribed;
using test_support::Scene;
using test_support::advect_in_windows;
using test_support::lattice;
using test_support::node_methods;
using test_support::stretched_coords;
using test_support::uniform_axis;

constexpr double pi = 3.14159265358979323846;

ft_advect_params params_of(int32_t method, double t1, double dt)
{
    ft_advect_params p = test_support::params_of(method, t1, dt);
    // The tangential velocity jumps across a face, which Heun's error
    // estimate sees at any step size (its steps never grow back): a bound.
    p.max_steps = 3000;
    return p;
}

ft_field_model c_grid(uint32_t upper_faces)
{
    ft_field_model m = ft_field_model_default();
    m.staggering = FT_STAGGER_C;
    m.upper_faces = upper_faces;
    return m;
}

// Face values of smooth flows on every kind of axis the engine takes.
std::vector<Scene> scenes()
{
    std::vector<Scene> all;
    {  // MITgcm's convention, flat, steady, uniform axes.
        Scene s;
        s.name = "mitgcm-flat";
        s.data.axes = {uniform_axis(21, 0, 0.5), uniform_axis(31, -3, 0.4)};
        s.data.sample([](double, const double *p) {
            return std::array<double, 3>{std::sin(p[1]) * 0.6, 0.8 + 0.3 * std::cos(p[0] + p[1]), 0};
        });
        s.model = c_grid(FT_C_MITGCM);
        const double lo[2] = {0, -3}, hi[2] = {10, 9};
        s.start = lattice(2, lo, hi, 10);
        s.t1 = 6;
        s.dt = 0.05;
        all.push_back(std::move(s));
    }
    {  // NEMO's 3-D convention: depth levels (w up), stretched axes, a float32 series.
        Scene s;
        s.name = "nemo-3d-depth-unsteady-f32";
        s.data.ndim = 3;
        s.data.float32 = true;
        s.data.axes = {coordinate_axis({0, 5, 15, 40, 90, 200}), coordinate_axis(stretched_coords(0, 1, 14, 0.2)),
                       uniform_axis(17, 0, 1)};
        s.data.times = {0, 4, 8, 12};
        s.data.sample([](double t, const double *p) {
            return std::array<double, 3>{0.6 * std::sin(p[2] * 0.7 + t * 0.1),
                                         0.5 * std::cos(p[2] * 0.4) + 0.2 * std::sin(t),
                                         0.9 + 0.3 * std::sin(p[1] - 0.2 * t)};
        });
        s.model = c_grid(FT_C_NEMO_3D);
        s.model.vertical = FT_W_UP;
        const double lo[3] = {0, 0, 0}, hi[3] = {200, 13, 16};
        s.start = lattice(3, lo, hi, 6);
        s.t1 = 11;
        s.dt = 0.1;
        all.push_back(std::move(s));
    }
    {  // A global NEMO ocean in degrees, periodic longitude, land as NaN faces.
        Scene s;
        s.name = "nemo-spherical-periodic-free-slip";
        s.data.axes = {uniform_axis(27, -65, 5), uniform_axis(60, 0, 6)};
        s.data.sample([](double, const double *p) {
            const double lat = p[0] * pi / 180, lon = p[1] * pi / 180;
            return std::array<double, 3>{2 * std::sin(2 * lon) * std::cos(lat),
                                         15 * std::cos(lat) + 3 * std::cos(3 * lon), 0};
        });
        for (int c = 0; c < 2; ++c)  // a continent: faces 20..30 E, 10..25 N
            for (uint64_t i = 15; i < 19; ++i)
                for (uint64_t j = 4; j < 6; ++j) s.data.values[c][0][i * 60 + j] = NAN;
        s.model = c_grid(FT_C_NEMO_2D);
        s.model.mesh = FT_MESH_SPHERICAL;
        s.model.periodic = 2;
        s.model.boundary = FT_BOUNDARY_FREE_SLIP;
        const double lo[2] = {-65, -30}, hi[2] = {65, 390};
        s.start = lattice(2, lo, hi, 12);
        s.t1 = 40 * 86400.0;
        s.dt = 6 * 3600.0;
        all.push_back(std::move(s));
    }
    {  // Doubly periodic, MITgcm's convention, descending x coordinates.
        Scene s;
        s.name = "mitgcm-doubly-periodic-coords";
        s.data.axes = {uniform_axis(16, 0, 0.5), coordinate_axis(stretched_coords(10, -0.7, 18, 0.15))};
        s.data.sample([](double, const double *p) {
            return std::array<double, 3>{0.7 + 0.2 * std::sin(p[1]), -1 + 0.3 * std::cos(p[0]), 0};
        });
        s.model = c_grid(FT_C_MITGCM);
        s.model.periodic = 1;
        const double lo[2] = {-2, -2}, hi[2] = {10, 10};
        s.start = lattice(2, lo, hi, 9);
        s.t1 = 20;
        s.dt = 0.1;
        all.push_back(std::move(s));
    }
    return all;
}

// Every scene through every method, vector path and thread count: the
// transcription's bits.
TEST(CGrid, VectorPathsAndThreadsGiveTheTranscriptionsBits)
{
    const std::vector<int32_t> paths = available_paths();
    for (Scene &sc : scenes())
        for (int32_t m : node_methods) {
            const ft_node_field f = sc.data.field();
            const ft_advect_params p = params_of(m, sc.t1, sc.dt);
            Particles want = sc.start;
            reference::advect(&f, &p, want.pos.data(), want.t.data(), want.reasons.data(),
                              want.n(), want.steps.data(), want.h.data(), &sc.model);
            int moved = 0;
            for (uint64_t s = 0; s < want.n(); ++s) {
                moved += want.steps[s] > 10;
                if (want.reasons[s] == FT_OUTSIDE) want.h[s] = 0;
            }
            EXPECT_GT(moved, static_cast<int>(want.n() / 3)) << sc.name;
            for (int32_t path : paths)
                for (int32_t threads : {1, 3}) {
                    Particles r = sc.start;
                    ASSERT_EQ(advect(f, p, r, options_of(&sc.model, threads, path)), GK_OK);
                    EXPECT_TRUE(r == want) << sc.name << " method " << m << " path " << path
                                           << " threads " << threads;
                }
        }
}

// Windows of two snapshots, as the calls ask for them, give the bits of
// the whole series.
TEST(CGrid, WindowsGiveTheBitsOfTheWholeSeries)
{
    Scene sc = std::move(scenes()[1]);
    for (int32_t m : node_methods) {
        const ft_advect_params p = params_of(m, sc.t1, sc.dt);
        Particles want = sc.start;
        ASSERT_EQ(advect(sc.data.field(), p, want, options_of(&sc.model, 2)), GK_OK);
        bool ok = false;
        const Particles r = advect_in_windows(sc, p, ok);
        ASSERT_TRUE(ok) << "method " << m;
        EXPECT_TRUE(r == want) << "method " << m;
    }
}

// Inside a cell u is linear in x alone and v in y alone: u the same at
// every y, v the same at every x, each exactly the face lerp; and the
// rows and columns a convention does not use are never read (NaN there
// changes nothing).
TEST(CGrid, EachComponentIsLinearBetweenItsTwoFaces)
{
    NodeFieldData d;
    d.axes = {uniform_axis(4, 0, 1), uniform_axis(5, 0, 1)};
    d.sample([](double, const double *p) { return std::array<double, 3>{p[0] * 3 + p[1], p[0] - p[1] * 2, 0}; });
    // MITgcm: u's last row and v's last column lie past the cells.
    for (uint64_t j = 0; j < 5; ++j) d.values[1][0][3 * 5 + j] = NAN;
    for (uint64_t i = 0; i < 4; ++i) d.values[0][0][i * 5 + 4] = NAN;
    const ft_field_model m = c_grid(FT_C_MITGCM);
    const gk_options o = options_of(&m);
    const ft_node_field f = d.field();
    const double pts[] = {1.25, 2.5, 1.75, 2.5, 1.25, 2.125, 2.5, 3.75, 0, 0, 3, 4};
    double v[12];
    ASSERT_EQ(ft_node_velocity(&f, pts, nullptr, 6, v, &o), GK_OK);
    const auto face = [&](int c, uint64_t i, uint64_t j) { return d.values[c][0][i * 5 + j]; };
    const auto lerp = [](double a, double b, double t) { return a + (b - a) * t; };
    // (1.25, 2.5): cell (1, 2), fy 0.25, fx 0.5.
    EXPECT_EQ(v[0], lerp(face(0, 1, 2), face(0, 2, 2), 0.25));
    EXPECT_EQ(v[1], lerp(face(1, 1, 2), face(1, 1, 3), 0.5));
    EXPECT_EQ(v[3], v[1]) << "u does not change along y inside the cell";
    EXPECT_EQ(v[4], v[0]) << "v does not change along x inside the cell";
    EXPECT_EQ(v[6], lerp(face(0, 2, 3), face(0, 3, 3), 0.5));
    EXPECT_EQ(v[7], lerp(face(1, 2, 3), face(1, 2, 4), 0.75));
    for (int q = 0; q < 12; ++q) EXPECT_FALSE(std::isnan(v[q])) << q;
    // NEMO: the same field with u, v one row / column later gives the same bits.
    NodeFieldData e = d;
    for (uint64_t i = 0; i < 4; ++i)
        for (uint64_t j = 0; j < 5; ++j) {
            e.values[1][0][i * 5 + j] = d.values[1][0][((i + 3) % 4) * 5 + j];
            e.values[0][0][i * 5 + j] = d.values[0][0][i * 5 + (j + 4) % 5];
        }
    const ft_field_model nemo = c_grid(FT_C_NEMO_2D);
    const gk_options on = options_of(&nemo);
    const ft_node_field g = e.field();
    double w[12];
    ASSERT_EQ(ft_node_velocity(&g, pts, nullptr, 6, w, &on), GK_OK);
    for (int q = 0; q < 12; ++q) EXPECT_EQ(std::memcmp(&v[q], &w[q], 8), 0) << q;
}

// Stommel's wind-driven gyre in the unit basin, psi = sin(pi y) (p e^(a x)
// + q e^(b x) - 1), zero on every wall, with its western boundary current.
struct Stommel {
    double a, b, p, q;
    explicit Stommel(double eps)
    {
        const double r = std::sqrt(1 + (2 * pi * eps) * (2 * pi * eps));
        a = (-1 + r) / (2 * eps);
        b = (-1 - r) / (2 * eps);
        p = (1 - std::exp(b)) / (std::exp(a) - std::exp(b));
        q = 1 - p;
    }
    double psi(double y, double x) const
    {
        return std::sin(pi * y) * (p * std::exp(a * x) + q * std::exp(b * x) - 1);
    }
    // The bilinear interpolant of psi at the corners of the n x n cells:
    // the streamfunction of the C-grid's own interpolated flow.
    double psi_h(uint64_t n, double y, double x) const
    {
        const double h = 1.0 / static_cast<double>(n);
        const double i = std::min(std::floor(y / h), static_cast<double>(n - 1));
        const double j = std::min(std::floor(x / h), static_cast<double>(n - 1));
        const double fy = y / h - i, fx = x / h - j;
        const double y0 = i * h, y1 = (i + 1) * h, x0 = j * h, x1 = (j + 1) * h;
        const double s = psi(y0, x0) + (psi(y0, x1) - psi(y0, x0)) * fx;
        const double t = psi(y1, x0) + (psi(y1, x1) - psi(y1, x0)) * fx;
        return s + (t - s) * fy;
    }
    // The C-grid of n x n cells (MITgcm's convention), the face fluxes
    // differences of psi at the corners (u = -dpsi/dy, v = dpsi/dx): no
    // flux through the walls, and none left over in any cell.
    NodeFieldData sampled(uint64_t n) const
    {
        NodeFieldData d;
        const double h = 1.0 / static_cast<double>(n);
        d.axes = {uniform_axis(n + 1, 0, h), uniform_axis(n + 1, 0, h)};
        d.sample([](double, const double *) { return std::array<double, 3>{NAN, NAN, 0}; });
        for (uint64_t i = 0; i <= n; ++i)
            for (uint64_t j = 0; j <= n; ++j) {
                const double y = static_cast<double>(i) * h, x = static_cast<double>(j) * h;
                const double y1 = static_cast<double>(i + 1) * h, x1 = static_cast<double>(j + 1) * h;
                if (i < n) d.values[1][0][i * (n + 1) + j] = -(psi(y1, x) - psi(y, x)) / h;
                if (j < n) d.values[0][0][i * (n + 1) + j] = (psi(y, x1) - psi(y, x)) / h;
            }
        return d;
    }
};

// Where a closed path from (y0, x0) first comes back across the line
// y = y0 moving the way it started, linearly between the two points
// around the crossing: the x it crosses at.
double return_crossing(const std::vector<double> &pts, uint64_t count, double y0)
{
    for (uint64_t i = 20; i + 1 < count; ++i) {
        const double ya = pts[2 * i], yb = pts[2 * i + 2];
        const bool up_start = pts[2] > y0;
        if (up_start ? (ya <= y0 && yb > y0) : (ya >= y0 && yb < y0)) {
            const double f = (y0 - ya) / (yb - ya);
            return pts[2 * i + 1] + (pts[2 * i + 3] - pts[2 * i + 1]) * f;
        }
    }
    return NAN;
}

TEST(CGrid, StommelGyreKeepsParticlesInsideAndClosesItsStreamlines)
{
    const Stommel gyre(0.05);
    const std::vector<double> seeds = {0.5, 0.3, 0.5, 0.1, 0.3, 0.05, 0.8, 0.5, 0.2, 0.02, 0.97, 0.01};
    const uint64_t n_seeds = seeds.size() / 2;
    const ft_field_model m = c_grid(FT_C_MITGCM);
    double previous = 0;
    std::string table;
    for (uint64_t n : {16, 32, 64}) {
        NodeFieldData d = gyre.sampled(n);
        const ft_node_field f = d.field();
        for (int32_t method : {FT_RK4, FT_RK45}) {
            const uint64_t capacity = 20000;
            Particles r = particles(seeds, 2, 0.0);
            std::vector<double> points(n_seeds * capacity * 2), times(n_seeds * capacity);
            std::vector<uint64_t> counts(n_seeds);
            const ft_advect_paths paths{points.data(), times.data(), capacity, counts.data()};
            ft_advect_params p = params_of(method, 4.0, 1e-3);
            p.max_steps = 0;
            p.rtol = p.atol = 1e-11;  // RK45 resolves each face crossing
            p.dt_max = 0.01;
            ASSERT_EQ(advect(f, p, r, options_of(&m, 2), 0, nullptr, &paths), GK_OK);
            double drift = 0;  // the largest change of the exact psi along a path
            double own = 0;    // and of the interpolated flow's own psi
            for (uint64_t s = 0; s < n_seeds; ++s) {
                EXPECT_EQ(r.reasons[s], FT_REACHED_END) << "n " << n << " seed " << s;
                const double *pts = points.data() + s * capacity * 2;
                for (uint64_t i = 0; i < counts[s]; ++i) {
                    EXPECT_TRUE(pts[2 * i] > 0 && pts[2 * i] < 1 && pts[2 * i + 1] > 0 && pts[2 * i + 1] < 1)
                        << "n " << n << " seed " << s << " left the basin at point " << i;
                    drift = std::max(drift, std::fabs(gyre.psi(pts[2 * i], pts[2 * i + 1]) -
                                                      gyre.psi(seeds[2 * s], seeds[2 * s + 1])));
                    own = std::max(own, std::fabs(gyre.psi_h(n, pts[2 * i], pts[2 * i + 1]) -
                                                  gyre.psi_h(n, seeds[2 * s], seeds[2 * s + 1])));
                }
                // A closed streamline comes back to its start, within the
                // chord between two of RK45's points around the crossing.
                if (method == FT_RK45 && s < 4) {
                    const double x = return_crossing(std::vector<double>(pts, pts + 2 * counts[s]),
                                                     counts[s], seeds[2 * s]);
                    EXPECT_NEAR(x, seeds[2 * s + 1], 1e-4) << "n " << n << " seed " << s;
                }
            }
            // The interpolated flow has a streamfunction of its own (the
            // bilinear one of the corners' psi) that every path keeps,
            // within the integrator's error.
            EXPECT_LT(own, method == FT_RK45 ? 1e-6 : 1e-3) << "n " << n << " method " << method;
            if (method != FT_RK4) continue;
            table += "n " + std::to_string(n) + " psi error " + std::to_string(drift) + "\n";
            // Second order: the error falls about fourfold per halving.
            if (previous > 0) EXPECT_GT(previous / drift, 3.5) << table;
            previous = drift;
        }
    }
    EXPECT_LT(previous, 3e-3) << table;
    std::printf("%s", table.c_str());
}

// Stommel's gyre on uneven axes (rectilinear), and the same faces on a
// turned copy of its nodes given as a curvilinear grid, the face values
// along the grid lines: the copy's trajectories are the rectilinear ones
// turned, to rounding; its bits the same on every path and thread count.
std::array<double, 2> turned(double y, double x, double a)
{
    return {x * std::sin(a) + y * std::cos(a), x * std::cos(a) - y * std::sin(a)};
}

TEST(CGrid, CurvilinearCopyGivesTheRectilinearTrajectoriesTurned)
{
    const Stommel gyre(0.05);
    const uint64_t n = 24;
    std::vector<double> ys(n + 1), xs(n + 1);
    for (uint64_t i = 0; i <= n; ++i) {
        const double s = static_cast<double>(i) / static_cast<double>(n);
        ys[i] = s + 0.25 * std::sin(pi * s) / pi;
        xs[i] = s - 0.3 * std::sin(pi * s) / pi;
    }
    NodeFieldData straight;
    straight.axes = {coordinate_axis(ys), coordinate_axis(xs)};
    straight.sample([](double, const double *) { return std::array<double, 3>{NAN, NAN, 0}; });
    for (uint64_t i = 0; i <= n; ++i)
        for (uint64_t j = 0; j <= n; ++j) {
            const uint64_t k = i * (n + 1) + j;
            if (i < n)
                straight.values[1][0][k] = -(gyre.psi(ys[i + 1], xs[j]) - gyre.psi(ys[i], xs[j])) / (ys[i + 1] - ys[i]);
            if (j < n)
                straight.values[0][0][k] = (gyre.psi(ys[i], xs[j + 1]) - gyre.psi(ys[i], xs[j])) / (xs[j + 1] - xs[j]);
        }
    NodeFieldData copy = straight;
    copy.axes = {uniform_axis(n + 1, 0, 1), uniform_axis(n + 1, 0, 1)};
    const double angle = 0.61;
    std::vector<double> gy((n + 1) * (n + 1)), gx(gy.size());
    for (uint64_t i = 0; i <= n; ++i)
        for (uint64_t j = 0; j <= n; ++j) {
            const std::array<double, 2> p = turned(ys[i], xs[j], angle);
            gy[i * (n + 1) + j] = p[0];
            gx[i * (n + 1) + j] = p[1];
        }
    ft_field_model curvi = c_grid(FT_C_MITGCM);
    curvi.node_y = gy.data();
    curvi.node_x = gx.data();
    curvi.node_y_strides[0] = curvi.node_x_strides[0] = static_cast<int64_t>(n + 1);
    curvi.node_y_strides[1] = curvi.node_x_strides[1] = 1;
    curvi.velocity_frame = FT_FRAME_GRID;
    const ft_field_model rect = c_grid(FT_C_MITGCM);
    const std::vector<double> seeds = {0.5, 0.3, 0.5, 0.1, 0.3, 0.05, 0.8, 0.5, 0.2, 0.02, 0.97, 0.01};
    std::vector<double> copied;
    for (size_t q = 0; q < seeds.size(); q += 2) {
        const std::array<double, 2> p = turned(seeds[q], seeds[q + 1], angle);
        copied.insert(copied.end(), {p[0], p[1]});
    }
    for (int32_t method : node_methods) {
        ft_advect_params p = params_of(method, 2.0, 2e-3);
        p.dt_max = 0.01;
        Particles want = particles(seeds, 2, 0.0);
        ASSERT_EQ(advect(straight.field(), p, want, options_of(&rect)), GK_OK);
        Particles got = particles(copied, 2, 0.0);
        ASSERT_EQ(advect(copy.field(), p, got, options_of(&curvi)), GK_OK);
        // (RK45's error scale, atol + rtol * |y|, is not the same on turned
        // coordinates: its steps differ; its bits are checked below.)
        for (uint64_t q = 0; method != FT_RK45 && q < want.n(); ++q) {
            EXPECT_EQ(want.reasons[q], method == FT_HEUN ? want.reasons[q] : FT_REACHED_END) << q;
            EXPECT_EQ(got.reasons[q], want.reasons[q]) << "method " << method << " seed " << q;
            EXPECT_EQ(got.steps[q], want.steps[q]) << "method " << method << " seed " << q;
            const std::array<double, 2> back = turned(got.pos[2 * q], got.pos[2 * q + 1], -angle);
            EXPECT_NEAR(back[0], want.pos[2 * q], 1e-9) << "method " << method << " seed " << q;
            EXPECT_NEAR(back[1], want.pos[2 * q + 1], 1e-9) << "method " << method << " seed " << q;
        }
        // The transcription's bits (the header's face lengths, area and Jacobian).
        {
            const ft_node_field cf = copy.field();
            Particles ref = particles(copied, 2, 0.0);
            reference::advect(&cf, &p, ref.pos.data(), ref.t.data(), ref.reasons.data(), ref.n(),
                              ref.steps.data(), ref.h.data(), &curvi);
            EXPECT_TRUE(ref == got) << "method " << method;
        }
        for (int32_t path : available_paths())
            for (int32_t threads : {1, 3}) {
                Particles r = particles(copied, 2, 0.0);
                ASSERT_EQ(advect(copy.field(), p, r, options_of(&curvi, threads, path)), GK_OK);
                EXPECT_TRUE(r == got) << "method " << method << " path " << path << " threads " << threads;
            }
    }
    // The faces' values lie along the grid lines; 3-D curvilinear C-grids are not defined.
    ft_field_model axes_frame = curvi;
    axes_frame.velocity_frame = FT_FRAME_AXES;
    Particles r = particles(copied, 2, 0.0);
    const Particles before = r;
    EXPECT_EQ(advect(copy.field(), params_of(FT_RK4, 1, 0.1), r, options_of(&axes_frame)), GK_ERR_ARGUMENT);
    EXPECT_TRUE(r == before);
    NodeFieldData deep;
    deep.ndim = 3;
    deep.axes = {uniform_axis(3, 0, 1), uniform_axis(n + 1, 0, 1), uniform_axis(n + 1, 0, 1)};
    deep.sample([](double, const double *) { return std::array<double, 3>{0, 1, 1}; });
    Particles d = particles({0.5, copied[0], copied[1]}, 3, 0.0);
    EXPECT_EQ(advect(deep.field(), params_of(FT_RK4, 1, 0.1), d, options_of(&curvi)), GK_ERR_ARGUMENT);
}

// On a sphere, a latitude-longitude grid given as curvilinear nodes moves
// particles as its axes do (rectangular cells: face length over area is
// one over the cell's width, in metres), to rounding.
TEST(CGrid, CurvilinearSphereMovesAsItsAxes)
{
    NodeFieldData axes;
    axes.axes = {uniform_axis(25, -60, 5), uniform_axis(37, 0, 5)};
    axes.sample([](double, const double *p) {
        const double lat = p[0] * pi / 180, lon = p[1] * pi / 180;
        return std::array<double, 3>{3 * std::cos(2 * lon) * std::cos(lat), 12 + 4 * std::sin(lat + lon), 0};
    });
    ft_field_model rect = c_grid(FT_C_NEMO_2D);
    rect.mesh = FT_MESH_SPHERICAL;
    NodeFieldData nodes = axes;
    nodes.axes = {uniform_axis(25, 0, 1), uniform_axis(37, 0, 1)};
    std::vector<double> gy, gx;
    for (uint64_t i = 0; i < 25; ++i)
        for (uint64_t j = 0; j < 37; ++j) {
            gy.push_back(axes.axes[0].node(i));
            gx.push_back(axes.axes[1].node(j));
        }
    ft_field_model curvi = rect;
    curvi.node_y = gy.data();
    curvi.node_x = gx.data();
    curvi.node_y_strides[0] = curvi.node_x_strides[0] = 37;
    curvi.node_y_strides[1] = curvi.node_x_strides[1] = 1;
    curvi.velocity_frame = FT_FRAME_GRID;
    const double lo[2] = {-55, 5}, hi[2] = {55, 175};
    const Particles start = lattice(2, lo, hi, 8);
    for (int32_t method : {FT_EULER, FT_RK4}) {
        const ft_advect_params p = params_of(method, 20 * 86400.0, 3 * 3600.0);
        Particles want = start, got = start;
        ASSERT_EQ(advect(axes.field(), p, want, options_of(&rect)), GK_OK);
        ASSERT_EQ(advect(nodes.field(), p, got, options_of(&curvi)), GK_OK);
        const ft_node_field nf = nodes.field();
        const Particles ref = transcribed(nf, p, start, &curvi);
        EXPECT_TRUE(ref == got) << "the transcription's bits, method " << method;
        int moved = 0;
        for (uint64_t q = 0; q < want.n(); ++q) {
            EXPECT_EQ(got.reasons[q], want.reasons[q]) << q;
            EXPECT_EQ(got.steps[q], want.steps[q]) << q;
            EXPECT_NEAR(got.pos[2 * q], want.pos[2 * q], 1e-8) << q;
            EXPECT_NEAR(got.pos[2 * q + 1], want.pos[2 * q + 1], 1e-8) << q;
            moved += std::fabs(want.pos[2 * q + 1] - start.pos[2 * q + 1]) > 5;
        }
        EXPECT_GT(moved, static_cast<int>(want.n() / 2));
    }
}

// A global latitude-longitude grid as curvilinear nodes with periodic x:
// the seam's cell (corners 1 and 3 at column 0, a period on) moves
// particles round the globe as the periodic axes do, to rounding, with
// the transcription's bits.
TEST(CGrid, PeriodicCurvilinearSphereCrossesTheSeamAsItsAxes)
{
    NodeFieldData axes;
    axes.axes = {uniform_axis(13, -60, 10), uniform_axis(36, 0, 10)};
    axes.sample([](double, const double *p) {
        const double lat = p[0] * pi / 180, lon = p[1] * pi / 180;
        return std::array<double, 3>{2 * std::sin(lon) * std::cos(lat), 20 + 5 * std::cos(lat + 2 * lon), 0};
    });
    ft_field_model rect = c_grid(FT_C_NEMO_2D);
    rect.mesh = FT_MESH_SPHERICAL;
    rect.periodic = 2;
    NodeFieldData nodes = axes;
    nodes.axes = {uniform_axis(13, 0, 1), uniform_axis(36, 0, 1)};
    std::vector<double> gy, gx;
    for (uint64_t i = 0; i < 13; ++i)
        for (uint64_t j = 0; j < 36; ++j) gy.push_back(axes.axes[0].node(i)), gx.push_back(axes.axes[1].node(j));
    ft_field_model curvi = rect;
    curvi.period[1] = 360;
    curvi.node_y = gy.data();
    curvi.node_x = gx.data();
    curvi.node_y_strides[0] = curvi.node_x_strides[0] = 36;
    curvi.node_y_strides[1] = curvi.node_x_strides[1] = 1;
    curvi.velocity_frame = FT_FRAME_GRID;
    const double lo[2] = {-50, 5}, hi[2] = {50, 355};
    const Particles start = lattice(2, lo, hi, 8);
    for (int32_t method : {FT_EULER, FT_RK4}) {
        const ft_advect_params p = params_of(method, 30 * 86400.0, 3 * 3600.0);
        Particles want = start, got = start;
        ASSERT_EQ(advect(axes.field(), p, want, options_of(&rect)), GK_OK);
        ASSERT_EQ(advect(nodes.field(), p, got, options_of(&curvi)), GK_OK);
        const ft_node_field nf = nodes.field();
        const Particles ref = transcribed(nf, p, start, &curvi);
        EXPECT_TRUE(ref == got) << "the transcription's bits, method " << method;
        int crossed = 0;
        for (uint64_t q = 0; q < want.n(); ++q) {
            EXPECT_EQ(got.reasons[q], want.reasons[q]) << q;
            EXPECT_NEAR(got.pos[2 * q], want.pos[2 * q], 1e-8) << q;
            EXPECT_NEAR(got.pos[2 * q + 1], want.pos[2 * q + 1], 1e-8) << q;
            crossed += want.reasons[q] == FT_REACHED_END && want.pos[2 * q + 1] < start.pos[2 * q + 1];
        }
        EXPECT_GT(crossed, static_cast<int>(want.n() / 4)) << "particles must cross the seam";
    }
}

// NaN faces are land: under stop a particle stops in a cell with one, under
// free-slip and no-slip they carry no flow and onshore flow stops at them.
TEST(CGrid, NanFacesAreLand)
{
    NodeFieldData d;
    d.axes = {uniform_axis(11, 0, 1), uniform_axis(21, 0, 1)};
    d.sample([](double, const double *) { return std::array<double, 3>{1.0, 0.5, 0}; });
    for (uint64_t j = 0; j < 21; ++j) d.values[0][0][7 * 21 + j] = NAN;  // the y faces of row 7
    const std::vector<double> seeds = {2.5, 1.5, 5.5, 3.0, 6.9, 10.0};
    const ft_node_field f = d.field();
    for (int32_t boundary : {FT_BOUNDARY_STOP, FT_BOUNDARY_FREE_SLIP, FT_BOUNDARY_NO_SLIP}) {
        ft_field_model m = c_grid(FT_C_MITGCM);
        m.boundary = boundary;
        Particles r = particles(seeds, 2, 0.0);
        ASSERT_EQ(advect(f, params_of(FT_RK4, 12.0, 0.01), r, options_of(&m)), GK_OK);
        for (uint64_t s = 0; s < 3; ++s) {
            EXPECT_LT(r.pos[2 * s], 7.0) << "boundary " << boundary << " seed " << s;
            if (boundary == FT_BOUNDARY_STOP) {
                EXPECT_EQ(r.reasons[s], FT_NAN_VELOCITY) << s;
            } else {
                EXPECT_EQ(r.reasons[s], FT_REACHED_END) << s;
                EXPECT_GT(r.pos[2 * s], 6.0) << "onshore flow brings it to the coast";
                EXPECT_NEAR(r.pos[2 * s + 1], seeds[2 * s + 1] + 6.0, 1e-9) << "and it slides along";
            }
        }
    }
}

// Every model a C-grid cannot be is refused, nothing written.
TEST(CGrid, BadModelsWriteNothing)
{
    NodeFieldData d;
    d.axes = {uniform_axis(5, 0, 1), uniform_axis(6, 0, 1)};
    d.sample([](double, const double *) { return std::array<double, 3>{1, 1, 0}; });
    const uint8_t land[30] = {};
    struct Case {
        const char *what;
        void (*change)(ft_field_model &);
    };
    static const uint8_t *land_mask = nullptr;
    land_mask = land;
    const Case cases[] = {
        {"unknown staggering", [](ft_field_model &m) { m.staggering = 2; }},
        {"upper faces at the nodes", [](ft_field_model &m) { m.upper_faces = 1; }},
        {"upper faces past ndim", [](ft_field_model &m) { m.staggering = FT_STAGGER_C, m.upper_faces = 4; }},
        {"a land mask", [](ft_field_model &m) {
             m.staggering = FT_STAGGER_C;
             m.land = land_mask;
             m.land_strides[0] = 6, m.land_strides[1] = 1;
         }},
    };
    for (const Case &c : cases) {
        ft_field_model m = ft_field_model_default();
        c.change(m);
        Particles r = particles({1.5, 2.5, 3.5, 1.5}, 2, 0.0);
        const Particles before = r;
        const gk_options o = options_of(&m);
        EXPECT_EQ(advect(d.field(), params_of(FT_RK4, 1.0, 0.1), r, o), GK_ERR_ARGUMENT) << c.what;
        EXPECT_TRUE(r == before) << c.what;
        double v[4] = {7, 7, 7, 7};
        const ft_node_field f = d.field();
        EXPECT_EQ(ft_node_velocity(&f, r.pos.data(), nullptr, 2, v, &o), GK_ERR_ARGUMENT) << c.what;
        EXPECT_EQ(v[0], 7) << c.what;
    }
    // A cell field takes no staggering.
    ft_field_model m = ft_field_model_default();
    const double zero[4] = {};
    ft_field cells{zero, zero, zero, zero, zero, zero, zero, zero, 2, 2};
    m.cells = &cells;
    m.staggering = FT_STAGGER_C;
    const gk_options o = options_of(&m);
    double pos[2] = {0.5, 0.5}, t = 0, v[2] = {7, 7};
    EXPECT_EQ(ft_node_velocity(nullptr, pos, &t, 1, v, &o), GK_ERR_ARGUMENT);
    EXPECT_EQ(v[0], 7);
}

}  // namespace
