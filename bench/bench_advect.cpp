// ft_advect per particle-step, on fields that stay in the caches:
//   gyre2d    2-D unsteady double gyre, 129 x 65 nodes, 11 snapshots, RK4
//   abc3d     3-D steady ABC flow, 32^3 nodes, RK4 (trilinear)
//   abc3d_t   3-D unsteady ABC flow, 32^3 nodes, 5 snapshots, RK4
//   globe2d   2-D global currents, 61 x 180 nodes (2 degrees, latitudes
//             -60 .. 60), 11 snapshots over 10 days, RK4, on a sphere with
//             periodic longitude (u, v in m/s); with --planar the same
//             engine on a flat uniform grid of the same nodes holding the
//             rates in degrees per second (no model, no periodic axis);
//             with --curvilinear that flat twin on a curvilinear copy of its
//             grid (rows warped, the whole turned: no cell a parallelogram)
//             holding the same values as components along the grid lines
// Prints one line per case: wall and CPU time per particle-step, in ns, and
// a hash of the results (the same for every thread count and vector path).
//
// Usage: bench_advect [--case NAME] [--threads N] [--path P] [--repeat R]
//                     [--method euler|rk4|heun|rk45] [--float32] [--scale S]
//   --threads N  as gk_options.threads (-1: every core)
//   --path P     auto, scalar, sse2, avx2, avx512
//   --scale S    multiplies the particle count (default 1)
//   --snapshots K, --dt DT   gyre2d: K snapshots over [0, 10] (default 11),
//                            step DT (default 0.02)
//   --grid NY    gyre2d: NY x 2 NY float32 nodes over the same box instead
//                (64: a field in the caches, 2048: 2 GiB at 33 snapshots)
//   --window W   unsteady cases: hand the series over W snapshots at a time,
//                as the calls ask for them (the same bits as the whole)
//   --coords     the same nodes given as coordinate axes (coords arrays)
//                instead of uniform ones
//   --planar     globe2d: its flat twin (see above)
//   --curvilinear globe2d: the flat twin on a curvilinear grid (see above);
//                --axes-frame takes the values as x, y components instead
//   --nodes2d    globe2d (on the sphere, periodic longitude): its nodes
//                given as 2-D curvilinear arrays, x periodic on them
//   --cgrid      globe2d (and its flat and curvilinear twins): the same node
//                values taken as C-grid faces (NEMO's convention; on the
//                curvilinear twin, along the grid lines)
//   --flow-map   ft_flow_map instead, on a seed grid of about as many nodes
//                as the case has particles over the box they start in
//                (time per particle, and the hash of the flow map)

#include "flowtrace.h"

#include <array>
#include "node_field_builder.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using test_support::NodeFieldData;
using test_support::uniform_axis;

constexpr double pi = 3.14159265358979323846;

struct Case {
    std::string name;
    NodeFieldData field;
    std::vector<double> pos, t;
    double t1, dt;
    bool modelled = false;
    ft_field_model model = ft_field_model_default();
    std::vector<double> node_y, node_x;  // a curvilinear grid's nodes
};

double now_wall()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of the whole process, summed over its threads, so it can exceed the wall time when
// several threads run.
double now_cpu()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

uint64_t lcg(uint64_t &s)
{
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 11;
}
// The 53 bits left by lcg fit a double exactly, so the result lies in [0, 1) and cannot round up
// to 1.
double unit(uint64_t &s) { return static_cast<double>(lcg(s)) * 0x1p-53; }

// The double gyre on ny x 2 ny float32 nodes, sampled row by row (the
// builder would hold a float64 copy too, 8 GiB at 2048 x 4096 x 33).
void sample_gyre32(NodeFieldData &d, uint64_t ny)
{
    const uint64_t nx = 2 * ny;
    d.axes = {uniform_axis(ny, 0, 1.0 / static_cast<double>(ny - 1)),
              uniform_axis(nx, 0, 2.0 / static_cast<double>(nx - 1))};
    const double A = 0.1, eps = 0.25, om = 2 * pi / 10;
    for (int c = 0; c < 2; ++c) d.values32[c].assign(d.times.size(), std::vector<float>(ny * nx));
    std::vector<double> cf(nx), sf(nx), dfx(nx);
    for (size_t s = 0; s < d.times.size(); ++s) {
        const double a = eps * std::sin(om * d.times[s]), b = 1 - 2 * a;
        for (uint64_t i = 0; i < nx; ++i) {
            const double x = d.axes[1].node(i), f = a * x * x + b * x;
            cf[i] = std::cos(pi * f);
            sf[i] = std::sin(pi * f);
            dfx[i] = 2 * a * x + b;
        }
        for (uint64_t j = 0; j < ny; ++j) {
            const double y = d.axes[0].node(j), sy = std::sin(pi * y), cy = std::cos(pi * y);
            float *v = d.values32[0][s].data() + j * nx, *u = d.values32[1][s].data() + j * nx;
            for (uint64_t i = 0; i < nx; ++i) {
                v[i] = static_cast<float>(pi * A * cf[i] * sy * dfx[i]);
                u[i] = static_cast<float>(-pi * A * sf[i] * cy);
            }
        }
    }
    d.strides[1] = 1;
    d.strides[0] = static_cast<int64_t>(nx);
}

Case gyre2d(bool float32, double scale, int snapshots, double dt, uint64_t grid)
{
    Case c;
    c.name = "gyre2d";
    NodeFieldData &d = c.field;
    d.float32 = float32;
    for (int k = 0; k < snapshots; ++k) d.times.push_back(10.0 * k / (snapshots - 1));
    const double A = 0.1, eps = 0.25, om = 2 * pi / 10;
    d.axes = {uniform_axis(65, 0, 1.0 / 64), uniform_axis(129, 0, 1.0 / 64)};
    if (grid != 0) {
        d.float32 = true;
        sample_gyre32(d, grid);
    } else {
        d.sample([&](double t, const double *p) {
            const double y = p[0], x = p[1];
            const double a = eps * std::sin(om * t), b = 1 - 2 * a;
            const double f = a * x * x + b * x, df = 2 * a * x + b;
            return std::array<double, 3>{pi * A * std::cos(pi * f) * std::sin(pi * y) * df,
                                         -pi * A * std::sin(pi * f) * std::cos(pi * y), 0};
        });
    }
    uint64_t s = 1;
    const int n = static_cast<int>(32768 * scale);
    for (int i = 0; i < n; ++i) {
        c.pos.push_back(0.05 + 0.9 * unit(s));
        c.pos.push_back(0.05 + 1.9 * unit(s));
        c.t.push_back(0);
    }
    c.t1 = 10;
    c.dt = dt;
    return c;
}

Case abc3d(bool steady, bool float32, double scale)
{
    Case c;
    c.name = steady ? "abc3d" : "abc3d_t";
    NodeFieldData &d = c.field;
    d.ndim = 3;
    d.float32 = float32;
    // 32 nodes have 31 gaps between them, so this spacing makes each axis span one full period, 0
    // to 2 pi.
    const double h = 2 * pi / 31;
    d.axes = {uniform_axis(32, 0, h), uniform_axis(32, 0, h), uniform_axis(32, 0, h)};
    if (!steady)
        for (int k = 0; k <= 4; ++k) d.times.push_back(k);
    const double A = std::sqrt(3.0), B = std::sqrt(2.0), C = 1;
    d.sample([&](double t, const double *p) {
        const double z = p[0], y = p[1], x = p[2];
        // Over the unsteady snapshots 0 to 4 this amplitude rises from A to A + 0.5 at t = 2 and
        // returns to A.
        const double a = A + 0.5 * std::sin(pi * t / 4);
        return std::array<double, 3>{C * std::sin(y) + B * std::cos(x),   // w
                                     B * std::sin(x) + a * std::cos(z),   // v
                                     a * std::sin(z) + C * std::cos(y)};  // u
    });
    uint64_t s = 2;
    const int n = static_cast<int>(16384 * scale);
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) c.pos.push_back(1 + 4 * unit(s));
        c.t.push_back(0);
    }
    // The unsteady run ends exactly at its last snapshot. With steps of 0.01 a full run takes
    // about 200 steps per particle when steady and 400 when not.
    c.t1 = steady ? 2 : 4;
    c.dt = 0.01;
    return c;
}

// Currents on a sphere: an eastward drift with waves, in m/s (spherical),
// or the same field's rates in degrees per second on flat axes (planar).
Case globe2d(bool float32, double scale, bool planar)
{
    Case c;
    c.name = planar ? "plane2d" : "globe2d";
    NodeFieldData &d = c.field;
    d.float32 = float32;
    d.axes = {uniform_axis(61, -60, 2), uniform_axis(180, 0, 2)};
    const double day = 86400;
    for (int k = 0; k <= 10; ++k) d.times.push_back(k * day);
    const double R = FT_EARTH_RADIUS, K = 57.29577951308232 / R;
    d.sample([&](double t, const double *p) {
        const double lat = p[0] * pi / 180, lon = p[1] * pi / 180;
        const double pulse = 1 + 0.3 * std::sin(2 * pi * t / (5 * day));
        const double u = (0.5 + 0.3 * std::sin(2 * lon) * pulse) * std::cos(lat);
        const double v = 0.2 * std::cos(3 * lon) * std::cos(lat) * pulse;
        if (!planar) return std::array<double, 3>{v, u, 0};
        return std::array<double, 3>{v * K, u * K / std::cos(lat), 0};
    });
    if (!planar) {
        c.modelled = true;
        c.model.mesh = FT_MESH_SPHERICAL;
        c.model.periodic = 2;
    }
    uint64_t s = 3;
    const int n = static_cast<int>(32768 * scale);
    for (int i = 0; i < n; ++i) {
        c.pos.push_back(-40 + 80 * unit(s));
        c.pos.push_back(planar ? 60 + 240 * unit(s) : 360 * unit(s));
        c.t.push_back(0);
    }
    c.t1 = 10 * day;
    c.dt = 1800;
    return c;
}

// Where the curvilinear copy puts point (y, x) of the flat twin: each row
// warped by up to 1.5 degrees, then the whole turned by 0.3 radians.
std::array<double, 2> warped(double y, double x)
{
    const double w = y + 1.5 * std::sin(x * pi / 60);
    const double a = 0.3, cy = 0, cx = 180;
    return {cy + (x - cx) * std::sin(a) + w * std::cos(a), cx + (x - cx) * std::cos(a) - w * std::sin(a)};
}

// The flat twin c on a curvilinear copy of its grid: its axes become index
// axes, its nodes and particles are warped.
void make_curvilinear(Case &c, bool grid_frame)
{
    c.name = grid_frame ? "curvi2d" : "curvi2d/xy";
    std::vector<test_support::AxisSpec> &axes = c.field.axes;
    const uint64_t ny = axes[0].n, nx = axes[1].n;
    for (uint64_t i = 0; i < ny; ++i)
        for (uint64_t j = 0; j < nx; ++j) {
            const std::array<double, 2> p = warped(axes[0].node(i), axes[1].node(j));
            c.node_y.push_back(p[0]);
            c.node_x.push_back(p[1]);
        }
    axes = {uniform_axis(ny, 0, 1), uniform_axis(nx, 0, 1)};
    for (size_t s = 0; s < c.pos.size(); s += 2) {
        const std::array<double, 2> p = warped(c.pos[s], c.pos[s + 1]);
        c.pos[s] = p[0];
        c.pos[s + 1] = p[1];
    }
    c.modelled = true;
    c.model = ft_field_model_default();
    c.model.node_y = c.node_y.data();
    c.model.node_x = c.node_x.data();
    c.model.node_y_strides[0] = c.model.node_x_strides[0] = static_cast<int64_t>(nx);
    c.model.node_y_strides[1] = c.model.node_x_strides[1] = 1;
    c.model.velocity_frame = grid_frame ? FT_FRAME_GRID : FT_FRAME_AXES;
}

// Any other name, a misspelt one included, selects the automatic path, while the report prints the
// name as typed. method_of falls back to RK4 in the same way.
int32_t path_of(const std::string &p)
{
    if (p == "scalar") return GK_PATH_SCALAR;
    if (p == "sse2") return GK_PATH_SSE2;
    if (p == "avx2") return GK_PATH_AVX2;
    if (p == "avx512") return GK_PATH_AVX512;
    return GK_PATH_AUTO;
}

int32_t method_of(const std::string &m)
{
    if (m == "euler") return FT_EULER;
    if (m == "heun") return FT_HEUN;
    if (m == "rk45") return FT_RK45;
    return FT_RK4;
}

// Hashes the bytes of the doubles, so a change in a single bit, even the sign of a zero, counts as
// a difference. Passing an earlier result as h chains several arrays into one hash.
uint64_t hash_of(const std::vector<double> &a, uint64_t h = 0xcbf29ce484222325ull)
{
    const auto *p = reinterpret_cast<const unsigned char *>(a.data());
    for (size_t i = 0; i < a.size() * sizeof(double); ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string which = "all", path = "auto", method = "rk4";
    int threads = 1, repeat = 3;
    bool float32 = false;
    double scale = 1, dt = 0.02;
    int snapshots = 11;
    uint64_t window = 0, grid = 0;
    bool flow_map = false, coords = false, planar = false, curvilinear = false, axes_frame = false, cgrid = false, nodes2d = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--case") which = next();
        else if (a == "--threads") threads = std::atoi(next().c_str());
        else if (a == "--path") path = next();
        else if (a == "--repeat") repeat = std::atoi(next().c_str());
        else if (a == "--method") method = next();
        else if (a == "--float32") float32 = true;
        else if (a == "--scale") scale = std::atof(next().c_str());
        else if (a == "--snapshots") snapshots = std::atoi(next().c_str());
        else if (a == "--dt") dt = std::atof(next().c_str());
        else if (a == "--window") window = std::strtoull(next().c_str(), nullptr, 10);
        else if (a == "--flow-map") flow_map = true;
        else if (a == "--grid") grid = std::strtoull(next().c_str(), nullptr, 10);
        else if (a == "--coords") coords = true;
        else if (a == "--planar") planar = true;
        else if (a == "--curvilinear") curvilinear = true;
        else if (a == "--axes-frame") axes_frame = true;
        else if (a == "--cgrid") cgrid = true;
        else if (a == "--nodes2d") nodes2d = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    std::vector<Case> cases;
    if (which == "all" || which == "gyre2d") cases.push_back(gyre2d(float32, scale, snapshots, dt, grid));
    if (which == "all" || which == "abc3d") cases.push_back(abc3d(true, float32, scale));
    if (which == "all" || which == "abc3d_t") cases.push_back(abc3d(false, float32, scale));
    if (which == "all" || which == "globe2d") {
        cases.push_back(globe2d(float32, scale, planar || curvilinear));
        if (curvilinear) make_curvilinear(cases.back(), !axes_frame);
        if (nodes2d && !planar && !curvilinear) {  // the sphere's nodes as 2-D arrays
            Case &c = cases.back();
            std::vector<test_support::AxisSpec> &axes = c.field.axes;
            for (uint64_t i = 0; i < axes[0].n; ++i)
                for (uint64_t j = 0; j < axes[1].n; ++j) {
                    c.node_y.push_back(axes[0].node(i));
                    c.node_x.push_back(axes[1].node(j));
                }
            const int64_t nx = static_cast<int64_t>(axes[1].n);
            axes = {uniform_axis(axes[0].n, 0, 1), uniform_axis(axes[1].n, 0, 1)};
            c.model.period[1] = 360;
            c.model.node_y = c.node_y.data();
            c.model.node_x = c.node_x.data();
            c.model.node_y_strides[0] = c.model.node_x_strides[0] = nx;
            c.model.node_y_strides[1] = c.model.node_x_strides[1] = 1;
            c.model.velocity_frame = FT_FRAME_GRID;
            c.name += "-nodes2d";
        }
        if (cgrid) {
            Case &c = cases.back();
            c.modelled = true;
            c.model.staggering = FT_STAGGER_C;
            c.model.upper_faces = FT_C_NEMO_2D;
            c.name += "-cgrid";
        }
    }
    if (coords)
        for (Case &c : cases)
            for (test_support::AxisSpec &a : c.field.axes) {
                std::vector<double> nodes;
                for (uint64_t i = 0; i < a.n; ++i) nodes.push_back(a.node(i));
                a = test_support::coordinate_axis(nodes);
            }
    for (Case &c : cases) {
        ft_advect_params p{};
        p.method = method_of(method);
        p.t1 = c.t1;
        p.dt = c.dt;
        p.tol = 1e-4;
        p.rtol = 1e-6;
        p.atol = 1e-9;
        gk_options o = gk_options_default();
        o.threads = threads;
        o.vector_path = path_of(path);
        if (c.modelled) o.field_model = &c.model;
        double best_wall = 1e30, best_cpu = 1e30;
        uint64_t hash = 0, steps = 0;
        if (flow_map) {
            // The seed grid: about as many nodes as particles, over the box
            // the particles start in, evenly per axis.
            const int nd = c.field.ndim;
            double lo[3], hi[3];
            for (int d = 0; d < nd; ++d) lo[d] = 1e300, hi[d] = -1e300;
            for (size_t i = 0; i < c.t.size(); ++i)
                for (int d = 0; d < nd; ++d) {
                    lo[d] = std::fmin(lo[d], c.pos[i * nd + d]);
                    hi[d] = std::fmax(hi[d], c.pos[i * nd + d]);
                }
            const uint64_t side = static_cast<uint64_t>(
                std::ceil(std::pow(static_cast<double>(c.t.size()), 1.0 / nd)));
            std::vector<double> coords[3];
            ft_seed_grid g{};
            g.ndim = nd;
            for (int d = 0; d < nd; ++d) {
                for (uint64_t k = 0; k < side; ++k)
                    coords[d].push_back(lo[d] + (hi[d] - lo[d]) * static_cast<double>(k) /
                                                    static_cast<double>(side - 1));
                g.shape[d] = side;
                g.coords[d] = coords[d].data();
            }
            uint64_t n = 1;
            for (int d = 0; d < nd; ++d) n *= side;
            const ft_node_field f = c.field.field();
            for (int r = 0; r < repeat; ++r) {
                std::vector<double> pos(n * static_cast<uint64_t>(nd));
                std::vector<uint8_t> reasons(n);
                const double w0 = now_wall(), c0 = now_cpu();
                const gk_status s = ft_flow_map(&f, &p, &g, 0.0, 0.0, pos.data(), reasons.data(), &o);
                const double w1 = now_wall(), c1 = now_cpu();
                if (s != GK_OK) {
                    std::fprintf(stderr, "%s: %s\n", c.name.c_str(), gk_status_name(s));
                    return 1;
                }
                best_wall = std::fmin(best_wall, w1 - w0);
                best_cpu = std::fmin(best_cpu, c1 - c0);
                hash = hash_of(pos);
            }
            std::printf("%-8s %-5s %-6s threads %3d: flow map %8.1f ns wall, %8.1f ns cpu per "
                        "particle (%llu particles, %.3f s) hash %016llx\n",
                        c.name.c_str(), method.c_str(), path.c_str(), threads,
                        1e9 * best_wall / static_cast<double>(n),
                        1e9 * best_cpu / static_cast<double>(n), static_cast<unsigned long long>(n),
                        best_wall, static_cast<unsigned long long>(hash));
            continue;
        }
        for (int r = 0; r < repeat; ++r) {
            std::vector<double> pos = c.pos, t = c.t, h(c.t.size(), 0);
            std::vector<uint8_t> reasons(c.t.size(), 0);
            std::vector<uint64_t> st(c.t.size(), 0);
            ft_advect_state state{st.data(), h.data(), 0, 0, 0, 0};
            const uint64_t n_times = c.field.times.size();
            const bool windowed = window >= 2 && n_times > window;
            const double w0 = now_wall(), c0 = now_cpu();
            gk_status s;
            if (!windowed) {
                const ft_node_field f = c.field.field();
                s = ft_advect(&f, &p, pos.data(), t.data(), reasons.data(), t.size(), &state,
                              nullptr, &o);
            } else {
                // Forward runs from the start of the series: windows from
                // the lowest snapshot a waiting particle needs.
                uint64_t first = 0;
                do {
                    if (first > n_times - window) first = n_times - window;
                    const ft_node_field part = c.field.field(first, window);
                    s = ft_advect(&part, &p, pos.data(), t.data(), reasons.data(), t.size(),
                                  &state, nullptr, &o);
                    first = state.need_first;
                } while (s == GK_OK && state.waiting != 0);
            }
            const double w1 = now_wall(), c1 = now_cpu();
            if (s != GK_OK) {
                std::fprintf(stderr, "%s: %s\n", c.name.c_str(), gk_status_name(s));
                return 1;
            }
            steps = 0;
            for (uint64_t k : st) steps += k;
            best_wall = std::fmin(best_wall, w1 - w0);
            best_cpu = std::fmin(best_cpu, c1 - c0);
            hash = hash_of(t, hash_of(pos));
        }
        const std::string name = c.name + (coords ? "/coords" : "");
        std::printf("%-14s %-5s %-6s threads %3d: %8.2f ns wall, %8.2f ns cpu per particle-step "
                    "(%llu steps, %.3f s) hash %016llx\n",
                    name.c_str(), method.c_str(), path.c_str(), threads, 1e9 * best_wall / steps,
                    1e9 * best_cpu / steps, static_cast<unsigned long long>(steps), best_wall,
                    static_cast<unsigned long long>(hash));
    }
    return 0;
}
