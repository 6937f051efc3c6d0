// ft_advect on field models: degrees on a sphere and periodic axes. The
// transcription's bits on every vector path and thread count, windows that
// give the bits of the whole series, flat models that change nothing, the
// analytic checks (solid-body rotation, a zonal jet round the globe, a
// small patch against the same field in metres, a triply periodic ABC
// flow whose FTLE map has no NaN), and models that are refused with
// nothing written.

#include "flowtrace.h"
#include "advect_particles.h"
#include "node_field_builder.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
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
using test_support::Scene;
using test_support::advect_in_windows;
using test_support::lattice;
using test_support::node_methods;
using test_support::stretched_coords;
using test_support::same_bits;
using test_support::uniform_axis;

constexpr double pi = 3.14159265358979323846;
constexpr double R = 6371000.0;

ft_field_model spherical(uint32_t periodic)
{
    ft_field_model m = ft_field_model_default();
    m.mesh = FT_MESH_SPHERICAL;
    m.periodic = periodic;
    return m;
}

// ---------------------------------------------------------------------------
// The transcription's bits
// ---------------------------------------------------------------------------

std::vector<Scene> scenes()
{
    std::vector<Scene> all;
    {  // A global ocean: uniform degrees, periodic longitude, an eddy.
        Scene s;
        s.name = "spherical-uniform-periodic";
        s.data.axes = {uniform_axis(31, -75, 5), uniform_axis(72, 0, 5)};
        s.data.sample([](double, const double *p) {
            const double lat = p[0] * pi / 180, lon = p[1] * pi / 180;
            return std::array<double, 3>{3 * std::sin(2 * lon) * std::cos(lat),
                                         20 * std::cos(lat) + 4 * std::cos(3 * lon), 0};
        });
        s.model = spherical(2);
        const double lo[2] = {-75, -30}, hi[2] = {75, 390};
        s.start = lattice(2, lo, hi, 12);
        s.t1 = 40 * 86400.0;
        s.dt = 6 * 3600.0;
        all.push_back(std::move(s));
    }
    {  // Uneven degrees, periodic longitude given by its coordinates, a series.
        Scene s;
        s.name = "spherical-coords-periodic-unsteady-f32";
        s.data.float32 = true;
        s.data.axes = {coordinate_axis(stretched_coords(-60, 4, 31, 0.3)),
                       coordinate_axis(stretched_coords(-180, 7.5, 48, 0.2))};
        s.data.times = {0, 86400 * 10.0, 86400 * 20.0, 86400 * 30.0};
        s.data.sample([](double t, const double *p) {
            const double lat = p[0] * pi / 180, lon = p[1] * pi / 180;
            return std::array<double, 3>{2 * std::sin(lon + t * 1e-6),
                                         15 * std::cos(lat) * (1 + std::cos(lon - t * 2e-6)), 0};
        });
        s.model = spherical(2);
        s.model.period[1] = 360;
        s.model.earth_radius = 6378137;
        const double lo[2] = {-60, -180}, hi[2] = {60, 180};
        s.start = lattice(2, lo, hi, 12);
        s.t1 = 29 * 86400.0;
        s.dt = 8 * 3600.0;
        all.push_back(std::move(s));
    }
    {  // A triply periodic box: the ABC flow, flat.
        Scene s;
        s.name = "flat-abc-triply-periodic";
        const double h = 2 * pi / 16;
        s.data.ndim = 3;
        s.data.axes = {uniform_axis(16, 0, h), uniform_axis(16, 0, h), uniform_axis(16, 0, h)};
        s.data.sample([](double, const double *p) {
            const double A = 1, B = 0.8, C = 0.6;  // w, v, u
            return std::array<double, 3>{C * std::sin(p[1]) + B * std::cos(p[2]),
                                         B * std::sin(p[2]) + A * std::cos(p[0]),
                                         A * std::sin(p[0]) + C * std::cos(p[1])};
        });
        s.model = ft_field_model_default();
        s.model.periodic = 7;
        const double lo[3] = {-1, 0, 0}, hi[3] = {8, 2 * pi, 12};
        s.start = lattice(3, lo, hi, 6);
        s.t1 = 6;
        s.dt = 0.1;
        all.push_back(std::move(s));
    }
    {  // 3-D on the sphere: depth in metres, periodic longitude by coordinates.
        Scene s;
        s.name = "spherical-3d-depth";
        s.data.ndim = 3;
        s.data.axes = {coordinate_axis({0, 10, 30, 70, 150}), uniform_axis(19, -45, 5),
                       coordinate_axis(stretched_coords(0, 10, 36, 0.25))};
        s.data.sample([](double, const double *p) {
            const double lon = p[2] * pi / 180;
            return std::array<double, 3>{2e-7 * std::sin(lon) * p[0], 0.5 * std::cos(2 * lon),
                                         8 + 2 * std::sin(lon)};
        });
        s.model = spherical(4);
        s.model.period[2] = 360;
        const double lo[3] = {0, -45, 0}, hi[3] = {150, 45, 360};
        s.start = lattice(3, lo, hi, 6);
        s.t1 = 20 * 86400.0;
        s.dt = 12 * 3600.0;
        all.push_back(std::move(s));
    }
    {  // Flat, periodic along y only, descending x coordinates.
        Scene s;
        s.name = "flat-periodic-y-coords";
        s.data.axes = {coordinate_axis(stretched_coords(0, 1, 20, 0.3)),
                       coordinate_axis(stretched_coords(10, -1, 12, 0.1))};
        s.data.sample([](double, const double *p) {
            return std::array<double, 3>{1 + 0.5 * std::sin(p[1]), 0.2 * std::cos(p[0]), 0};
        });
        s.model = ft_field_model_default();
        s.model.periodic = 1;
        s.model.period[0] = 21;
        const double lo[2] = {-5, 0}, hi[2] = {30, 10};
        s.start = lattice(2, lo, hi, 10);
        s.t1 = 30;
        s.dt = 0.25;
        all.push_back(std::move(s));
    }
    return all;
}

// Every scene through every method, vector path and thread count: the
// transcription's bits, and every written position in its axis' range.
TEST(FieldModel, VectorPathsAndThreadsGiveTheTranscriptionsBits)
{
    const std::vector<int32_t> paths = available_paths();
    for (Scene &sc : scenes())
        for (int32_t m : node_methods) {
            const ft_node_field f = sc.data.field();
            ft_advect_params p = params_of(m, sc.t1, sc.dt);
            const Particles want = transcribed(f, p, sc.start, &sc.model);
            int moved = 0, wrapped = 0;
            const int nd = sc.data.ndim;
            for (uint64_t s = 0; s < want.n(); ++s) {
                moved += want.steps[s] > 10;
                for (int d = 0; d < nd; ++d)
                    wrapped += (sc.model.periodic >> d & 1) && want.reasons[s] != FT_OUTSIDE &&
                               want.pos[s * nd + d] != sc.start.pos[s * nd + d] &&
                               std::fabs(want.pos[s * nd + d] - sc.start.pos[s * nd + d]) >
                                   0.5 * (sc.data.axes[d].node(sc.data.axes[d].n - 1) -
                                          sc.data.axes[d].node(0));
            }
            int hist[16] = {};
            for (uint8_t r : want.reasons) ++hist[r];
            std::string h;
            for (int q = 0; q < 16; ++q) if (hist[q]) h += " " + std::to_string(q) + ":" + std::to_string(hist[q]);
            EXPECT_GT(moved, static_cast<int>(want.n() / 2)) << sc.name << h;
            EXPECT_GT(wrapped, 3) << sc.name << ": particles must cross the seam";
            for (int32_t path : paths)
                for (int32_t threads : {1, 3}) {
                    Particles r = sc.start;
                    ASSERT_EQ(advect(f, p, r, options_of(&sc.model, threads, path)), GK_OK);
                    EXPECT_TRUE(r == want) << sc.name << " method " << m << " path " << path
                                           << " threads " << threads;
                }
            // Positions along periodic axes lie in [c0, c0 + P).
            for (uint64_t s = 0; s < want.n(); ++s)
                for (int d = 0; d < nd; ++d) {
                    if (!(sc.model.periodic >> d & 1) || want.reasons[s] == FT_OUTSIDE) continue;
                    const auto &a = sc.data.axes[d];
                    const double c0 = a.node(0);
                    const double P = a.coords.empty() ? static_cast<double>(a.n) * a.spacing
                                                      : sc.model.period[d];
                    EXPECT_GE(want.pos[s * nd + d], c0);
                    EXPECT_LT(want.pos[s * nd + d], c0 + P);
                }
        }
}

// A model of the defaults, and one of a flat mesh naming its uniform
// periods, change no bit of a field that no particle leaves.
TEST(FieldModel, FlatDefaultsGiveTodaysBits)
{
    Scene sc = std::move(scenes()[0]);
    const ft_node_field f = sc.data.field();
    for (int32_t m : node_methods) {
        ft_advect_params p = params_of(m, 5 * 86400.0, 3600.0);
        Particles want = sc.start;
        ASSERT_EQ(advect(f, p, want, options_of(nullptr)), GK_OK);
        ft_field_model flat = ft_field_model_default();
        Particles r = sc.start;
        ASSERT_EQ(advect(f, p, r, options_of(&flat)), GK_OK);
        EXPECT_TRUE(r == want) << "method " << m;
    }
}

// A window of a few snapshots at a time, as the calls ask, gives the bits
// of the whole series, across the seam.
TEST(FieldModel, WindowsGiveTheBitsOfTheWholeSeries)
{
    Scene sc = std::move(scenes()[1]);
    for (int32_t m : node_methods) {
        ft_advect_params p = params_of(m, sc.t1, sc.dt);
        Particles want = sc.start;
        ASSERT_EQ(advect(sc.data.field(), p, want, options_of(&sc.model, 2)), GK_OK);
        bool ok = false;
        const Particles r = advect_in_windows(sc, p, ok);
        ASSERT_TRUE(ok) << "method " << m;
        EXPECT_TRUE(r == want) << "method " << m;
    }
}

// ---------------------------------------------------------------------------
// Analytic checks
// ---------------------------------------------------------------------------

// A global grid of latitudes -80 .. 80 and periodic longitudes, u(lat).
NodeFieldData zonal_field(double (*u)(double lat_degrees))
{
    NodeFieldData d;
    d.axes = {uniform_axis(33, -80, 5), uniform_axis(144, 0, 2.5)};
    d.sample([u](double, const double *p) { return std::array<double, 3>{0, u(p[0]), 0}; });
    return d;
}

// Solid-body rotation about the polar axis, u = omega R cos(lat): every
// particle stays on its parallel, bit for bit, and comes round in
// 2 pi / omega within the integrator's rounding, on and between the
// latitude nodes (the metric, applied at the nodes, makes every node's
// rate omega in degrees, so the interpolated rate is that everywhere).
TEST(FieldModel, SolidBodyRotationKeepsParallelsAndPeriod)
{
    static const double omega = 2 * pi / (30 * 86400.0);
    NodeFieldData d = zonal_field([](double lat) { return omega * R * std::cos(lat * pi / 180); });
    const ft_field_model model = spherical(2);
    const double period = 2 * pi / omega;
    std::vector<double> pos;
    const double lats[] = {-80, -62.5, -45, -21.3, 0, 10, 33.3, 60, 75, 80};
    for (double lat : lats) pos.insert(pos.end(), {lat, 100.0});
    for (int32_t m : {FT_RK4, FT_RK45}) {
        Particles r = particles(pos, 2, 0.0);
        ft_advect_params p = params_of(m, period, period / 720);
        ASSERT_EQ(advect(d.field(), p, r, options_of(&model, 2)), GK_OK);
        for (size_t s = 0; s < std::size(lats); ++s) {
            EXPECT_EQ(r.reasons[s], FT_REACHED_END);
            EXPECT_EQ(r.pos[2 * s], lats[s]) << "left its parallel";
            const double tolerance = 1e-8;
            double miss = std::fabs(r.pos[2 * s + 1] - 100.0);
            miss = std::fmin(miss, 360 - miss);
            EXPECT_LT(miss, tolerance) << "lat " << lats[s] << " method " << m;
        }
    }
}

// A zonal jet carries particles round the globe several times; on the
// latitude nodes the rate is constant, so the analytic end is
// lon0 + rate * T modulo 360.
TEST(FieldModel, ZonalJetGoesRoundTheGlobeAndEndsWhereTheAnalyticSolutionDoes)
{
    static const auto jet = [](double lat) { return 40 * std::exp(-(lat * lat) / 400); };
    NodeFieldData d = zonal_field([](double lat) { return jet(lat); });
    const ft_field_model model = spherical(2);
    const double T = 200 * 86400.0;
    std::vector<double> pos;
    const double lats[] = {-20, -10, -5, 0, 5, 15, 25};
    for (double lat : lats) pos.insert(pos.end(), {lat, 350.0});
    Particles r = particles(pos, 2, 0.0);
    ASSERT_EQ(advect(d.field(), params_of(FT_RK4, T, 3600.0), r, options_of(&model)), GK_OK);
    for (size_t s = 0; s < std::size(lats); ++s) {
        const double rate = jet(lats[s]) / (R * std::cos(lats[s] * pi / 180)) * 180 / pi;
        const double turns = rate * T / 360;
        if (std::fabs(lats[s]) <= 10) EXPECT_GT(turns, 3) << "lat " << lats[s];
        const double want = std::fmod(350.0 + rate * T, 360.0);
        double miss = std::fabs(r.pos[2 * s + 1] - want);
        miss = std::fmin(miss, 360 - miss);
        EXPECT_LT(miss, 1e-7) << "lat " << lats[s] << " turns " << turns;
        EXPECT_EQ(r.pos[2 * s], lats[s]);
        EXPECT_GE(r.pos[2 * s + 1], 0.0);
        EXPECT_LT(r.pos[2 * s + 1], 360.0);
    }
}

// A small patch at the equator in degrees against the same node values on
// axes in metres: the paths agree to the patch's cos(lat) (1 - 2e-6).
TEST(FieldModel, SmallPatchAgreesWithTheFlatRunInMetres)
{
    const double m_per_degree = R * pi / 180;
    auto flow = [](double y, double x) {  // metres
        return std::array<double, 3>{0.3 * std::sin(x / 2000), 0.5 + 0.2 * std::cos(y / 3000), 0};
    };
    NodeFieldData deg, metres;
    deg.axes = {uniform_axis(41, -0.1, 0.005), uniform_axis(41, -0.1, 0.005)};
    metres.axes = {uniform_axis(41, -0.1 * m_per_degree, 0.005 * m_per_degree),
                   uniform_axis(41, -0.1 * m_per_degree, 0.005 * m_per_degree)};
    deg.sample([&](double, const double *p) { return flow(p[0] * m_per_degree, p[1] * m_per_degree); });
    metres.sample([&](double, const double *p) { return flow(p[0], p[1]); });
    const ft_field_model model = spherical(0);
    std::vector<double> pd, pm;
    for (double y : {-0.05, 0.0, 0.04})
        for (double x : {-0.09, -0.05, -0.02}) {
            pd.insert(pd.end(), {y, x});
            pm.insert(pm.end(), {y * m_per_degree, x * m_per_degree});
        }
    Particles a = particles(pd, 2, 0.0), b = particles(pm, 2, 0.0);
    const ft_advect_params p = params_of(FT_RK4, 3 * 3600.0, 60.0);
    ASSERT_EQ(advect(deg.field(), p, a, options_of(&model)), GK_OK);
    ASSERT_EQ(advect(metres.field(), p, b, options_of(nullptr)), GK_OK);
    for (uint64_t s = 0; s < a.n(); ++s) {
        ASSERT_EQ(a.reasons[s], FT_REACHED_END);
        ASSERT_EQ(b.reasons[s], FT_REACHED_END);
        const double travelled = std::hypot(b.pos[2 * s] - pm[2 * s], b.pos[2 * s + 1] - pm[2 * s + 1]);
        EXPECT_GT(travelled, 4000.0);
        for (int d = 0; d < 2; ++d)
            EXPECT_NEAR(a.pos[2 * s + d] * m_per_degree, b.pos[2 * s + d], 2e-5 * travelled)
                << "particle " << s << " axis " << d;
    }
}

// The velocity a spherical field reports is the rate of its coordinates.
TEST(FieldModel, NodeVelocityIsTheRateInDegrees)
{
    NodeFieldData d = zonal_field([](double) { return 10.0; });
    for (auto &snap : d.values[0]) snap.assign(snap.size(), 2.0);  // v = 2 m/s
    const ft_field_model model = spherical(2);
    const double pos[4] = {60, 358.75, -30, 1.25};
    double v[4];
    const gk_options o = options_of(&model);
    const ft_node_field f = d.field();
    ASSERT_EQ(ft_node_velocity(&f, pos, nullptr, 2, v, &o), GK_OK);
    const double K = 57.29577951308232 / R;
    EXPECT_EQ(v[0], 2 * K);
    EXPECT_EQ(v[2], 2 * K);
    EXPECT_NEAR(v[1], 10 * K / 0.5, 1e-15);  // cos 60 = 1/2, across the seam
    EXPECT_NEAR(v[3], 10 * K / std::cos(pi / 6), 1e-15);
}

// A triply periodic ABC flow: no particle leaves the box, so its FTLE map
// has no NaN.
TEST(FieldModel, TriplyPeriodicAbcFtleHasNoNan)
{
    Scene sc = std::move(scenes()[2]);
    const ft_node_field f = sc.data.field();
    const ft_advect_params p = params_of(FT_RK4, 4.0, 0.05);
    std::vector<double> c(12);
    for (size_t i = 0; i < c.size(); ++i) c[i] = 2 * pi * static_cast<double>(i) / 12;
    ft_seed_grid grid{3, 0, {12, 12, 12}, {c.data(), c.data(), c.data()}};
    const size_t n = 12 * 12 * 12;
    std::vector<double> positions(3 * n), sigma(n);
    std::vector<uint8_t> reasons(n);
    const gk_options o = options_of(&sc.model, 3);
    ASSERT_EQ(ft_flow_map(&f, &p, &grid, 0.0, 0.0, positions.data(), reasons.data(), &o), GK_OK);
    for (uint8_t r : reasons) ASSERT_EQ(r, FT_REACHED_END);
    ASSERT_EQ(ft_ftle(&grid, 0.0, positions.data(), nullptr, 4.0, sigma.data(), &o), GK_ERR_ARGUMENT)
        << "ft_ftle has no field to take the periods from";
    ft_field_model periods = sc.model;
    for (int d = 0; d < 3; ++d) periods.period[d] = 16 * (2 * pi / 16);
    const gk_options with_periods = options_of(&periods, 3);
    ASSERT_EQ(ft_flow_map(&f, &p, &grid, 0.0, 0.0, positions.data(), reasons.data(),
                          &with_periods), GK_OK);
    ASSERT_EQ(ft_ftle(&grid, 0.0, positions.data(), nullptr, 4.0, sigma.data(), &with_periods),
              GK_OK);
    // Differences across the seam are taken within a period: no seed sees
    // its neighbour a period away (which would give sigma ~ log(2 pi / h) / T).
    double largest = 0;
    for (double s : sigma) {
        ASSERT_FALSE(std::isnan(s));
        largest = std::fmax(largest, s);
    }
    EXPECT_LT(largest, 1.0);
    EXPECT_GT(largest, 0.1);
    const gk_options plain = options_of(nullptr, 3);
    std::vector<double> naive(n);
    ASSERT_EQ(ft_ftle(&grid, 0.0, positions.data(), nullptr, 4.0, naive.data(), &plain), GK_OK);
    int seam = 0;  // seeds whose neighbours wrapped apart
    for (size_t q = 0; q < n; ++q) seam += naive[q] > sigma[q] + 0.1;
    EXPECT_GT(seam, 10) << "the seam shows without periods";
    // Without the model, particles leave the box.
    const gk_options flat = options_of(nullptr, 3);
    ASSERT_EQ(ft_flow_map(&f, &p, &grid, 0.0, 0.0, positions.data(), reasons.data(), &flat), GK_OK);
    int left = 0;
    for (uint8_t r : reasons) left += r == FT_LEFT_DOMAIN;
    EXPECT_GT(left, 100);
}

// ---------------------------------------------------------------------------
// Refused models
// ---------------------------------------------------------------------------

TEST(FieldModel, BadModelsWriteNothing)
{
    NodeFieldData d;  // latitudes -80 .. 80 (uniform), longitudes by coordinates
    d.axes = {uniform_axis(17, -80, 10), coordinate_axis(stretched_coords(0, 10, 36, 0))};
    d.sample([](double, const double *) { return std::array<double, 3>{0, 1, 0}; });
    NodeFieldData descending = d;
    descending.axes[1] = coordinate_axis(stretched_coords(350, -10, 36, 0));
    NodeFieldData wide = d;
    wide.axes[0] = uniform_axis(17, -80, 11);  // up to 96 degrees
    struct Case {
        const char *what;
        NodeFieldData *data;
        void (*change)(ft_field_model &);
    };
    const Case cases[] = {
        {"size below the first version", &d, [](ft_field_model &m) { m.size = 8; }},
        {"unknown mesh", &d, [](ft_field_model &m) { m.mesh = 2; }},
        {"reserved", &d, [](ft_field_model &m) { m.reserved = 1; }},
        {"periodic bit past ndim", &d, [](ft_field_model &m) { m.periodic = 4; }},
        {"coordinate axis without its period", &d, [](ft_field_model &m) { m.periodic = 2; }},
        {"period not past the span", &d,
         [](ft_field_model &m) { m.periodic = 2, m.period[1] = 350; }},
        {"period not finite", &d,
         [](ft_field_model &m) { m.periodic = 2, m.period[1] = INFINITY; }},
        {"period of an axis not periodic", &d, [](ft_field_model &m) { m.period[1] = 360; }},
        {"period past ndim", &d, [](ft_field_model &m) { m.period[2] = 1; }},
        {"uniform period other than n * spacing", &d,
         [](ft_field_model &m) { m.periodic = 1, m.period[0] = 100; }},
        {"flat mesh with a radius", &d, [](ft_field_model &m) { m.earth_radius = 1; }},
        {"negative radius", &d,
         [](ft_field_model &m) { m.mesh = FT_MESH_SPHERICAL, m.earth_radius = -1; }},
        {"NaN radius", &d,
         [](ft_field_model &m) { m.mesh = FT_MESH_SPHERICAL, m.earth_radius = NAN; }},
        {"periodic latitude", &d,
         [](ft_field_model &m) { m.mesh = FT_MESH_SPHERICAL, m.periodic = 1; }},
        {"latitudes past 90", &wide, [](ft_field_model &m) { m.mesh = FT_MESH_SPHERICAL; }},
        {"descending periodic axis", &descending,
         [](ft_field_model &m) { m.periodic = 2, m.period[1] = 360; }},
    };
    for (const Case &c : cases) {
        ft_field_model m = ft_field_model_default();
        c.change(m);
        Particles r = particles({10.0, 20.0, 30.0, 40.0}, 2, 0.0);
        const Particles before = r;
        const gk_options o = options_of(&m);
        EXPECT_EQ(advect(c.data->field(), params_of(FT_RK4, 1.0, 0.1), r, o), GK_ERR_ARGUMENT)
            << c.what;
        EXPECT_TRUE(r == before) << c.what;
        double v[4] = {7, 7, 7, 7};
        const ft_node_field f = c.data->field();
        EXPECT_EQ(ft_node_velocity(&f, r.pos.data(), nullptr, 2, v, &o),
                  GK_ERR_ARGUMENT)
            << c.what;
        EXPECT_EQ(v[0], 7) << c.what;
    }
    // Unknown bytes past the record must be zero.
    struct Longer {
        ft_field_model m;
        uint64_t more;
    } longer{ft_field_model_default(), 1};
    longer.m.size = sizeof longer;
    Particles r = particles({10.0, 20.0}, 2, 0.0);
    EXPECT_EQ(advect(d.field(), params_of(FT_RK4, 1.0, 0.1), r, options_of(&longer.m)),
              GK_ERR_ARGUMENT);
    longer.more = 0;
    EXPECT_EQ(advect(d.field(), params_of(FT_RK4, 1.0, 0.1), r, options_of(&longer.m)), GK_OK);
    // A model on a call without a node field is refused too.
    ft_field_model m = ft_field_model_default();
    const gk_options o = options_of(&m);
    EXPECT_EQ(ft_ftle(nullptr, 0, nullptr, nullptr, 1, nullptr, &o), GK_ERR_ARGUMENT);
    ft_field f{};
    ft_params tp{};
    EXPECT_EQ(ft_trace(&f, &tp, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &o), GK_ERR_ARGUMENT);
}

}  // namespace

// ---------------------------------------------------------------------------
// Coasts
// ---------------------------------------------------------------------------

namespace coasts {

// A basin 0 <= y <= 10, 0 <= x <= 40 whose rows y >= 7 are land, as NaN
// nodes (mask false) or as a land mask over nodes holding 100 (mask true);
// onshore flow v = 1 and along-shore flow u = 0.5 on the water.
struct Basin {
    NodeFieldData data;
    std::vector<uint8_t> land;
    ft_field_model model = ft_field_model_default();
};

Basin basin(bool mask, int32_t boundary)
{
    Basin b;
    b.data.axes = {uniform_axis(11, 0, 1), uniform_axis(41, 0, 1)};
    b.data.sample([mask](double, const double *p) {
        const double off = mask ? 100.0 : NAN;
        return p[0] >= 7 ? std::array<double, 3>{off, off, 0} : std::array<double, 3>{1, 0.5, 0};
    });
    b.land.assign(11 * 41, 0);
    for (int i = 7; i < 11; ++i)
        for (int j = 0; j < 41; ++j) b.land[i * 41 + j] = 1;
    b.model.boundary = boundary;
    if (mask) {
        b.model.land = b.land.data();
        b.model.land_strides[0] = 41;
        b.model.land_strides[1] = 1;
    }
    return b;
}

std::vector<double> seeds()
{
    std::vector<double> pos;
    for (double y : {1.0, 3.5, 5.25, 6.5, 6.9})
        for (double x : {0.5, 2.0, 7.75}) pos.insert(pos.end(), {y, x});
    return pos;
}

}  // namespace coasts

// Free-slip in onshore flow: no particle ever enters the land (every
// point of every trajectory stays below its first row) and each slides
// along the coast at the water's along-shore speed; a land mask gives the
// bits of NaN nodes; stop halts the particles that reach the coast's
// cells, no-slip slows them along it.
TEST(FieldModel, FreeSlipCoastsKeepParticlesOffLandSlidingAlong)
{
    const double T = 40;
    for (int32_t boundary : {FT_BOUNDARY_FREE_SLIP, FT_BOUNDARY_NO_SLIP, FT_BOUNDARY_STOP}) {
        coasts::Basin nan_land = coasts::basin(false, boundary);
        coasts::Basin masked = coasts::basin(true, boundary);
        const std::vector<double> start = coasts::seeds();
        const uint64_t n = start.size() / 2, capacity = 2000;
        Particles r = particles(start, 2, 0.0);
        std::vector<double> points(n * capacity * 2), times(n * capacity);
        std::vector<uint64_t> counts(n);
        ft_advect_paths paths{points.data(), times.data(), capacity, counts.data()};
        const ft_advect_params p = params_of(FT_RK4, T, 0.05);
        ASSERT_EQ(advect(nan_land.data.field(), p, r, options_of(&nan_land.model, 2), 0, nullptr, &paths),
                  GK_OK);
        Particles m = particles(start, 2, 0.0);
        ASSERT_EQ(advect(masked.data.field(), p, m, options_of(&masked.model, 3)), GK_OK);
        EXPECT_TRUE(m == r) << "a land mask gives the bits of NaN nodes, boundary " << boundary;
        for (uint64_t s = 0; s < n; ++s) {
            const double y0 = start[2 * s], x0 = start[2 * s + 1];
            if (boundary == FT_BOUNDARY_STOP) {
                // Particles stop as they reach the cells touching the coast
                // (those starting in them, where they start).
                EXPECT_EQ(r.reasons[s], FT_NAN_VELOCITY);
                EXPECT_LE(r.pos[2 * s], std::fmax(6.0 + 1e-9, y0));
                continue;
            }
            ASSERT_EQ(r.reasons[s], FT_REACHED_END) << "particle " << s;
            for (uint64_t k = 0; k < counts[s]; ++k)
                ASSERT_LT(points[(s * capacity + k) * 2], 7.0) << "entered the land";
            EXPECT_GT(r.pos[2 * s], 6.9) << "onshore flow brought it to the coast";
            const double along = r.pos[2 * s + 1] - x0;
            if (boundary == FT_BOUNDARY_FREE_SLIP)
                EXPECT_NEAR(along, 0.5 * T, 1e-9) << "slides at the water's speed";
            else
                EXPECT_LT(along, 0.5 * (7.0 - y0) + 0.5 * T * 0.5) << "no-slip slows it";
        }
    }
}

// Coasts give the transcription's bits on every vector path and thread
// count, and their model fields are checked.
TEST(FieldModel, CoastsOnEveryPathAndBadCoastsWriteNothing)
{
    const std::vector<int32_t> paths = available_paths();
    for (int32_t boundary : {FT_BOUNDARY_FREE_SLIP, FT_BOUNDARY_NO_SLIP}) {
        coasts::Basin b = coasts::basin(true, boundary);
        // A rotating flow, so that particles meet the coast at every angle.
        b.data.sample([](double, const double *p) {
            return std::array<double, 3>{std::sin(p[1] / 3), 0.4 + std::cos(p[0] / 2), 0};
        });
        std::vector<double> start;
        for (int k = 0; k < 150; ++k) start.insert(start.end(), {0.2 + 0.045 * k, 0.26 * k});
        const ft_advect_params p = params_of(FT_RK45, 30.0, 0.1);
        const ft_node_field f = b.data.field();
        Particles want = particles(start, 2, 0.0);
        reference::advect(&f, &p, want.pos.data(), want.t.data(), want.reasons.data(), want.n(),
                          want.steps.data(), want.h.data(), &b.model);
        for (int32_t path : paths)
            for (int32_t threads : {1, 4}) {
                Particles r = particles(start, 2, 0.0);
                ASSERT_EQ(advect(b.data.field(), p, r, options_of(&b.model, threads, path)), GK_OK);
                EXPECT_TRUE(r == want) << "boundary " << boundary << " path " << path;
            }
    }
    coasts::Basin b = coasts::basin(true, FT_BOUNDARY_FREE_SLIP);
    const struct {
        const char *what;
        void (*change)(ft_field_model &);
    } cases[] = {
        {"unknown boundary", [](ft_field_model &m) { m.boundary = 3; }},
        {"unknown vertical", [](ft_field_model &m) { m.vertical = 2; }},
        {"w up in 2-D", [](ft_field_model &m) { m.vertical = FT_W_UP; }},
        {"land strides without land", [](ft_field_model &m) { m.land = nullptr; }},
        {"land stride past ndim", [](ft_field_model &m) { m.land_strides[2] = 1; }},
        {"land reach past 2^53", [](ft_field_model &m) { m.land_strides[0] = int64_t{1} << 52; }},
    };
    for (const auto &c : cases) {
        ft_field_model m = b.model;
        c.change(m);
        Particles r = particles({1.0, 1.0}, 2, 0.0);
        const Particles before = r;
        EXPECT_EQ(advect(b.data.field(), params_of(FT_RK4, 1.0, 0.1), r, options_of(&m)),
                  GK_ERR_ARGUMENT)
            << c.what;
        EXPECT_TRUE(r == before) << c.what;
    }
}

// Depth: z positive down on uneven levels, w positive up (FT_W_UP): a
// particle rises as w says, exactly as through the same field with w
// negated and no flag; the transcription agrees on every path.
TEST(FieldModel, DepthPositiveDownWithUpwardW)
{
    NodeFieldData d, negated;
    d.ndim = negated.ndim = 3;
    d.axes = negated.axes = {coordinate_axis({0, 5, 15, 40, 100, 250}), uniform_axis(5, 0, 1000),
                             uniform_axis(6, 0, 1000)};
    d.sample([](double, const double *p) {
        return std::array<double, 3>{1e-3 * (1 + p[0] / 250), 0.01, 0.02};  // w up, v, u
    });
    negated.sample([](double, const double *p) {
        return std::array<double, 3>{-1e-3 * (1 + p[0] / 250), 0.01, 0.02};
    });
    ft_field_model up = ft_field_model_default();
    up.vertical = FT_W_UP;
    const std::vector<double> start = {200.0, 500.0, 500.0, 60.0, 1500.0, 2500.0, 12.0, 100.0, 900.0};
    const ft_advect_params p = params_of(FT_RK4, 20000.0, 100.0);
    Particles r = particles(start, 3, 0.0), s = particles(start, 3, 0.0);
    ASSERT_EQ(advect(d.field(), p, r, options_of(&up, 2)), GK_OK);
    ASSERT_EQ(advect(negated.field(), p, s, options_of(nullptr, 2)), GK_OK);
    EXPECT_TRUE(r == s);
    for (int q = 0; q < 3; ++q) EXPECT_LT(r.pos[3 * q], start[3 * q]) << "rises";
    // Depth 200 rises at dz/dt = -1e-3 (1 + z/250): z(t) = (z0 + 250) e^(-t/250000) - 250.
    EXPECT_NEAR(r.pos[0], (200.0 + 250) * std::exp(-20000.0 / 250000) - 250, 0.05);
    const ft_node_field f = d.field();
    Particles want = particles(start, 3, 0.0);
    reference::advect(&f, &p, want.pos.data(), want.t.data(), want.reasons.data(), want.n(),
                      want.steps.data(), want.h.data(), &up);
    for (int32_t path : available_paths()) {
        Particles q = particles(start, 3, 0.0);
        ASSERT_EQ(advect(f, p, q, options_of(&up, 1, path)), GK_OK);
        EXPECT_TRUE(q == want) << "path " << path;
    }
}

// A field model under progress, cancel and a thread team: the counter
// counts the state's steps, a cancel mid-call resumes to the bits of one
// call, and a team gives the bits of started threads.
TEST(FieldModel, ProgressCancelAndTeamsAsForFlatFields)
{
    Scene sc = std::move(scenes()[0]);
    for (int k = 0; k < 6; ++k) {  // many particles, so that the call lasts
        Particles more = lattice(2, std::array<double, 2>{-70, -20}.data(),
                                 std::array<double, 2>{70, 380}.data(), 40);
        sc.start.pos.insert(sc.start.pos.end(), more.pos.begin(), more.pos.end());
        sc.start.t.insert(sc.start.t.end(), more.t.begin(), more.t.end());
        sc.start.reasons.insert(sc.start.reasons.end(), more.reasons.begin(), more.reasons.end());
        sc.start.steps.insert(sc.start.steps.end(), more.steps.begin(), more.steps.end());
        sc.start.h.insert(sc.start.h.end(), more.h.begin(), more.h.end());
    }
    const ft_node_field f = sc.data.field();
    const ft_advect_params p = params_of(FT_HEUN, 120 * 86400.0, 3600.0);
    uint64_t progress = 0;
    gk_options o = options_of(&sc.model, 4);
    o.progress = &progress;
    Particles want = sc.start;
    ASSERT_EQ(advect(f, p, want, o), GK_OK);
    uint64_t total = 0;
    for (uint64_t s : want.steps) total += s;
    EXPECT_EQ(progress, total);
    EXPECT_GT(total, 100000u);

    gk_team *team = gk_team_create(3);
    ASSERT_NE(team, nullptr);
    gk_options with_team = options_of(&sc.model, 3);
    with_team.team = team;
    Particles r = sc.start;
    ASSERT_EQ(advect(f, p, r, with_team), GK_OK);
    EXPECT_TRUE(r == want);
    gk_team_destroy(team);

    int32_t flag = 0;
    progress = 0;
    o.cancel = &flag;
    r = sc.start;
    std::thread canceller([&] {
        while (__atomic_load_n(&progress, __ATOMIC_RELAXED) < total / 8) std::this_thread::yield();
        __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
    });
    const gk_status s = advect(f, p, r, o);
    canceller.join();
    ASSERT_TRUE(s == GK_CANCELLED || s == GK_OK);
    uint64_t done = 0;
    for (uint64_t k : r.steps) done += k;
    EXPECT_EQ(progress, done);
    o.cancel = nullptr;
    ASSERT_EQ(advect(f, p, r, o), GK_OK);
    EXPECT_TRUE(r == want);
}
