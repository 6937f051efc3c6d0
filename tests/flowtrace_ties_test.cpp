// Exact ties of the tracers, pinned through the entry points that ship: the
// Heun verdict at r exactly 1, its two reduction factors and negative
// tolerances, start nodes half way between nodes, and segment crossings
// that coincide exactly in the rasterizer's walk, and the step size each
// verdict leaves as ft_trace's state reports it. Every tie is built from
// dyadic values, so that it is exact and not an accident of rounding.
//
// Each case runs through every entry point that runs its code: one row of
// the entry table each, so that a new thread count or vector path is one
// more row. Each case also runs as many copies of its seed in one call,
// more than the tracers keep in flight, so that copies share lanes.
//
// Then lane reuse: many short traces of mixed lengths, with untraced and
// NaN seeds among them, over a field large enough for the seeds to be
// handed out in sorted windows, held to the literal transcription bit for
// bit.

#include "flowtrace_internal.h"
#include "raster_nodes.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace flowtrace_internal;

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

uint64_t bits(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

enum Plane { U0, V0, UX, VX, UY, VY, UXY, VXY };

// A cell field of n_rows x n_cols nodes, all coefficients 0 until set.
struct Field {
    uint64_t n_rows, n_cols;
    std::vector<double> planes[8];

    Field(uint64_t rows, uint64_t cols) : n_rows(rows), n_cols(cols)
    {
        for (auto &p : planes) p.assign((rows - 1) * (cols - 1), 0);
    }
    double &at(Plane p, uint64_t i, uint64_t j) { return planes[p][i * (n_cols - 1) + j]; }
    void set_cell_col(Plane p, uint64_t j, double v)
    {
        for (uint64_t i = 0; i + 1 < n_rows; ++i) at(p, i, j) = v;
    }
    const double *ptr(Plane p) const { return planes[p].data(); }
};

// The scalar arguments of one call.
struct Scalars {
    double step;
    int32_t backward;
    double tol;
    uint64_t max_steps;
};

struct Seeds {
    std::vector<double> ys, xs;
};

enum class Method { euler, heun, heun_rasterize };

// One entry point running one tracer's code. `run` traces the seeds in
// place and, for the rasterizer, marks `raster`.
struct Entry {
    std::string name;
    Method method;
    std::function<void(const Field &, const Scalars &, Seeds &, uint8_t *)> run;
};

void PrintTo(const Entry &e, std::ostream *os) { *os << e.name; }

std::string entry_name(const ::testing::TestParamInfo<Entry> &info) { return info.param.name; }

// The transcription of a method, called like the exports.
void run_reference(Method m, const Field &f, const Scalars &c, Seeds &s, uint8_t *raster)
{
    const double *p[8];
    for (int i = 0; i < 8; ++i) p[i] = f.ptr(Plane(i));
    switch (m) {
    case Method::euler:
        reference::explicit_euler(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], s.ys.data(),
                                  s.xs.data(), s.ys.size(), c.step, f.n_rows, f.n_cols,
                                  c.backward, c.max_steps);
        break;
    case Method::heun:
        reference::flowtrace(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], s.ys.data(),
                             s.xs.data(), s.ys.size(), c.step, f.n_rows, f.n_cols, c.backward,
                             c.tol, c.max_steps);
        break;
    case Method::heun_rasterize:
        reference::flowtrace_rasterize(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
                                       s.ys.data(), s.xs.data(), s.ys.size(), c.step, f.n_rows,
                                       f.n_cols, c.backward, c.tol, raster, c.max_steps);
        break;
    }
}

// The plain exports.
std::vector<Entry> plain_entries()
{
    return {
        {"explicit_euler", Method::euler,
         [](const Field &f, const Scalars &c, Seeds &s, uint8_t *) {
             explicit_euler(f.ptr(U0), f.ptr(V0), f.ptr(UX), f.ptr(VX), f.ptr(UY), f.ptr(VY),
                            f.ptr(UXY), f.ptr(VXY), s.ys.data(), s.xs.data(), s.ys.size(),
                            c.step, f.n_rows, f.n_cols, c.backward, c.max_steps);
         }},
        {"flowtrace", Method::heun,
         [](const Field &f, const Scalars &c, Seeds &s, uint8_t *) {
             flowtrace(f.ptr(U0), f.ptr(V0), f.ptr(UX), f.ptr(VX), f.ptr(UY), f.ptr(VY),
                       f.ptr(UXY), f.ptr(VXY), s.ys.data(), s.xs.data(), s.ys.size(), c.step,
                       f.n_rows, f.n_cols, c.backward, c.tol, c.max_steps);
         }},
        {"flowtrace_rasterize", Method::heun_rasterize,
         [](const Field &f, const Scalars &c, Seeds &s, uint8_t *raster) {
             flowtrace_rasterize(f.ptr(U0), f.ptr(V0), f.ptr(UX), f.ptr(VX), f.ptr(UY),
                                 f.ptr(VY), f.ptr(UXY), f.ptr(VXY), s.ys.data(), s.xs.data(),
                                 s.ys.size(), c.step, f.n_rows, f.n_cols, c.backward, c.tol,
                                 raster, c.max_steps);
         }},
    };
}

int32_t method_code(Method m)
{
    return m == Method::euler ? FT_EULER : m == Method::heun ? FT_HEUN : FT_HEUN_RASTERIZE;
}

const char *method_name(Method m)
{
    return m == Method::euler ? "euler" : m == Method::heun ? "heun" : "heun_rasterize";
}

ft_field field_of(const Field &f)
{
    return ft_field{f.ptr(U0), f.ptr(V0), f.ptr(UX),  f.ptr(VX), f.ptr(UY),
                    f.ptr(VY), f.ptr(UXY), f.ptr(VXY), f.n_rows, f.n_cols};
}

const char *path_name(int32_t path)
{
    switch (path) {
    case GK_PATH_AUTO: return "auto";
    case GK_PATH_SCALAR: return "scalar";
    case GK_PATH_SSE2: return "sse2";
    case GK_PATH_AVX2: return "avx2";
    case GK_PATH_AVX512: return "avx512";
    default: return "unknown";
    }
}

// ft_trace without a state, expected to succeed.
Entry ft_trace_entry(Method m, gk_options options)
{
    const std::string name = std::string("ft_trace_") + method_name(m) + "_" +
                             path_name(options.vector_path) + "_threads" +
                             std::to_string(options.threads);
    return Entry{name, m, [m, options](const Field &f, const Scalars &c, Seeds &s, uint8_t *raster) {
                     const ft_field field = field_of(f);
                     const ft_params params{method_code(m), c.backward, c.step, c.tol, c.max_steps};
                     EXPECT_EQ(ft_trace(&field, &params, s.ys.data(), s.xs.data(), s.ys.size(),
                                        raster, nullptr, nullptr, &options),
                               GK_OK);
                 }};
}

// ft_trace with a state granting `budget` iterations per call, called
// until no seed is left running: the final positions and raster are those
// of one plain call.
Entry ft_trace_resumed_entry(Method m, uint64_t budget, int32_t threads)
{
    const std::string name = std::string("ft_trace_") + method_name(m) + "_budget" +
                             std::to_string(budget) + "_threads" + std::to_string(threads);
    return Entry{name, m, [m, budget, threads](const Field &f, const Scalars &c, Seeds &s,
                                               uint8_t *raster) {
                     const ft_field field = field_of(f);
                     const ft_params params{method_code(m), c.backward, c.step, c.tol, c.max_steps};
                     const gk_options options{sizeof(gk_options), threads, GK_PATH_AUTO};
                     std::vector<uint64_t> iterations(s.ys.size(), 0);
                     std::vector<double> h(s.ys.size(), 0);
                     std::vector<uint8_t> reason(s.ys.size(), FT_RUNNING);
                     ft_state state{iterations.data(), h.data(), reason.data(), budget};
                     // Every call but the last advances some seed by at least one
                     // iteration, so this many calls always suffice.
                     for (uint64_t call = 0; call <= c.max_steps; ++call) {
                         ASSERT_EQ(ft_trace(&field, &params, s.ys.data(), s.xs.data(),
                                            s.ys.size(), raster, &state, nullptr, &options),
                                   GK_OK);
                         bool running = false;
                         for (uint8_t r : reason) running |= r == FT_RUNNING;
                         if (!running) return;
                     }
                     ADD_FAILURE() << "seeds still running after " << c.max_steps + 1 << " calls";
                 }};
}

// The vector paths this processor and build offer, as a call with no seeds
// tells (GK_ERR_UNSUPPORTED for the others), and the automatic choice.
std::vector<int32_t> offered_paths()
{
    std::vector<int32_t> out{GK_PATH_AUTO};
    const ft_field empty{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         10, 10};
    const ft_params params{FT_HEUN, 0, 1, 0.01, 1};
    for (int32_t path : {GK_PATH_SCALAR, GK_PATH_SSE2, GK_PATH_AVX2, GK_PATH_AVX512}) {
        const gk_options options{sizeof(gk_options), 1, path};
        double y = 0, x = 0;
        if (ft_trace(&empty, &params, &y, &x, 0, nullptr, nullptr, nullptr, &options) == GK_OK)
            out.push_back(path);
    }
    return out;
}

// Every entry point that runs the tracers' code: the plain exports, then
// ft_trace for every method, thread count and vector path, and resumed
// over several calls.
std::vector<Entry> all_entries()
{
    std::vector<Entry> out = plain_entries();
    for (Method m : {Method::euler, Method::heun, Method::heun_rasterize}) {
        for (int32_t threads : {1, 2, 7})
            for (int32_t path : offered_paths()) out.push_back(ft_trace_entry(m, {sizeof(gk_options), threads, path}));
        for (int32_t threads : {1, 7}) out.push_back(ft_trace_resumed_entry(m, 3, threads));
    }
    return out;
}

std::vector<Entry> heun_entries()
{
    std::vector<Entry> out;
    for (Entry &e : all_entries())
        if (e.method != Method::euler) out.push_back(std::move(e));
    return out;
}

using namespace raster_nodes;

// One seed, `copies` times.
Seeds copies_of(Position seed, size_t copies)
{
    return Seeds{std::vector<double>(copies, seed.y), std::vector<double>(copies, seed.x)};
}

// More copies than the tracers keep lanes, and not a multiple of any
// thread count in the table.
constexpr size_t copy_counts[] = {1, 75};

// Runs `seed` through `e` in each copy count; every copy must land on
// `expected`. Returns the raster of the single copy (all zero for entries
// that do not mark).
std::vector<uint8_t> expect_lands_on(const Entry &e, const Field &f, const Scalars &c,
                                     Position seed, Position expected)
{
    std::vector<uint8_t> first;
    for (size_t copies : copy_counts) {
        SCOPED_TRACE(std::to_string(copies) + " copies");
        Seeds s = copies_of(seed, copies);
        std::vector<uint8_t> raster(f.n_rows * f.n_cols, 0);
        e.run(f, c, s, raster.data());
        for (size_t i = 0; i < copies; ++i) {
            if (bits(s.ys[i]) == bits(expected.y) && bits(s.xs[i]) == bits(expected.x)) continue;
            ADD_FAILURE() << "copy " << i << " lands on (" << s.ys[i] << ", " << s.xs[i]
                          << "), expected (" << expected.y << ", " << expected.x << ")";
            break;
        }
        if (first.empty()) first = raster;
        // Copies mark the same nodes again.
        EXPECT_EQ(raster, first);
    }
    return first;
}

// ---------------------------------------------------------------------------
// The Heun verdict
// ---------------------------------------------------------------------------

// A field on 10 x 10 nodes given per cell column: u0 and v0 (the rest 0).
struct VerdictCase {
    const char *name;
    std::vector<double> u_by_column, v_by_column;
    Position seed;
    double step, tol;
    uint64_t max_steps;
    Position expected;
    double h_after;  // the step size the trace ends with
};

// (0.9 * h) * 0.5, n times: n rejections with the least reduction.
double halved(double h, int n)
{
    for (int i = 0; i < n; ++i) h = (0.9 * h) * 0.5;
    return h;
}

const double r_factor = 1.5 / (2 + 1.5 / 100);  // see "r between 0.5 and 1"
const double h19 = halved(0.25, 19), h20 = halved(0.25, 20);

const VerdictCase verdict_cases[] = {
    // Attempt 1: the predictor 2.5 reads u = 0, the average is 1 and the
    // midpoint 1.0 reads 100, so E = 99 and r = 100 / (99 + 1) = 1 exactly:
    // rejected, h = 0.9 * 1. Attempt 2 (E = 1) is accepted at (1, 1.4);
    // accepting r = 1 would give (1, 1.5).
    {"r exactly 1 is rejected with the factor 1", {2, 100}, {}, {1, 0.5}, 1, 100, 1,
     {1, 0.5 + (1 * (0.9 * 1)) * 1}, 0.9 * 1},
    // Attempt 1: the predictor 2.0625 reads -2, the average is 0 and the
    // midpoint is the seed itself (u = 2): E = 2, r = 0.5 / 2.005 < 0.5,
    // so h = (0.9 * 1) * 0.5; attempt 2 stays in column 0, E = 0, accepted.
    {"r below 0.5 reduces by the factor 0.5", {2, 2, -2}, {}, {1, 0.0625}, 1, 0.5, 1,
     {1, 0.0625 + (2 * halved(1, 1)) * 1}, halved(1, 1)},
    // The same with tol 1.5: r = 1.5 / 2.015 lies between 0.5 and 1 and is
    // the factor itself.
    {"r between 0.5 and 1 is the factor", {2, 2, -2}, {}, {1, 0.0625}, 1, 1.5, 1,
     {1, 0.0625 + (2 * ((0.9 * 1) * r_factor)) * 1}, (0.9 * 1) * r_factor},
    // Negative tol: r = -0.5 / (0 - 0.005) = 100 with E = 0, accepted.
    {"negative tol and E = 0 accepts", std::vector<double>(9, 1), {}, {1, 1}, 1, -0.5, 1,
     {1, 2}, 1},
    // Negative tol: r = -0.5 / (2 - 0.005) is negative, so the factor is
    // 0.5; attempt 2 has E = 0 and r = 100 again.
    {"negative tol and E = 2 reduces by 0.5", {2, 2, -2}, {}, {1, 0.0625}, 1, -0.5, 1,
     {1, 0.0625 + (2 * halved(1, 1)) * 1}, halved(1, 1)},
    // The reduced h is carried into the next iteration: the second step of
    // the first case, from 1.4 in column 1 (u = 100), predicts far past
    // x_max and does not move.
    {"after r exactly 1 the next iteration keeps 0.9", {2, 100}, {}, {1, 0.5}, 1, 100, 3,
     {1, 0.5 + (1 * (0.9 * 1)) * 1}, 0.9 * 1},
    // Column 1 has v = 100: every attempt whose predictor reaches it has
    // E = 50 and r = 1 / 50.01 < 0.5. The seed lies 1.5 h19 before it, so
    // the predictors of h0 ... h19 reach it and only h20's does not: twenty
    // rejected attempts end the first iteration without a move, and the
    // second starts with h20 and is accepted at once.
    {"twenty rejected attempts end the iteration", {2, 2}, {0, 100}, {1, 1 - 1.5 * h19}, 0.25,
     1, 1, {1, 1 - 1.5 * h19}, h20},
    {"the next iteration goes on with the reduced step", {2, 2}, {0, 100}, {1, 1 - 1.5 * h19},
     0.25, 1, 2, {1, (1 - 1.5 * h19) + (2 * h20) * 1}, h20},
};

Field verdict_field(const VerdictCase &c)
{
    Field f(10, 10);
    for (size_t j = 0; j < c.u_by_column.size(); ++j) f.set_cell_col(U0, j, c.u_by_column[j]);
    for (size_t j = 0; j < c.v_by_column.size(); ++j) f.set_cell_col(V0, j, c.v_by_column[j]);
    return f;
}

class HeunTies : public ::testing::TestWithParam<Entry> {};

TEST_P(HeunTies, VerdictAcceptsOnlyAboveOneAndReducesByTheFloor)
{
    const Entry &e = GetParam();
    for (const VerdictCase &c : verdict_cases) {
        SCOPED_TRACE(c.name);
        const Field f = verdict_field(c);
        const Scalars s{c.step, 0, c.tol, c.max_steps};
        const std::vector<uint8_t> raster = expect_lands_on(e, f, s, c.seed, c.expected);
        if (e.method == Method::heun_rasterize) {
            Seeds ref = copies_of(c.seed, 1);
            std::vector<uint8_t> want(f.n_rows * f.n_cols, 0);
            run_reference(Method::heun_rasterize, f, s, ref, want.data());
            EXPECT_EQ(marked(raster, f.n_cols), marked(want, f.n_cols));
        }
    }
}

// The step size each verdict case leaves, as ft_trace's state reports it,
// for both Heun methods, every thread count and vector path.
TEST(HeunTiesState, TheStateHoldsTheStepSizeTheVerdictLeaves)
{
    for (const VerdictCase &c : verdict_cases) {
        SCOPED_TRACE(c.name);
        const Field f = verdict_field(c);
        const ft_field field = field_of(f);
        for (Method m : {Method::heun, Method::heun_rasterize})
            for (int32_t threads : {1, 2, 7})
                for (int32_t path : offered_paths()) {
                    SCOPED_TRACE(std::string(method_name(m)) + ", threads " +
                                 std::to_string(threads) + ", path " + path_name(path));
                    const size_t n = 75;
                    Seeds s = copies_of(c.seed, n);
                    std::vector<uint64_t> iterations(n, 0);
                    std::vector<double> h(n, 0);
                    std::vector<uint8_t> reason(n, FT_RUNNING), raster(f.n_rows * f.n_cols, 0);
                    ft_state state{iterations.data(), h.data(), reason.data(), 0};
                    const ft_params params{method_code(m), 0, c.step, c.tol, c.max_steps};
                    const gk_options options{sizeof(gk_options), threads, path};
                    ASSERT_EQ(ft_trace(&field, &params, s.ys.data(), s.xs.data(), n, raster.data(),
                                       &state, nullptr, &options),
                              GK_OK);
                    for (size_t i = 0; i < n; ++i) {
                        ASSERT_EQ(bits(s.xs[i]), bits(c.expected.x)) << "seed " << i;
                        ASSERT_EQ(bits(h[i]), bits(c.h_after)) << "seed " << i << ": h " << h[i];
                    }
                }
    }
}

// ---------------------------------------------------------------------------
// Start nodes and segment crossings
// ---------------------------------------------------------------------------

// One step through a uniform field (v, u) on 10 x 10 nodes with step 1: E
// is 0, so the step is accepted at once and moves by exactly (v, u). The
// raster holds the start node and the chain the fill marks after it.
struct CrossingCase {
    const char *name;
    double v, u;
    Position seed, landing;
    std::vector<Node> marks;
};

const CrossingCase crossing_cases[] = {
    // Both crossings at the parameter 0.25 and again at 0.75: a tie steps
    // the column first. Rows first would mark (2, 1) and (3, 2).
    {"corner crossings step the column first", 2, 2, {1, 1}, {3, 3},
     {{1, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 3}}},
    {"corner crossings, falling columns", 2, -2, {1, 3}, {3, 1},
     {{1, 3}, {1, 2}, {2, 2}, {2, 1}, {3, 1}}},
    // The walk runs from the landing node (excluded) towards rows that
    // grow, so its ties fall on the other corners.
    {"corner crossings of a step that decreases the row", -2, 2, {3, 1}, {1, 3},
     {{3, 1}, {1, 2}, {2, 2}, {2, 1}}},
    // Start (1, 1.5) on a column edge: the row line y = 1.5 and the column
    // line x = 2.5 are both crossed at the parameter 0.5.
    {"tie of unequal slopes at mid step", 1, 2, {1, 1.5}, {2, 3.5},
     {{1, 2}, {1, 3}, {2, 3}, {2, 4}}},
    // Rows are crossed at 0.125, 0.375, 0.625, 0.875 and columns at 0.125
    // and 0.625: the second tie arises only after the crossing parameters
    // have been advanced by their spacings.
    {"tie after advancing by the spacings", 4, 2, {1, 1.25}, {5, 3.25},
     {{1, 1}, {1, 2}, {2, 2}, {3, 2}, {3, 3}, {4, 3}, {5, 3}}},
    // A start half way between nodes belongs to the higher node; a step of
    // one node is no gap.
    {"half way positions round up", 1, 0, {1.5, 2.5}, {2.5, 2.5}, {{2, 3}}},
    {"a diagonal step of two nodes is filled", 1, 1, {1.5, 1.5}, {2.5, 2.5},
     {{2, 2}, {2, 3}, {3, 3}}},
};

TEST_P(HeunTies, SegmentCrossingsTiedExactlyStepTheColumn)
{
    const Entry &e = GetParam();
    for (const CrossingCase &c : crossing_cases) {
        SCOPED_TRACE(c.name);
        Field f(10, 10);
        f.planes[V0].assign(f.planes[V0].size(), c.v);
        f.planes[U0].assign(f.planes[U0].size(), c.u);
        const Scalars s{1, 0, 0.01, 1};
        const std::vector<uint8_t> raster = expect_lands_on(e, f, s, c.seed, c.landing);
        if (e.method != Method::heun_rasterize) continue;
        const std::set<Node> want(c.marks.begin(), c.marks.end());
        EXPECT_EQ(marked(raster, f.n_cols), want) << "marked: " << describe(marked(raster, f.n_cols));
        // The transcription agrees, so the table itself is right.
        Seeds ref = copies_of(c.seed, 1);
        std::vector<uint8_t> ref_raster(f.n_rows * f.n_cols, 0);
        run_reference(Method::heun_rasterize, f, s, ref, ref_raster.data());
        EXPECT_EQ(marked(ref_raster, f.n_cols), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Tracers, HeunTies, ::testing::ValuesIn(heun_entries()), entry_name);

// ---------------------------------------------------------------------------
// Lane reuse across the seed windows
// ---------------------------------------------------------------------------

// 181 x 241 nodes (43200 cells, more than the tracers sort for). u = 1 in
// cell columns 0 to 236, 7 in column 237 and 4 in 238 and 239: a trace
// walks one column per step, then the columns of 7 and 4 throw it out of
// either domain, so its length is set by how far from them it starts.
// Sparse cells with a large bilinear v term make the Heun tracers reject
// and shrink h on some traces, never on others.
Field lane_field()
{
    Field f(181, 241);
    for (uint64_t j = 0; j < 240; ++j) f.set_cell_col(U0, j, j < 237 ? 1 : j == 237 ? 7 : 4);
    for (uint64_t i = 0; i < 180; ++i)
        for (uint64_t j = 0; j < 240; ++j)
            if ((i * 7 + j * 13) % 29 == 0) f.at(VXY, i, j) = 3;
    return f;
}

// The tracers hand out seeds in sorted windows, a power of two of 128 seeds
// or more, from chunks of up to 16384 seeds, and on several threads in
// chunks of varying size. The first and
// last seed of every block of 128, so of every window, are traced, and so
// are about four seeds in five elsewhere, wherever a chunk ends.
constexpr uint64_t block = 128;

// Traces of 1, 2, ... 50 iterations and some that run into max_steps, with
// seeds outside and NaN seeds (no iteration) mixed in but never on the
// first or last index of a block; many blocks, windows of up to 4096, and
// more than one chunk on one thread.
Seeds lane_seeds()
{
    Seeds s;
    const uint64_t n = 5 * 4096 + 100;
    for (uint64_t i = 0; i < n; ++i) {
        const bool edge = i % block == 0 || i % block == block - 1;
        const double y = 1 + double((i * 37) % 170) + 0.25 * double(i % 4);
        double x = 236.5 - double(i % 51) - 0.125 * double(i % 8);
        if (i % 97 == 0) x = 3.5;  // longer than max_steps
        if (!edge && i % 13 == 5) x = -1;
        if (!edge && i % 17 == 3) x = nan_value;
        if (!edge && i % 19 == 7) s.ys.push_back(nan_value), s.xs.push_back(x);
        else s.ys.push_back(y), s.xs.push_back(x);
    }
    return s;
}

class LaneReuse : public ::testing::TestWithParam<Entry> {};

TEST_P(LaneReuse, ShortTracesOfMixedLengthsMatchTheTranscription)
{
    const Entry &e = GetParam();
    const Field f = lane_field();
    const Seeds seeds = lane_seeds();
    // 64 iterations and more are sorted in windows, 63 go in index order.
    for (uint64_t max_steps : {64, 63}) {
        SCOPED_TRACE("max_steps " + std::to_string(max_steps));
        const Scalars c{1, 0, 0.05, max_steps};
        Seeds lib = seeds, ref = seeds;
        std::vector<uint8_t> lib_raster(f.n_rows * f.n_cols, 0), ref_raster = lib_raster;
        e.run(f, c, lib, lib_raster.data());
        run_reference(e.method, f, c, ref, ref_raster.data());
        int mismatches = 0, moved = 0;
        for (size_t i = 0; i < seeds.ys.size() && mismatches < 10; ++i) {
            if (bits(lib.ys[i]) != bits(ref.ys[i]) || bits(lib.xs[i]) != bits(ref.xs[i])) {
                ADD_FAILURE() << "seed " << i << " (" << seeds.ys[i] << ", " << seeds.xs[i]
                              << "): (" << lib.ys[i] << ", " << lib.xs[i]
                              << "), transcription (" << ref.ys[i] << ", " << ref.xs[i] << ")";
                ++mismatches;
            }
            moved += bits(ref.xs[i]) != bits(seeds.xs[i]);
        }
        EXPECT_EQ(lib_raster, ref_raster);
        // Most seeds are traced somewhere, so the comparison has substance.
        EXPECT_GT(moved, int(seeds.ys.size() / 2));
    }
}

INSTANTIATE_TEST_SUITE_P(Tracers, LaneReuse, ::testing::ValuesIn(all_entries()), entry_name);

}  // namespace
