// ft_trace, the extended tracer entry point, held to the plain exports and
// to the literal transcription: the same bits for every method and thread
// count, resumable state whose chunked runs give the bits of one call,
// trajectories that list exactly the positions a trace passes, a stop
// reason for each way a trace ends, and argument errors that write nothing.

#include "flowtrace_internal.h"
#include "reference.h"
#include "stack_paint.h"
#include "test_rng.h"
#include "worker_team.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

// The counting allocation functions of seedgrow_alloc_hook.cpp, linked in.
namespace alloc_hook {
bool active();
long made();
}  // namespace alloc_hook

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

uint64_t bits(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

using test_support::Rng;

// A field and the seeds and scalars of one call.
struct Case {
    uint64_t n_rows = 0, n_cols = 0;
    std::vector<double> planes[8];
    std::vector<double> ys, xs;
    int32_t method = FT_HEUN, backward = 0;
    double step = 0.5, tol = 1e-3;
    uint64_t max_steps = 10;

    ft_field field() const
    {
        return ft_field{planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data(),
                        planes[4].data(), planes[5].data(), planes[6].data(), planes[7].data(),
                        n_rows, n_cols};
    }
    ft_params params() const { return ft_params{method, backward, step, tol, max_steps}; }
    const double *const *plane_pointers(const double *(&p)[8]) const
    {
        for (int i = 0; i < 8; ++i) p[i] = planes[i].data();
        return p;
    }
    uint64_t cells() const { return n_rows >= 2 && n_cols >= 2 ? (n_rows - 1) * (n_cols - 1) : 0; }
};

// A smooth random field (coefficients of one smooth node field, so traces
// run long) with a few rough cells, and seeds mostly inside the domain plus
// some outside and NaN.
Case random_case(Rng &rng, uint64_t n_rows, uint64_t n_cols, uint64_t n_seeds)
{
    Case c;
    c.n_rows = n_rows;
    c.n_cols = n_cols;
    const uint64_t cells = c.cells();
    const double a = rng.uniform(0.5, 3), b = rng.uniform(0.5, 3), phase = rng.uniform(0, 6);
    for (auto &p : c.planes) p.assign(cells, 0.0);
    for (uint64_t i = 0; i + 1 < n_rows; ++i)
        for (uint64_t j = 0; j + 1 < n_cols; ++j) {
            const uint64_t k = i * (n_cols - 1) + j;
            const double y = double(i) / double(n_rows), x = double(j) / double(n_cols);
            c.planes[0][k] = std::sin(a * 6 * y + phase) * 2;   // u0
            c.planes[1][k] = std::cos(b * 6 * x - phase) * 2;   // v0
            c.planes[2][k] = std::cos(a * 3 * x) * 0.5;         // ux
            c.planes[3][k] = rng.uniform(-0.3, 0.3);            // vx
            c.planes[4][k] = rng.uniform(-0.3, 0.3);            // uy
            c.planes[5][k] = std::sin(b * 3 * y) * 0.5;         // vy
            c.planes[6][k] = rng.below(20) == 0 ? rng.uniform(-8, 8) : 0;  // uxy
            c.planes[7][k] = rng.below(20) == 0 ? rng.uniform(-8, 8) : 0;  // vxy
        }
    for (uint64_t s = 0; s < n_seeds; ++s) {
        double y = rng.uniform(0, double(n_rows) - 1.5), x = rng.uniform(0, double(n_cols) - 1.5);
        switch (rng.below(16)) {
        case 0: y = -0.25; break;
        case 1: x = double(n_cols); break;
        case 2: y = nan_value; break;
        case 3: y = double(n_rows) - 1.5; break;  // on the Heun bound
        default: break;
        }
        c.ys.push_back(y);
        c.xs.push_back(x);
    }
    const int32_t methods[] = {FT_EULER, FT_HEUN, FT_HEUN_RASTERIZE};
    const double steps[] = {0.3, 1, 2.5, -0.7};
    const double tols[] = {1e-4, 1e-2, 10};
    const uint64_t max_steps[] = {1, 2, 7, 40, 150};
    c.method = rng.pick(methods);
    c.backward = static_cast<int32_t>(rng.below(2));
    c.step = rng.pick(steps);
    c.tol = rng.pick(tols);
    c.max_steps = rng.pick(max_steps);
    return c;
}

struct Result {
    std::vector<double> ys, xs;
    std::vector<uint8_t> raster;
};

// A raster holding a pattern without 1s, so that marks show.
std::vector<uint8_t> patterned_raster(const Case &c)
{
    std::vector<uint8_t> r(c.n_rows * c.n_cols);
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>((i * 7) % 5 == 1 ? 0 : (i * 7) % 5);
    return r;
}

// The call's inputs: its seeds, and a patterned raster for the rasterizer.
Result inputs_of(const Case &c)
{
    return Result{c.ys, c.xs, c.method == FT_HEUN_RASTERIZE ? patterned_raster(c) : std::vector<uint8_t>{}};
}

Result plain_call(const Case &c)
{
    const double *p[8];
    c.plane_pointers(p);
    Result r = inputs_of(c);
    const uint64_t n = c.ys.size();
    switch (c.method) {
    case FT_EULER:
        explicit_euler(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], r.ys.data(), r.xs.data(),
                       n, c.step, c.n_rows, c.n_cols, c.backward, c.max_steps);
        break;
    case FT_HEUN:
        flowtrace(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], r.ys.data(), r.xs.data(), n,
                  c.step, c.n_rows, c.n_cols, c.backward, c.tol, c.max_steps);
        break;
    default:
        flowtrace_rasterize(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], r.ys.data(),
                            r.xs.data(), n, c.step, c.n_rows, c.n_cols, c.backward, c.tol,
                            r.raster.data(), c.max_steps);
        break;
    }
    return r;
}

gk_status extended_call(const Case &c, Result &r, int32_t threads, ft_state *state = nullptr,
                        const ft_paths *paths = nullptr, int32_t vector_path = GK_PATH_AUTO)
{
    const ft_field f = c.field();
    const ft_params p = c.params();
    const gk_options o{sizeof(gk_options), threads, vector_path};
    return ft_trace(&f, &p, r.ys.data(), r.xs.data(), c.ys.size(), r.raster.data(), state, paths,
                    &o);
}

Result one_extended_call(const Case &c, int32_t threads, int32_t vector_path = GK_PATH_AUTO)
{
    Result r = inputs_of(c);
    EXPECT_EQ(extended_call(c, r, threads, nullptr, nullptr, vector_path), GK_OK);
    return r;
}

void expect_same(const Result &got, const Result &want, const std::string &what)
{
    EXPECT_TRUE(same_bits(got.ys, want.ys)) << what << ": rows differ";
    EXPECT_TRUE(same_bits(got.xs, want.xs)) << what << ": columns differ";
    EXPECT_EQ(got.raster, want.raster) << what << ": rasters differ";
}

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// The vector paths this processor offers, each forced.
std::vector<int32_t> vector_paths()
{
    std::vector<int32_t> out;
    for (int32_t path : {GK_PATH_SCALAR, GK_PATH_SSE2, GK_PATH_AVX2, GK_PATH_AVX512}) {
        const ft_field none{};
        const ft_params p{FT_HEUN, 0, 1, 1, 0};
        const gk_options o{sizeof(gk_options), 1, path};
        if (ft_trace(&none, &p, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &o) == GK_OK)
            out.push_back(path);
    }
    return out;
}

std::vector<int32_t> thread_counts()
{
    return {1, 2, 3, 4, 16, 64, cores() + 1, -1, 0};
}

// ---------------------------------------------------------------------------
// Without state: the plain exports' bits, for every thread count
// ---------------------------------------------------------------------------

// Each thread count on every vector path in turn.
TEST(FtTraceThreads, EveryThreadCountGivesThePlainExportsBits)
{
    Rng rng(0x7ace0001);
    const std::vector<int32_t> paths = vector_paths();
    size_t turn = 0;
    for (int round = 0; round < 24; ++round) {
        const uint64_t n_seeds = round < 3 ? round : rng.below(700);
        Case c = random_case(rng, 2 + rng.below(40), 2 + rng.below(40), n_seeds);
        const Result want = plain_call(c);
        for (int32_t t : thread_counts()) {
            const int32_t path = paths[turn++ % paths.size()];
            expect_same(one_extended_call(c, t, path), want,
                        "round " + std::to_string(round) + ", method " + std::to_string(c.method) +
                            ", threads " + std::to_string(t) + ", path " + std::to_string(path));
        }
    }
}

// Many long traces over a field large enough for the sorted seed windows.
Case long_traces(uint64_t rng_seed, uint64_t n_seeds, uint64_t max_steps)
{
    Rng rng(rng_seed);
    Case c = random_case(rng, 230, 190, n_seeds);
    c.max_steps = max_steps;
    return c;
}

const int32_t every_method[] = {FT_EULER, FT_HEUN, FT_HEUN_RASTERIZE};

// Long traces for every method, with the raster shared by all threads.
TEST(FtTraceThreads, LongTracesOverALargeFieldMatchForEveryThreadCount)
{
    Case c = long_traces(0x7ace0002, 3000, 120);
    for (int32_t method : every_method) {
        c.method = method;
        const Result want = plain_call(c);
        for (int32_t t : {1, 2, 3, 16, -1})
            expect_same(one_extended_call(c, t), want,
                        "method " + std::to_string(method) + ", threads " + std::to_string(t));
    }
}

// The same on a team, whose workers may join a call late or not at all
// (the curve order is then sorted by those that came), call after call,
// also where most seeds are outside the domain.
TEST(FtTraceThreads, LongTracesOnATeamMatch)
{
    gk_team *team = gk_team_create(4);
    ASSERT_NE(team, nullptr);
    Case c = long_traces(0x7ace0003, 2000, 100);
    for (size_t s = 0; s < c.ys.size(); s += 3) c.ys[s] = -1.0 - static_cast<double>(s);
    for (int32_t method : every_method) {
        c.method = method;
        const Result want = plain_call(c);
        for (int32_t t : {2, 4, -1})
            for (int call = 0; call < 3; ++call) {
                Result r = inputs_of(c);
                const ft_field f = c.field();
                const ft_params p = c.params();
                gk_options o = gk_options_default();
                o.threads = t;
                o.team = team;
                ASSERT_EQ(ft_trace(&f, &p, r.ys.data(), r.xs.data(), c.ys.size(), r.raster.data(),
                                   nullptr, nullptr, &o),
                          GK_OK);
                expect_same(r, want, "method " + std::to_string(method) + ", threads " +
                                         std::to_string(t) + ", call " + std::to_string(call));
            }
    }
    gk_team_destroy(team);
}

// The guided chunks of a team: every index handed out exactly once, each
// chunk within its bounds (but the last), shrinking as the range drains,
// also when several threads take chunks at once.
TEST(FtTraceThreads, GuidedChunksCoverEveryIndexOnce)
{
    struct Row {
        uint64_t n, parts, least, most;
        int threads;
    };
    const Row rows[] = {{0, 4, 32, 1024, 1},      {1, 4, 32, 1024, 1},   {31, 2, 32, 1024, 3},
                        {10000, 30, 32, 1024, 1}, {10000, 30, 32, 1024, 8},
                        {5000, 1, 1024, 1024, 2}, {777, 6, 1, 5, 4},     {100, 4, 0, 0, 2}};
    for (const Row &row : rows) {
        gridkernels_internal::GuidedChunkFeed feed(row.n, row.parts, row.least, row.most);
        std::vector<std::vector<std::pair<uint64_t, uint64_t>>> taken(row.threads);
        std::vector<std::thread> team;
        for (int t = 0; t < row.threads; ++t)
            team.emplace_back([&, t] {
                uint64_t first, count;
                while (feed.next(first, count)) taken[t].push_back({first, count});
            });
        for (std::thread &t : team) t.join();
        std::vector<std::pair<uint64_t, uint64_t>> all;
        for (const auto &chunks : taken) all.insert(all.end(), chunks.begin(), chunks.end());
        std::sort(all.begin(), all.end());
        uint64_t next = 0, previous = UINT64_MAX;
        const uint64_t least = std::max<uint64_t>(row.least, 1), most = std::max(row.most, least);
        for (const auto &[first, count] : all) {
            EXPECT_EQ(first, next) << row.n;
            EXPECT_GE(count, 1u);
            EXPECT_LE(count, most) << row.n;
            if (first + count != row.n) EXPECT_GE(count, least) << row.n;
            EXPECT_LE(count, previous) << row.n;
            previous = count;
            next = first + count;
        }
        EXPECT_EQ(next, row.n);
        // No more chunks than the thread cap counts: a capped team never
        // starts a thread that finds no chunk of least items.
        EXPECT_LE(all.size(), static_cast<uint64_t>(gridkernels_internal::team_threads(
                                  INT32_MAX, row.n, row.least)));
    }
}

// Seeds that end at once (outside, NaN, zero max_steps), grids without a
// cell, and no seeds at all.
TEST(FtTraceThreads, SeedsEndingAtOnceAndTinyInputs)
{
    Rng rng(0x7ace0003);
    struct Shape {
        uint64_t n_rows, n_cols, n_seeds, max_steps;
    };
    const Shape shapes[] = {{0, 0, 3, 5}, {1, 1, 2, 5}, {2, 2, 4, 5}, {2, 9, 5, 3},
                            {9, 2, 5, 3}, {5, 5, 1, 0}, {5, 5, 100, 0}, {5, 5, 0, 4}};
    for (const Shape &s : shapes)
        for (int32_t method : every_method) {
            Case c = random_case(rng, s.n_rows, s.n_cols, s.n_seeds);
            for (size_t i = 0; i < c.ys.size(); ++i)
                if (i % 2 == 1) c.ys[i] = nan_value;
            c.method = method;
            c.max_steps = s.max_steps;
            const Result want = plain_call(c);
            for (int32_t t : {1, 2, 3, 64})
                expect_same(one_extended_call(c, t), want,
                            std::to_string(s.n_rows) + "x" + std::to_string(s.n_cols) +
                                ", method " + std::to_string(method) + ", threads " +
                                std::to_string(t));
        }
}

// ---------------------------------------------------------------------------
// Resumable state and trajectories
// ---------------------------------------------------------------------------

struct Tracking {
    std::vector<uint64_t> iterations;
    std::vector<double> h;
    std::vector<uint8_t> reason;
    std::vector<double> points;
    std::vector<uint64_t> counts;
    ft_state state{};
    ft_paths paths{};

    Tracking(size_t n, uint64_t capacity, uint64_t budget)
        : iterations(n, 0), h(n, 0), reason(n, 0), points(n * capacity * 2, -7.0),
          counts(n, 99)
    {
        state = ft_state{iterations.data(), h.data(), reason.data(), budget};
        paths = ft_paths{points.data(), capacity, counts.data()};
    }
    bool all_final() const
    {
        for (uint8_t r : reason)
            if (r == FT_RUNNING || r == FT_BUFFER_FULL) return false;
        return true;
    }
};

// Calls ft_trace with the given budget and capacity until every seed is
// final, and gathers each seed's trajectory over the calls.
struct ChunkedRun {
    Result result;
    Tracking tracking;
    std::vector<std::vector<double>> trajectory;  // y, x pairs per seed
    int calls = 0;
};

ChunkedRun chunked_run(const Case &c, uint64_t budget, uint64_t capacity, int32_t threads,
                       int32_t vector_path)
{
    const size_t n = c.ys.size();
    ChunkedRun run{inputs_of(c),
                   Tracking(n, capacity, budget),
                   std::vector<std::vector<double>>(n),
                   0};
    do {
        EXPECT_EQ(extended_call(c, run.result, threads, &run.tracking.state, &run.tracking.paths,
                                vector_path),
                  GK_OK);
        for (size_t s = 0; s < n; ++s) {
            const uint64_t count = run.tracking.counts[s];
            EXPECT_LE(count, capacity);
            const double *first = run.tracking.points.data() + 2 * s * capacity;
            run.trajectory[s].insert(run.trajectory[s].end(), first, first + 2 * count);
        }
        ++run.calls;
        // Every call makes an iteration or writes a position of every seed
        // it does not finish: a run that goes on longer never ends.
    } while (!run.tracking.all_final() && run.calls <= int(2 * c.max_steps + 4));
    EXPECT_TRUE(run.tracking.all_final()) << run.calls << " calls";
    return run;
}

// What the transcription says of one seed's trace, with the early stop at
// a fixed point applied (an iteration that changes neither the position
// nor, Heun, the step size): the positions, the iterations made, the final
// step size and the reason.
struct Expected {
    std::vector<double> trajectory;
    uint64_t iterations = 0;
    double h = 0;
    uint8_t reason = FT_OUTSIDE;
};

Expected expected_trace(const Case &c, size_t s)
{
    const double *p[8];
    c.plane_pointers(p);
    const int method = c.method == FT_EULER ? 0 : 1;
    const std::vector<reference::Visit> visits = reference::trace_one(
        method, p, c.n_rows, c.n_cols, c.ys[s], c.xs[s], c.step, c.backward, c.tol, c.max_steps);
    Expected e;
    e.h = c.step;
    const double margin = method == 0 ? 1 : 1.5;
    const bool has_cells = method == 1 || (c.n_rows >= 2 && c.n_cols >= 2);
    const double y = c.ys[s], x = c.xs[s];
    const bool inside = has_cells && y >= 0 && x >= 0 && y <= double(c.n_rows) - margin &&
                        x <= double(c.n_cols) - margin;
    if (!inside) return e;
    e.trajectory = {y, x};
    e.reason = FT_MAX_STEPS;
    double y_before = y, x_before = x, h_before = c.step;
    for (const reference::Visit &v : visits) {
        ++e.iterations;
        e.h = v.h;
        const bool same_place = bits(v.y) == bits(y_before) && bits(v.x) == bits(x_before);
        if (same_place && (method == 0 || bits(v.h) == bits(h_before))) {
            e.reason = FT_STUCK;
            break;
        }
        if (!same_place) {
            e.trajectory.push_back(v.y);
            e.trajectory.push_back(v.x);
        }
        if (!(v.y >= 0 && v.x >= 0 && v.y <= double(c.n_rows) - margin &&
              v.x <= double(c.n_cols) - margin)) {
            e.reason = FT_LEFT_DOMAIN;
            break;
        }
        y_before = v.y;
        x_before = v.x;
        h_before = v.h;
    }
    return e;
}

// Each seed's trajectory, reason, iteration count and step size follow the
// transcription, for one call and for calls of 1, 7 and max_steps
// iterations with buffers from 1 position up, on every thread count and
// vector path (taken in turn). The last position of a trajectory is the
// plain export's final position.
TEST(FtTraceState, TrajectoriesAndReasonsFollowTheTranscription)
{
    Rng rng(0x7ace0004);
    const std::vector<int32_t> paths = vector_paths();
    size_t turn = 0;
    for (int round = 0; round < 30; ++round) {
        Case c = random_case(rng, 3 + rng.below(20), 3 + rng.below(20), rng.below(60));
        const Result plain = plain_call(c);
        std::vector<Expected> expected;
        for (size_t s = 0; s < c.ys.size(); ++s) expected.push_back(expected_trace(c, s));
        const uint64_t budgets[] = {0, 1, 7, c.max_steps};
        const uint64_t capacities[] = {1, 3, c.max_steps + 1};
        for (uint64_t budget : budgets)
            for (uint64_t capacity : capacities) {
                const int32_t threads = static_cast<int32_t>(1 + rng.below(4));
                const int32_t path = paths[turn++ % paths.size()];
                const std::string what = "round " + std::to_string(round) + ", method " +
                                         std::to_string(c.method) + ", budget " +
                                         std::to_string(budget) + ", capacity " +
                                         std::to_string(capacity) + ", path " +
                                         std::to_string(path);
                const ChunkedRun run = chunked_run(c, budget, capacity, threads, path);
                expect_same(run.result, plain, what);
                for (size_t s = 0; s < c.ys.size(); ++s) {
                    const Expected &e = expected[s];
                    ASSERT_TRUE(same_bits(run.trajectory[s], e.trajectory)) << what << ", seed " << s;
                    EXPECT_EQ(run.tracking.reason[s], e.reason) << what << ", seed " << s;
                    EXPECT_EQ(run.tracking.iterations[s], e.iterations) << what << ", seed " << s;
                    if (c.method != FT_EULER)
                        EXPECT_EQ(bits(run.tracking.h[s]), bits(e.h)) << what << ", seed " << s;
                    if (!e.trajectory.empty()) {
                        const size_t last = e.trajectory.size() - 2;
                        EXPECT_EQ(bits(run.trajectory[s][last]), bits(plain.ys[s])) << what;
                        EXPECT_EQ(bits(run.trajectory[s][last + 1]), bits(plain.xs[s])) << what;
                    }
                }
            }
    }
}

// State without trajectories: a run of k-iteration calls ends with the bits
// of one plain call, over the large field too, for every method and vector
// path.
TEST(FtTraceState, ChunkedRunsWithoutPathsGiveTheBitsOfOneCall)
{
    Case c = long_traces(0x7ace0005, 1500, 90);
    const std::vector<int32_t> paths = vector_paths();
    size_t turn = 0;
    for (int32_t method : every_method) {
        c.method = method;
        const Result want = plain_call(c);
        for (uint64_t budget : {uint64_t{1}, uint64_t{7}, c.max_steps})
            for (int32_t threads : {1, 3}) {
                Result r = inputs_of(c);
                Tracking t(c.ys.size(), 1, budget);
                const int32_t path = paths[turn++ % paths.size()];
                int calls = 0;
                do {
                    ASSERT_EQ(extended_call(c, r, threads, &t.state, nullptr, path), GK_OK);
                    ++calls;
                } while (!t.all_final() && calls <= int(c.max_steps));
                ASSERT_TRUE(t.all_final()) << calls << " calls";
                expect_same(r, want, "method " + std::to_string(method) + ", budget " +
                                         std::to_string(budget));
                EXPECT_LE(calls, int((c.max_steps + budget - 1) / budget));
            }
    }
}

// ---------------------------------------------------------------------------
// Each stop reason on a small fixture
// ---------------------------------------------------------------------------

// A uniform flow on a 6 x 6 grid: u moves x, v moves y.
Case uniform_flow(double u, double v)
{
    Case c;
    c.n_rows = c.n_cols = 6;
    for (auto &p : c.planes) p.assign(25, 0.0);
    c.planes[0].assign(25, u);
    c.planes[1].assign(25, v);
    c.step = 1;
    c.tol = 1;
    return c;
}

// Every row on every vector path.
TEST(FtTraceState, EveryStopReasonOnASmallFixture)
{
    struct Row {
        const char *what;
        int32_t method;
        double u;       // the uniform flow's column velocity
        bool speeding;  // u = 4 in the last cell column
        double y, x;
        uint64_t max_steps, budget, capacity;
        uint8_t reason;
        uint64_t iterations, count;
        double last_x;
    };
    const Row rows[] = {
        // From x = 3.75 with h = 0.5 the predictor (4.25) and the midpoint
        // (4.375) lie inside, the accepted point 3.75 + 2.5 * 0.5 does not.
        {"Heun leaves the domain", FT_HEUN, 1, true, 2, 3.75, 100, 0, 100, FT_LEFT_DOMAIN, 1, 2, 5},
        // One column per iteration; explicit Euler's bound is x = 5.
        {"explicit Euler leaves the domain", FT_EULER, 1, false, 2, 0.5, 100, 0, 100, FT_LEFT_DOMAIN, 5, 6, 5.5},
        {"uses max_steps", FT_HEUN, 1, false, 2, 0.25, 3, 0, 100, FT_MAX_STEPS, 3, 4, 3.25},
        {"zero max_steps", FT_HEUN, 1, false, 2, 0.25, 0, 0, 100, FT_MAX_STEPS, 0, 1, 0.25},
        {"starts outside", FT_HEUN, 1, false, 2, 4.75, 10, 0, 100, FT_OUTSIDE, 0, 0, 0},
        {"starts at NaN", FT_EULER, 1, false, nan_value, 1, 10, 0, 100, FT_OUTSIDE, 0, 0, 0},
        // From x = 4 a step of 1 predicts x = 5, outside: it never moves,
        // and stops at once however many steps are left.
        {"stuck at the edge", FT_HEUN, 1, false, 2, 4, uint64_t{1} << 62, 0, 100, FT_STUCK, 1, 1, 4},
        {"stuck after four moves", FT_HEUN, 1, false, 2, 0.25, 100, 0, 100, FT_STUCK, 5, 5, 4.25},
        {"runs out of budget", FT_HEUN, 1, false, 2, 0.25, 100, 2, 100, FT_RUNNING, 2, 3, 2.25},
        {"fills its buffer", FT_HEUN, 1, false, 2, 0.25, 100, 0, 3, FT_BUFFER_FULL, 2, 3, 2.25},
        {"explicit Euler fills its buffer", FT_EULER, 1, false, 2, 0.25, 100, 0, 3, FT_BUFFER_FULL, 2, 3, 2.25},
        {"the seed fills the buffer", FT_EULER, 1, false, 2, 0.25, 100, 0, 1, FT_BUFFER_FULL, 0, 1, 0.25},
        // Stagnation points: an iteration that changes nothing ends the
        // trace at once, listing the point once, whatever max_steps says.
        {"Heun at a stagnation point", FT_HEUN, 0, false, 2, 2.5, uint64_t{1} << 62, 0, 100, FT_STUCK, 1, 1, 2.5},
        {"explicit Euler at a stagnation point", FT_EULER, 0, false, 2, 2.5, uint64_t{1} << 62, 0, 100, FT_STUCK, 1, 1, 2.5},
        {"Heun at a flow too slow to move", FT_HEUN, 1e-20, false, 2, 2.5, uint64_t{1} << 62, 0, 100, FT_STUCK, 1, 1, 2.5},
        {"explicit Euler at a flow too slow to move", FT_EULER, 1e-20, false, 2, 2.5, uint64_t{1} << 62, 0, 100, FT_STUCK, 1, 1, 2.5},
        {"a stagnation point needs no room", FT_HEUN, 0, false, 2, 2.5, 100, 0, 1, FT_STUCK, 1, 1, 2.5},
        {"a stagnation point on the last allowed iteration", FT_EULER, 0, false, 2, 2.5, 1, 0, 100, FT_STUCK, 1, 1, 2.5},
    };
    for (int32_t path : vector_paths())
    for (const Row &row : rows) {
        SCOPED_TRACE("path " + std::to_string(path));
        Case c = uniform_flow(row.u, 0);
        if (row.speeding) {
            for (uint64_t i = 0; i < 5; ++i) c.planes[0][i * 5 + 4] = 4;
            c.step = 0.5;
            c.tol = 1e300;
        }
        c.method = row.method;
        c.max_steps = row.max_steps;
        c.ys = {row.y};
        c.xs = {row.x};
        Result r{c.ys, c.xs, {}};
        Tracking t(1, row.capacity, row.budget);
        ASSERT_EQ(extended_call(c, r, 1, &t.state, &t.paths, path), GK_OK) << row.what;
        EXPECT_EQ(t.reason[0], row.reason) << row.what;
        EXPECT_EQ(t.iterations[0], row.iterations) << row.what;
        ASSERT_EQ(t.counts[0], row.count) << row.what;
        if (row.count == 0) continue;
        EXPECT_EQ(bits(t.points[0]), bits(row.y)) << row.what;
        EXPECT_EQ(bits(t.points[1]), bits(row.x)) << row.what;
        EXPECT_EQ(bits(t.points[2 * row.count - 1]), bits(row.last_x)) << row.what;
        EXPECT_EQ(bits(r.xs[0]), bits(row.last_x)) << row.what;
    }
}

// A linear field on n x n nodes: u = a_u + b_u * x + c_u * y and
// v = a_v + b_v * x + c_v * y, as cell coefficients, with the cells whose
// column is `still_from` and beyond at rest (a land mask of zeros).
Case linear_field(uint64_t n, double a_u, double b_u, double c_u, double a_v, double b_v,
                  double c_v, uint64_t still_from = UINT64_MAX)
{
    Case c;
    c.n_rows = c.n_cols = n;
    for (auto &p : c.planes) p.assign((n - 1) * (n - 1), 0.0);
    for (uint64_t i = 0; i + 1 < n; ++i)
        for (uint64_t j = 0; j + 1 < n; ++j) {
            if (j >= still_from) continue;
            const uint64_t k = i * (n - 1) + j;
            const double y = double(i), x = double(j);
            c.planes[0][k] = a_u + b_u * x + c_u * y;  // u0
            c.planes[1][k] = a_v + b_v * x + c_v * y;  // v0
            c.planes[2][k] = b_u;                      // ux
            c.planes[3][k] = b_v;                      // vx
            c.planes[4][k] = c_u;                      // uy
            c.planes[5][k] = c_v;                      // vy
        }
    return c;
}

Result reference_call(const Case &c)
{
    const double *p[8];
    c.plane_pointers(p);
    Result r = inputs_of(c);
    const uint64_t n = c.ys.size();
    if (c.method == FT_EULER)
        reference::explicit_euler(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], r.ys.data(),
                                  r.xs.data(), n, c.step, c.n_rows, c.n_cols, c.backward,
                                  c.max_steps);
    else if (c.method == FT_HEUN)
        reference::flowtrace(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], r.ys.data(),
                             r.xs.data(), n, c.step, c.n_rows, c.n_cols, c.backward, c.tol,
                             c.max_steps);
    else
        reference::flowtrace_rasterize(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
                                       r.ys.data(), r.xs.data(), n, c.step, c.n_rows, c.n_cols,
                                       c.backward, c.tol, r.raster.data(), c.max_steps);
    return r;
}

// Fields with stagnation points, every method and vector path: traces that
// reach a fixed point (at once, or after converging onto it) stop there
// with FT_STUCK and list no point twice, exactly where the transcription,
// which runs on to max_steps, says they are; the plain exports give the
// transcription's bits; and where every trace ends early (all but the
// vortex, whose Heun traces spiral on), they end as early with max_steps
// 10^9.
TEST(FtTraceState, StagnationPointsEndTracesAsTheTranscriptionSays)
{
    struct Row {
        const char *what;
        Case field;
        double step;
        bool all_end;  // every trace ends before max_steps
    };
    const Row rows[] = {
        {"a field at rest", linear_field(7, 0, 0, 0, 0, 0, 0), 0.5, true},
        {"a flow into a land mask", linear_field(7, 1, 0, 0, 0.25, 0, 0, 3), 0.5, true},
        {"a vortex about (3, 3)", linear_field(7, 3, 0, -1, -3, 1, 0), 0.3, false},
        {"a sink at (3, 3)", linear_field(7, 3, -1, 0, 3, 0, -1), 0.5, true},
        {"a sink reached in one step", linear_field(7, 3, -1, 0, 3, 0, -1), 1, true},
    };
    const std::vector<int32_t> paths = vector_paths();
    for (const Row &row : rows)
        for (int32_t method : every_method) {
            Case c = row.field;
            c.method = method;
            c.step = row.step;
            c.tol = 1e-3;
            c.max_steps = 3000;
            c.ys = {3, 2.5, 1, 0.75, 4.5, 3, 2};
            c.xs = {3, 2.5, 1.5, 4.25, 0.5, 2, 4};
            const std::string what = std::string(row.what) + ", method " + std::to_string(method);
            const Result plain = plain_call(c);
            expect_same(plain, reference_call(c), what + ": the plain export");
            bool some_stuck = false, all_end = true;
            for (int32_t path : paths) {
                Result r = inputs_of(c);
                Tracking t(c.ys.size(), c.max_steps + 1, 0);
                ASSERT_EQ(extended_call(c, r, 1, &t.state, &t.paths, path), GK_OK);
                expect_same(r, plain, what);
                for (size_t s = 0; s < c.ys.size(); ++s) {
                    const Expected e = expected_trace(c, s);
                    const double *first = t.points.data() + 2 * s * t.paths.capacity;
                    const std::vector<double> got(first, first + 2 * t.counts[s]);
                    ASSERT_TRUE(same_bits(got, e.trajectory)) << what << ", seed " << s;
                    EXPECT_EQ(t.reason[s], e.reason) << what << ", seed " << s;
                    EXPECT_EQ(t.iterations[s], e.iterations) << what << ", seed " << s;
                    if (method != FT_EULER) EXPECT_EQ(bits(t.h[s]), bits(e.h)) << what;
                    some_stuck = some_stuck || t.reason[s] == FT_STUCK;
                    all_end = all_end && t.reason[s] != FT_MAX_STEPS;
                }
            }
            EXPECT_TRUE(some_stuck) << what;
            if (!row.all_end) continue;
            EXPECT_TRUE(all_end) << what;
            // A billion iterations allowed: the traces end where they did.
            c.max_steps = 1000000000;
            expect_same(plain_call(c), plain, what + ", max_steps 10^9");
            expect_same(one_extended_call(c, 2), plain, what + ", max_steps 10^9, ft_trace");
        }
}

// A final seed is skipped by later calls: nothing of it changes, its
// trajectory is empty. A paused seed moved outside by the caller is tested
// again and stops as having left the domain.
TEST(FtTraceState, FinalSeedsAreSkippedAndPausedOnesAreTestedAgain)
{
    Case c = uniform_flow(1, 0);
    c.ys = {2, 2, 2};
    c.xs = {0.25, 4.75, 1.25};
    c.max_steps = 100;
    Result r{c.ys, c.xs, {}};
    Tracking t(3, 10, 1);
    ASSERT_EQ(extended_call(c, r, 1, &t.state, &t.paths), GK_OK);
    EXPECT_EQ(t.reason[0], FT_RUNNING);
    EXPECT_EQ(t.reason[1], FT_OUTSIDE);
    EXPECT_EQ(t.reason[2], FT_RUNNING);
    r.xs[1] = 1.0;   // a final seed moved inside stays final
    r.xs[2] = 99.0;  // a paused one moved outside ends
    const double h1 = t.h[1];
    ASSERT_EQ(extended_call(c, r, 1, &t.state, &t.paths), GK_OK);
    EXPECT_EQ(t.reason[1], FT_OUTSIDE);
    EXPECT_EQ(r.xs[1], 1.0);
    EXPECT_EQ(t.counts[1], 0u);
    EXPECT_EQ(t.iterations[1], 0u);
    EXPECT_EQ(bits(t.h[1]), bits(h1));
    EXPECT_EQ(t.reason[2], FT_LEFT_DOMAIN);
    EXPECT_EQ(t.iterations[2], 1u);
    EXPECT_EQ(t.counts[2], 0u);
    EXPECT_EQ(t.reason[0], FT_RUNNING);
    EXPECT_EQ(t.iterations[0], 2u);
    EXPECT_EQ(t.counts[0], 1u);  // a resumed seed lists only its new positions
    EXPECT_EQ(t.points[1], 2.25);
}

// ---------------------------------------------------------------------------
// The cancel flag and the progress counter
// ---------------------------------------------------------------------------

gk_status call_with(const Case &c, Result &r, const gk_options &o, ft_state *state,
                    const ft_paths *paths)
{
    const ft_field f = c.field();
    const ft_params p = c.params();
    return ft_trace(&f, &p, r.ys.data(), r.xs.data(), c.ys.size(), r.raster.data(), state, paths,
                    &o);
}

gk_options options_with(int32_t threads, int32_t path, const int32_t *cancel, uint64_t *progress)
{
    gk_options o = gk_options_default();
    o.threads = threads;
    o.vector_path = path;
    o.cancel = cancel;
    o.progress = progress;
    return o;
}

uint64_t sum_of(const std::vector<uint64_t> &v)
{
    uint64_t sum = 0;
    for (uint64_t e : v) sum += e;
    return sum;
}

// Each seed's trajectory from one call with room for all of it.
std::vector<std::vector<double>> trajectories_of(const Tracking &t, size_t n)
{
    std::vector<std::vector<double>> out(n);
    for (size_t s = 0; s < n; ++s) {
        const double *first = t.points.data() + 2 * s * t.paths.capacity;
        out[s].assign(first, first + 2 * t.counts[s]);
    }
    return out;
}

// Runs a call that another thread cancels once the progress counter shows
// `after` iterations done (as soon as it can see them, or never if the call
// ends first). Returns the call's status.
gk_status cancelled_call(const Case &c, Result &r, int32_t threads, int32_t path, ft_state *state,
                         const ft_paths *paths, uint64_t after, uint64_t &progress)
{
    int32_t flag = 0;
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
        while (__atomic_load_n(&progress, __ATOMIC_RELAXED) < after &&
               !returned.load(std::memory_order_relaxed)) {
        }
        __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
    });
    const gk_status status = call_with(c, r, options_with(threads, path, &flag, &progress), state,
                                       paths);
    returned = true;
    canceller.join();
    return status;
}

// Cancelled from another thread partway, on one thread and several, on
// every vector path, for every method: every seed stands at an iteration
// boundary its state describes (the progress counter says how many
// iterations were done, seeds the call never reached are untouched and
// list nothing), and a second call finishes the work with exactly the bits
// and trajectories of one uninterrupted call. Without a state each seed
// is left at a point of its trajectory.
void cancel_and_resume(Case c)
{
    // Steps the control often rejects: cancels then land between attempts.
    c.step = 2.5;
    c.tol = 1e-4;
    const size_t n = c.ys.size();
    int cancelled = 0, runs = 0;
    for (int32_t method : every_method) {
        c.method = method;
        const Result plain = plain_call(c);
        Result whole = inputs_of(c);
        Tracking one(n, c.max_steps + 1, 0);
        uint64_t total = 0;
        ASSERT_EQ(call_with(c, whole, options_with(1, GK_PATH_AUTO, nullptr, &total), &one.state,
                            &one.paths),
                  GK_OK);
        expect_same(whole, plain, "one call with a state");
        ASSERT_EQ(total, sum_of(one.iterations)) << "method " << method;
        ASSERT_GT(total, 100000u);
        const std::vector<std::vector<double>> want = trajectories_of(one, n);

        for (int32_t path : vector_paths())
            for (int32_t threads : {1, 4}) {
                const std::string what = "method " + std::to_string(method) + ", path " +
                                         std::to_string(path) + ", threads " +
                                         std::to_string(threads);
                Result r = inputs_of(c);
                Tracking t(n, c.max_steps + 1, 0);
                // Early (lanes just filled, first iterations between
                // attempts) or well into the call.
                const uint64_t after = threads == 1 ? total / 5 : total / 50;
                uint64_t progress = 0;
                const gk_status status =
                    cancelled_call(c, r, threads, path, &t.state, &t.paths, after, progress);
                ASSERT_TRUE(status == GK_CANCELLED || status == GK_OK) << what;
                ++runs;
                cancelled += status == GK_CANCELLED;
                EXPECT_EQ(progress, sum_of(t.iterations)) << what;
                std::vector<std::vector<double>> got = trajectories_of(t, n);
                for (size_t s = 0; s < n; ++s) {
                    if (t.reason[s] != FT_RUNNING || t.iterations[s] != 0) continue;
                    // Not reached, or stopped before its first iteration.
                    EXPECT_EQ(bits(r.ys[s]), bits(c.ys[s])) << what << ", seed " << s;
                    EXPECT_EQ(bits(r.xs[s]), bits(c.xs[s])) << what << ", seed " << s;
                    EXPECT_EQ(t.counts[s], 0u) << what << ", seed " << s;
                }
                // The rest of the work, in one more call.
                uint64_t rest = 0;
                ASSERT_EQ(call_with(c, r, options_with(threads, path, nullptr, &rest), &t.state,
                                    &t.paths),
                          GK_OK)
                    << what;
                EXPECT_TRUE(t.all_final()) << what;
                EXPECT_EQ(progress + rest, total) << what;
                expect_same(r, plain, what);
                EXPECT_EQ(t.iterations, one.iterations) << what;
                EXPECT_EQ(t.reason, one.reason) << what;
                if (method != FT_EULER) EXPECT_TRUE(same_bits(t.h, one.h)) << what;
                const std::vector<std::vector<double>> more = trajectories_of(t, n);
                for (size_t s = 0; s < n; ++s) {
                    got[s].insert(got[s].end(), more[s].begin(), more[s].end());
                    ASSERT_TRUE(same_bits(got[s], want[s])) << what << ", seed " << s;
                }

                // Without a state: every seed somewhere along its trajectory.
                Result partway = inputs_of(c);
                uint64_t unused = 0;
                const gk_status plain_status = cancelled_call(c, partway, threads, path, nullptr,
                                                              nullptr, after, unused);
                ASSERT_TRUE(plain_status == GK_CANCELLED || plain_status == GK_OK) << what;
                for (size_t s = 0; s < n; ++s) {
                    bool on_it = want[s].empty() && bits(partway.ys[s]) == bits(c.ys[s]) &&
                                 bits(partway.xs[s]) == bits(c.xs[s]);
                    for (size_t i = 0; i + 1 < want[s].size() && !on_it; i += 2)
                        on_it = bits(partway.ys[s]) == bits(want[s][i]) &&
                                bits(partway.xs[s]) == bits(want[s][i + 1]);
                    ASSERT_TRUE(on_it) << what << ", seed " << s;
                }
            }
    }
    // The calls are long against the time a spinning thread takes to see
    // the counter: nearly all of them are cut short.
    EXPECT_GE(cancelled, runs / 2);
}


TEST(FtTraceCancel, ACancelledCallResumesToTheBitsOfOneCall)
{
    // Seeds handed out in curve order (a field larger than the caches).
    cancel_and_resume(long_traces(0x7ace0006, 2500, 400));
    // In index order (a small field), in a slow uniform flow so that the
    // traces run long.
    Rng rng(0x7ace0009);
    Case small = linear_field(20, 0.01, 0, 0, 0.004, 0, 0);
    const Case seeds = random_case(rng, 20, 20, 6000);
    small.ys = seeds.ys;
    small.xs = seeds.xs;
    small.max_steps = 400;
    cancel_and_resume(small);
}

// The counter adds up the iterations of every call, paused and resumed:
// over a run of short calls it reaches the sum of the final iterations.
TEST(FtTraceCancel, ProgressCountsEveryIterationOfChunkedRuns)
{
    Rng rng(0x7ace0007);
    for (int round = 0; round < 12; ++round) {
        Case c = random_case(rng, 3 + rng.below(30), 3 + rng.below(30), rng.below(200));
        for (uint64_t budget : {uint64_t{0}, uint64_t{3}})
            for (int32_t threads : {1, 3}) {
                Result r = inputs_of(c);
                Tracking t(c.ys.size(), 4, budget);
                uint64_t progress = 0;
                int calls = 0;
                do {
                    ASSERT_EQ(call_with(c, r, options_with(threads, GK_PATH_AUTO, nullptr, &progress),
                                        &t.state, &t.paths),
                              GK_OK);
                } while (!t.all_final() && ++calls <= int(2 * c.max_steps + 4));
                EXPECT_EQ(progress, sum_of(t.iterations)) << "round " << round;
                // Without a state, the same count.
                Result p = inputs_of(c);
                uint64_t plain_progress = 0;
                ASSERT_EQ(call_with(c, p, options_with(threads, GK_PATH_AUTO, nullptr, &plain_progress),
                                    nullptr, nullptr),
                          GK_OK);
                EXPECT_EQ(plain_progress, progress) << "round " << round;
            }
    }
}

// ---------------------------------------------------------------------------
// ft_velocity
// ---------------------------------------------------------------------------

gk_status velocity_call(const ft_field &f, const std::vector<double> &ys,
                        const std::vector<double> &xs, std::vector<double> &v,
                        std::vector<double> &u, const gk_options *options = nullptr)
{
    return ft_velocity(&f, ys.data(), xs.data(), ys.size(), v.data(), u.data(), options);
}

// Inside the grid, far grid lines and nodes included, the velocity is the
// transcription's lookup bit for bit, also with v, u written over ys, xs;
// the progress counter counts the positions.
TEST(FtVelocity, InsideTheGridItIsTheTracersLookup)
{
    Rng rng(0x7ace0008);
    for (int round = 0; round < 6; ++round) {
        const Case c = random_case(rng, 2 + rng.below(30), 2 + rng.below(30), 0);
        const double *p[8];
        c.plane_pointers(p);
        std::vector<double> ys, xs;
        const double y_end = double(c.n_rows - 1), x_end = double(c.n_cols - 1);
        for (int i = 0; i < 5000; ++i) {
            double y = rng.uniform(0, y_end), x = rng.uniform(0, x_end);
            switch (rng.below(6)) {
            case 0: y = std::floor(y); break;  // on a node row
            case 1: x = x_end; break;          // the far column line
            case 2: y = y_end; x = std::floor(x); break;
            default: break;
            }
            ys.push_back(y);
            xs.push_back(x);
        }
        std::vector<double> v(ys.size()), u(ys.size());
        uint64_t progress = 3;
        const gk_options o = options_with(1, GK_PATH_AUTO, nullptr, &progress);
        ASSERT_EQ(velocity_call(c.field(), ys, xs, v, u, &o), GK_OK);
        EXPECT_EQ(progress, 3 + ys.size());
        std::vector<double> in_place_v = ys, in_place_u = xs;
        const ft_field f = c.field();
        ASSERT_EQ(ft_velocity(&f, in_place_v.data(), in_place_u.data(), ys.size(),
                              in_place_v.data(), in_place_u.data(), nullptr),
                  GK_OK);
        for (size_t i = 0; i < ys.size(); ++i) {
            double want_v, want_u;
            reference::velocity_at(p, c.n_rows, c.n_cols, ys[i], xs[i], want_v, want_u);
            ASSERT_EQ(bits(v[i]), bits(want_v)) << ys[i] << ", " << xs[i];
            ASSERT_EQ(bits(u[i]), bits(want_u)) << ys[i] << ", " << xs[i];
        }
        EXPECT_TRUE(same_bits(in_place_v, v));
        EXPECT_TRUE(same_bits(in_place_u, u));
    }
}

// Outside the grid the nearest cell's formula goes on: on a linear field
// (exact in these binary fractions) that is the linear field itself. NaN
// coordinates give NaN.
TEST(FtVelocity, OutsideTheGridTheNearestCellExtrapolates)
{
    // u = 1 + 0.5 x + 0.25 y, v = -2 + 0.125 x - 0.5 y on 5 x 6 nodes.
    const Case c = linear_field(5, 1, 0.5, 0.25, -2, 0.125, -0.5);
    const Case wide = linear_field(6, 1, 0.5, 0.25, -2, 0.125, -0.5);
    struct Row {
        double y, x;
    };
    const Row rows[] = {{-1.5, 2.25}, {2.5, -3}, {-0.25, -0.75}, {4.5, 1},   {1, 7.25},
                        {9, 9},       {-8, 12},  {4, 4},         {0, 0},     {-0.0, 3.5},
                        {1e6, -1e6},  {3.75, 4.5}};
    for (const Case *f : {&c, &wide})
        for (const Row &r : rows) {
            std::vector<double> ys{r.y}, xs{r.x}, v(1), u(1);
            ASSERT_EQ(velocity_call(f->field(), ys, xs, v, u), GK_OK);
            EXPECT_EQ(u[0], 1 + 0.5 * r.x + 0.25 * r.y) << r.y << ", " << r.x;
            EXPECT_EQ(v[0], -2 + 0.125 * r.x - 0.5 * r.y) << r.y << ", " << r.x;
        }
    for (const Row &r : {Row{nan_value, 1}, Row{1, nan_value}, Row{nan_value, -nan_value}}) {
        std::vector<double> ys{r.y}, xs{r.x}, v(1), u(1);
        ASSERT_EQ(velocity_call(c.field(), ys, xs, v, u), GK_OK);
        EXPECT_TRUE(std::isnan(v[0]) && std::isnan(u[0]));
    }
}

// Errors and a cancel before the call write nothing; no positions need
// no arrays.
TEST(FtVelocity, ErrorsWriteNothing)
{
    const Case c = linear_field(5, 1, 0.5, 0.25, -2, 0.125, -0.5);
    const std::vector<double> ys{1, 2}, xs{1.5, 2.5};
    const int32_t raised = 1;
    struct Row {
        const char *what;
        gk_status status;
        ft_field field;
        bool null_field, null_v;
        gk_options options;
    };
    ft_field no_plane = c.field();
    no_plane.uxy = nullptr;
    ft_field no_cell = c.field();
    no_cell.n_cols = 1;
    ft_field huge = c.field();
    huge.n_rows = huge.n_cols = uint64_t{1} << 40;
    const gk_options defaults = gk_options_default();
    gk_options bad = defaults;
    bad.threads = -2;
    gk_options cancelled = defaults;
    cancelled.cancel = &raised;
    const Row rows[] = {
        {"no field", GK_ERR_ARGUMENT, c.field(), true, false, defaults},
        {"no plane", GK_ERR_ARGUMENT, no_plane, false, false, defaults},
        {"one node column", GK_ERR_ARGUMENT, no_cell, false, false, defaults},
        {"planes overflow", GK_ERR_ARGUMENT, huge, false, false, defaults},
        {"no v", GK_ERR_ARGUMENT, c.field(), false, true, defaults},
        {"threads -2", GK_ERR_ARGUMENT, c.field(), false, false, bad},
        {"cancelled before the call", GK_CANCELLED, c.field(), false, false, cancelled},
    };
    for (const Row &r : rows) {
        std::vector<double> v(2, -7.0), u(2, -7.0);
        EXPECT_EQ(ft_velocity(r.null_field ? nullptr : &r.field, ys.data(), xs.data(), 2,
                              r.null_v ? nullptr : v.data(), u.data(), &r.options),
                  r.status)
            << r.what;
        EXPECT_EQ(v, std::vector<double>(2, -7.0)) << r.what;
        EXPECT_EQ(u, std::vector<double>(2, -7.0)) << r.what;
    }
    const ft_field empty{};
    EXPECT_EQ(ft_velocity(&empty, nullptr, nullptr, 0, nullptr, nullptr, nullptr), GK_OK);
}

// ---------------------------------------------------------------------------
// Argument errors: the status, and nothing written
// ---------------------------------------------------------------------------

TEST(FtTraceArguments, InvalidArgumentsWriteNothing)
{
    struct Call {
        ft_field field;
        ft_params params;
        uint64_t n_seeds;
        bool with_field = true, with_params = true, with_state = true, with_paths = true;
        bool with_raster = true, with_ys = true;
        ft_state state;
        ft_paths paths;
        gk_options options{sizeof(gk_options), 1, GK_PATH_AUTO};
    };
    Case c = uniform_flow(1, 0.5);
    c.ys = {1, 2, 3};
    c.xs = {1.5, 2.5, 0.5};
    c.method = FT_HEUN_RASTERIZE;
    Tracking t(3, 4, 0);
    std::vector<uint8_t> raster(36, 0);

    struct Mutation {
        const char *what;
        gk_status status;
        void (*apply)(Call &);
    };
    const uint64_t huge = uint64_t{1} << 62;
    static uint64_t huge_dim;
    huge_dim = huge;
    static const int32_t raised = 1;
    const Mutation mutations[] = {
        {"no field", GK_ERR_ARGUMENT, [](Call &k) { k.with_field = false; }},
        {"no params", GK_ERR_ARGUMENT, [](Call &k) { k.with_params = false; }},
        {"method -1", GK_ERR_ARGUMENT, [](Call &k) { k.params.method = -1; }},
        {"method 3", GK_ERR_ARGUMENT, [](Call &k) { k.params.method = 3; }},
        {"paths without state", GK_ERR_ARGUMENT, [](Call &k) { k.with_state = false; }},
        {"capacity 0", GK_ERR_ARGUMENT, [](Call &k) { k.paths.capacity = 0; }},
        {"points overflow", GK_ERR_ARGUMENT, [](Call &k) { k.paths.capacity = huge_dim; }},
        {"raster overflows", GK_ERR_ARGUMENT,
         [](Call &k) { k.field.n_rows = k.field.n_cols = huge_dim; }},
        {"planes overflow", GK_ERR_ARGUMENT,
         [](Call &k) { k.field.n_rows = huge_dim; k.field.n_cols = 5; }},
        {"seeds overflow", GK_ERR_ARGUMENT, [](Call &k) { k.n_seeds = huge_dim * 2; }},
        {"no ys", GK_ERR_ARGUMENT, [](Call &k) { k.with_ys = false; }},
        {"no iterations", GK_ERR_ARGUMENT, [](Call &k) { k.state.iterations = nullptr; }},
        {"no reason", GK_ERR_ARGUMENT, [](Call &k) { k.state.reason = nullptr; }},
        {"no h for Heun", GK_ERR_ARGUMENT, [](Call &k) { k.state.h = nullptr; }},
        {"no points", GK_ERR_ARGUMENT, [](Call &k) { k.paths.points = nullptr; }},
        {"no counts", GK_ERR_ARGUMENT, [](Call &k) { k.paths.counts = nullptr; }},
        {"no raster", GK_ERR_ARGUMENT, [](Call &k) { k.with_raster = false; }},
        {"no plane", GK_ERR_ARGUMENT, [](Call &k) { k.field.vxy = nullptr; }},
        {"threads -2", GK_ERR_ARGUMENT, [](Call &k) { k.options.threads = -2; }},
        {"path 5", GK_ERR_ARGUMENT, [](Call &k) { k.options.vector_path = 5; }},
        {"path -1", GK_ERR_ARGUMENT, [](Call &k) { k.options.vector_path = -1; }},
        {"cancelled before the call", GK_CANCELLED, [](Call &k) { k.options.cancel = &raised; }},
        {"cancelled before a call on threads", GK_CANCELLED,
         [](Call &k) { k.options.cancel = &raised; k.options.threads = 3; }},
        {"cancelled before a call without state", GK_CANCELLED,
         [](Call &k) { k.options.cancel = &raised; k.with_state = k.with_paths = false; }},
    };
    for (const Mutation &m : mutations) {
        Call k{c.field(), c.params(), 3, true, true, true, true, true, true, t.state, t.paths};
        uint64_t progress = 0;
        k.options.progress = &progress;
        m.apply(k);
        std::vector<double> ys = c.ys, xs = c.xs;
        const Tracking before = t;
        const gk_status status =
            ft_trace(k.with_field ? &k.field : nullptr, k.with_params ? &k.params : nullptr,
                     k.with_ys ? ys.data() : nullptr, xs.data(), k.n_seeds,
                     k.with_raster ? raster.data() : nullptr, k.with_state ? &k.state : nullptr,
                     k.with_paths ? &k.paths : nullptr, &k.options);
        EXPECT_EQ(status, m.status) << m.what;
        EXPECT_EQ(ys, c.ys) << m.what;
        EXPECT_EQ(xs, c.xs) << m.what;
        EXPECT_EQ(raster, std::vector<uint8_t>(36, 0)) << m.what;
        EXPECT_EQ(t.iterations, before.iterations) << m.what;
        EXPECT_EQ(t.reason, before.reason) << m.what;
        EXPECT_TRUE(same_bits(t.h, before.h)) << m.what;
        EXPECT_TRUE(same_bits(t.points, before.points)) << m.what;
        EXPECT_EQ(t.counts, before.counts) << m.what;
        EXPECT_EQ(progress, 0u) << m.what;
    }
}

// What the arguments may omit: h for explicit Euler, the arrays of a call
// without seeds, the planes and raster of a call without iterations.
TEST(FtTraceArguments, OptionalPointers)
{
    Case c = uniform_flow(1, 0);
    c.ys = {2};
    c.xs = {0.25};
    c.method = FT_EULER;
    Result r{c.ys, c.xs, {}};
    Tracking t(1, 10, 0);
    t.state.h = nullptr;
    EXPECT_EQ(extended_call(c, r, 1, &t.state, &t.paths), GK_OK);
    EXPECT_EQ(t.reason[0], FT_LEFT_DOMAIN);

    const ft_field none{};
    ft_params p = c.params();
    EXPECT_EQ(ft_trace(&none, &p, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), GK_OK);
    p.method = FT_HEUN_RASTERIZE;
    p.max_steps = 0;
    std::vector<double> ys = {1}, xs = {1};
    EXPECT_EQ(ft_trace(&none, &p, ys.data(), xs.data(), 1, nullptr, nullptr, nullptr, nullptr), GK_OK);
    EXPECT_EQ(ys[0], 1.0);
}

// The path AUTO selects, and the scalar path, work when forced; any other
// path either gives the same bits or is refused without writing.
TEST(FtTraceArguments, VectorPaths)
{
    const int32_t auto_path = ft_vector_path();
    EXPECT_GE(auto_path, GK_PATH_SCALAR);
    EXPECT_LE(auto_path, GK_PATH_AVX512);
    Rng rng(0x7ace0006);
    Case c = random_case(rng, 20, 20, 50);
    c.method = FT_HEUN_RASTERIZE;
    const Result want = plain_call(c);
    const Result untouched{c.ys, c.xs, patterned_raster(c)};
    for (int32_t path = GK_PATH_AUTO; path <= GK_PATH_AVX512; ++path) {
        Result r = untouched;
        const ft_field f = c.field();
        const ft_params p = c.params();
        const gk_options o{sizeof(gk_options), 2, path};
        const gk_status status = ft_trace(&f, &p, r.ys.data(), r.xs.data(), c.ys.size(),
                                          r.raster.data(), nullptr, nullptr, &o);
        const bool must_work = path == GK_PATH_AUTO || path == GK_PATH_SCALAR || path == auto_path;
        if (status == GK_OK) {
            expect_same(r, want, "path " + std::to_string(path));
        } else {
            EXPECT_FALSE(must_work) << path;
            EXPECT_EQ(status, GK_ERR_UNSUPPORTED) << path;
            expect_same(r, untouched, "refused path " + std::to_string(path));
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TRACER_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TRACER_TEST_SANITIZED 1
#endif
#endif

// ---------------------------------------------------------------------------
// Threads that cannot be started
// ---------------------------------------------------------------------------

// In a child process whose address space leaves room for a few thread
// stacks only: a call on 64 threads cannot start them all, reports
// GK_ERR_THREADS and writes nothing.
TEST(FtTraceArguments, ThreadsThatCannotStartWriteNothing)
{
#ifdef TRACER_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers reserve address space of their own";
#endif
    Case c = long_traces(0x7ace0008, 2000, 10);
    c.method = FT_HEUN_RASTERIZE;
    const Result before = inputs_of(c);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Result r = inputs_of(c);
        Tracking t(c.ys.size(), 4, 0);
        const Tracking fresh = t;
        long pages = 0;
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        const rlim_t room = static_cast<rlim_t>(pages) * 4096 + (24u << 20);
        const rlimit limit{room, room};
        if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        const gk_status status = extended_call(c, r, 64, &t.state, &t.paths);
        const bool untouched = same_bits(r.ys, before.ys) && same_bits(r.xs, before.xs) &&
                               r.raster == before.raster && t.iterations == fresh.iterations &&
                               t.reason == fresh.reason && same_bits(t.h, fresh.h) &&
                               same_bits(t.points, fresh.points) && t.counts == fresh.counts;
        _exit(status == GK_ERR_THREADS && untouched ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1: started or wrote; 2: no limit could be set";
}

// ---------------------------------------------------------------------------
// Stack: every tracer call fits the documented stack need
// ---------------------------------------------------------------------------


// The stack need documented in flowtrace.h.
constexpr size_t documented_stack_need = 18 * 1024;

TEST(FtTraceStack, EveryTracerFitsA32KiBThreadStack)
{
#ifdef TRACER_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers change the frames";
#endif
    // Long traces over a field large enough for the sorted seed windows.
    Case c = long_traces(0x7ace0007, 2500, 70);
    // What the thread itself takes: its descriptor and thread-local storage.
    const size_t own = test_support::stack_touched_by([] {});
    for (int32_t method : every_method) {
        c.method = method;
        const Result want = plain_call(c);
        Result plain = inputs_of(c), extended = inputs_of(c);
        const size_t plain_need = test_support::stack_touched_by([&] {
            const double *p[8];
            c.plane_pointers(p);
            if (method == FT_EULER)
                explicit_euler(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], plain.ys.data(),
                               plain.xs.data(), c.ys.size(), c.step, c.n_rows, c.n_cols,
                               c.backward, c.max_steps);
            else if (method == FT_HEUN)
                flowtrace(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], plain.ys.data(),
                          plain.xs.data(), c.ys.size(), c.step, c.n_rows, c.n_cols, c.backward,
                          c.tol, c.max_steps);
            else
                flowtrace_rasterize(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
                                    plain.ys.data(), plain.xs.data(), c.ys.size(), c.step,
                                    c.n_rows, c.n_cols, c.backward, c.tol, plain.raster.data(),
                                    c.max_steps);
        });
        Tracking t(c.ys.size(), c.max_steps + 1, 0);
        const size_t extended_need = test_support::stack_touched_by([&] {
            EXPECT_EQ(extended_call(c, extended, 1, &t.state, &t.paths), GK_OK);
        });
        EXPECT_LE(plain_need - own, documented_stack_need) << "method " << method;
        EXPECT_LE(extended_need - own, documented_stack_need) << "method " << method;
        expect_same(plain, want, "plain call on a small stack");
        expect_same(extended, want, "ft_trace on a small stack");
        std::printf("method %d: %zu bytes of stack (plain), %zu (ft_trace)\n", method,
                    plain_need - own, extended_need - own);
    }
}

// The plain exports allocate nothing, also for long traces over a field
// large enough that ft_trace allocates its curve order of the seeds (the
// check that the case is one where the order pays), and give its bits:
// one chunk of their windowed order, and several, with every other seed
// in one block of cells (a range of the curve larger than a window).
TEST(FtTraceAllocations, ThePlainExportsAllocateNothing)
{
    if (!alloc_hook::active()) GTEST_SKIP() << "another allocator replaced the counting one";
    struct Row {
        uint64_t n_seeds;
        bool clustered;
    };
    for (const Row row : {Row{2500, false}, Row{40000, true}}) {
        for (int32_t method : every_method) {
            Case c = long_traces(0x7ace0008, row.n_seeds, 70);
            if (row.clustered)
                for (size_t s = 0; s < c.ys.size(); s += 2) {
                    c.ys[s] = 100 + double(s % 97) / 50;
                    c.xs[s] = 60 + double(s % 89) / 45;
                }
            c.method = method;
            Result extended = inputs_of(c);
            const long before_extended = alloc_hook::made();
            EXPECT_EQ(extended_call(c, extended, 1), GK_OK);
            EXPECT_GT(alloc_hook::made(), before_extended) << "method " << method << ": ft_trace sorts";
            Result plain = inputs_of(c);
            const double *p[8];
            c.plane_pointers(p);
            const uint64_t n = c.ys.size();
            const long before = alloc_hook::made();
            if (method == FT_EULER)
                explicit_euler(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], plain.ys.data(),
                               plain.xs.data(), n, c.step, c.n_rows, c.n_cols, c.backward, c.max_steps);
            else if (method == FT_HEUN)
                flowtrace(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], plain.ys.data(),
                          plain.xs.data(), n, c.step, c.n_rows, c.n_cols, c.backward, c.tol,
                          c.max_steps);
            else
                flowtrace_rasterize(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], plain.ys.data(),
                                    plain.xs.data(), n, c.step, c.n_rows, c.n_cols, c.backward, c.tol,
                                    plain.raster.data(), c.max_steps);
            EXPECT_EQ(alloc_hook::made(), before) << row.n_seeds << " seeds, method " << method;
            expect_same(plain, extended, "plain export against ft_trace");
        }
    }
}

}  // namespace
