// Worked examples of the tracer library: the cell field, the direction
// factor, the domains, the three exports, the Heun step and the segment fill
// (the last two called directly through the internal header). Every result
// here is defined exactly, so doubles are compared by value or bit pattern.

#include "flowtrace_internal.h"
#include "vector_paths.h"
#include "raster_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace flowtrace_internal;

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

uint64_t bits(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// Bitwise equality of doubles, so that -0 differs from 0 and a NaN equals
// only the same NaN.
::testing::AssertionResult same_bits(double actual, double expected)
{
    if (bits(actual) == bits(expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << actual << " (0x" << std::hex << bits(actual) << "), expected "
           << expected << " (0x" << bits(expected) << ")";
}

enum Plane { U0, V0, UX, VX, UY, VY, UXY, VXY };

// A cell field of n_rows x n_cols nodes, all coefficients 0 until set.
struct Field {
    uint64_t n_rows, n_cols;
    std::vector<double> planes[8];

    Field(uint64_t rows, uint64_t cols, double fill = 0) : n_rows(rows), n_cols(cols)
    {
        const uint64_t cells = rows >= 2 && cols >= 2 ? (rows - 1) * (cols - 1) : 0;
        for (auto &p : planes) p.assign(cells, fill);
    }
    uint64_t cell_cols() const { return n_cols - 1; }
    void set_all(Plane p, double v) { planes[p].assign(planes[p].size(), v); }
    void set_cell_col(Plane p, uint64_t j, double v)
    {
        for (uint64_t i = 0; i + 1 < n_rows; ++i) planes[p][i * cell_cols() + j] = v;
    }
    void set_cell_row(Plane p, uint64_t i, double v)
    {
        for (uint64_t j = 0; j + 1 < n_cols; ++j) planes[p][i * cell_cols() + j] = v;
    }
    const double *ptr(Plane p) const { return planes[p].data(); }
    CellField cells() const
    {
        return CellField{ptr(U0), ptr(V0), ptr(UX), ptr(VX), ptr(UY), ptr(VY),
                         ptr(UXY), ptr(VXY), n_rows, n_cols};
    }
};

using FieldSetup = std::function<void(Field &)>;

Position run_euler(const Field &f, Position seed, double step, int32_t backward,
                   uint64_t max_steps)
{
    explicit_euler(f.ptr(U0), f.ptr(V0), f.ptr(UX), f.ptr(VX), f.ptr(UY), f.ptr(VY),
                   f.ptr(UXY), f.ptr(VXY), &seed.y, &seed.x, 1, step, f.n_rows,
                   f.n_cols, backward, max_steps);
    return seed;
}

Position run_heun(const Field &f, Position seed, double step, int32_t backward,
                  double tol, uint64_t max_steps)
{
    flowtrace(f.ptr(U0), f.ptr(V0), f.ptr(UX), f.ptr(VX), f.ptr(UY), f.ptr(VY),
              f.ptr(UXY), f.ptr(VXY), &seed.y, &seed.x, 1, step, f.n_rows, f.n_cols,
              backward, tol, max_steps);
    return seed;
}

using namespace raster_nodes;

// ---------------------------------------------------------------------------
// Cell field, direction, domain
// ---------------------------------------------------------------------------

// With 3 x 4 nodes there are 2 x 3 cells, so cell (i, j) is k = 3i + j. A
// stride of n_cols (4) would read past the 6 cells or the wrong cell.
TEST(CellField, CellIndexUsesStrideOfCellsPerRow)
{
    struct Case { double y, x; uint64_t k; };
    const Case cases[] = {
        {0, 0, 0},       {0.5, 1.5, 1},  {0.25, 2.75, 2}, {1, 0, 3},
        {1.5, 1.0, 4},   {1.25, 2.5, 5}, {1.999, 2.999, 5},
    };
    Field f(3, 4);
    for (uint64_t k = 0; k < 6; ++k) {
        f.planes[U0][k] = double(k + 1);
        f.planes[V0][k] = -double(k + 1) * 10;
    }
    for (const Case &c : cases) {
        SCOPED_TRACE("y=" + std::to_string(c.y) + " x=" + std::to_string(c.x));
        const Velocity vel = velocity_at(f.cells(), c.y, c.x);
        EXPECT_EQ(vel.u, double(c.k + 1));
        EXPECT_EQ(vel.v, -double(c.k + 1) * 10);
    }
}

TEST(CellField, BilinearTermsOfOneCell)
{
    // Only cell 5 holds numbers; any other index, or one past the planes,
    // would bring a NaN into the result.
    std::vector<double> planes[8];
    for (auto &p : planes) p.assign(12, nan_value);
    const double u_coef[4] = {1, 2, 3, 4};    // u0, ux, uy, uxy
    const double v_coef[4] = {-1, 8, 4, 16};  // v0, vx, vy, vxy
    planes[U0][5] = u_coef[0], planes[UX][5] = u_coef[1];
    planes[UY][5] = u_coef[2], planes[UXY][5] = u_coef[3];
    planes[V0][5] = v_coef[0], planes[VX][5] = v_coef[1];
    planes[VY][5] = v_coef[2], planes[VXY][5] = v_coef[3];
    const CellField f{planes[U0].data(), planes[V0].data(), planes[UX].data(),
                      planes[VX].data(), planes[UY].data(), planes[VY].data(),
                      planes[UXY].data(), planes[VXY].data(), 3, 4};
    const Velocity vel = velocity_at(f, 1.25, 2.5);  // fy = 0.25, fx = 0.5
    EXPECT_EQ(vel.u, 3.25);  // ((2*0.5 + 1) + 3*0.25) + 4*0.125
    EXPECT_EQ(vel.v, 6.0);   // ((8*0.5 - 1) + 4*0.25) + 16*0.125
}

// The sum ((ux*fx + u0) + uy*fy) + uxy*(fy*fx), every operation rounded on
// its own. The two coefficient sets below give a result that differs from
// every other grouping tried (sums regrouped, (uxy*fx)*fy, fused
// multiply-add at any of the three places) in at least one of them.
TEST(CellField, VelocityGroupingIsExact)
{
    struct Case { double c0, cx, cy, cxy, expected; };
    const Case a{-0.45, -1.66, 2.25, 2.61, -0.3888999999999999};
    const Case b{2.26, -2.03, -1.86, -2.76, -0.29860000000000075};
    const std::pair<Case, Case> uv[] = {{a, b}, {b, a}};
    for (const auto &[cu, cv] : uv) {
        Field f(3, 4, nan_value);
        f.planes[U0][5] = cu.c0, f.planes[UX][5] = cu.cx;
        f.planes[UY][5] = cu.cy, f.planes[UXY][5] = cu.cxy;
        f.planes[V0][5] = cv.c0, f.planes[VX][5] = cv.cx;
        f.planes[VY][5] = cv.cy, f.planes[VXY][5] = cv.cxy;
        const Velocity vel = velocity_at(f.cells(), 1.3, 2.7);
        EXPECT_TRUE(same_bits(vel.u, cu.expected));
        EXPECT_TRUE(same_bits(vel.v, cv.expected));
    }
}

TEST(CellField, DirectionFactorKeepsLowByteOfOneMinusTwiceBackward)
{
    struct Case { int32_t backward; double direction; };
    const Case cases[] = {
        {0, 1},      {1, -1},   {2, -3},   {128, 1},  {-1, 3},    {64, -127},
        {63, -125},  {127, 3},  {129, -1}, {255, 3},  {256, 1},   {-64, -127},
        {INT32_MAX, 3}, {INT32_MIN, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("backward=" + std::to_string(c.backward));
        EXPECT_TRUE(same_bits(direction_of(c.backward), c.direction));
    }
}

TEST(CellField, DomainBoundsOfBothMargins)
{
    struct Case { uint64_t n_rows, n_cols; double margin, y_max, x_max; };
    const Case cases[] = {
        {10, 10, 1, 9, 9},         {10, 10, 1.5, 8.5, 8.5},   {3, 7, 1, 2, 6},
        {3, 7, 1.5, 1.5, 5.5},     {2, 2, 1.5, 0.5, 0.5},     {1, 5, 1.5, -0.5, 3.5},
        {0, 0, 1, -1, -1},         {0, 4, 1.5, -1.5, 2.5},
        // The count is rounded to double before the subtraction.
        {(uint64_t(1) << 53) + 1, 4, 1, 9007199254740991.0, 3},
        {UINT64_MAX, 2, 1.5, 18446744073709551616.0, 0.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.n_rows) + " x " + std::to_string(c.n_cols) +
                     ", margin " + std::to_string(c.margin));
        const Domain d = domain_of(c.n_rows, c.n_cols, c.margin);
        EXPECT_TRUE(same_bits(d.y_max, c.y_max));
        EXPECT_TRUE(same_bits(d.x_max, c.x_max));
    }
}

TEST(CellField, DomainIsClosedBoxAndNonFiniteIsOutside)
{
    const Domain d{8.5, 6.5};
    struct Case { double y, x; bool inside; };
    const Case cases[] = {
        {0, 0, true},           {-0.0, -0.0, true},      {8.5, 6.5, true},
        {4, 3, true},           {std::nextafter(0.0, -1.0), 3, false},
        {4, -1e-300, false},    {std::nextafter(8.5, 9.0), 3, false},
        {4, std::nextafter(6.5, 7.0), false},
        {nan_value, 3, false},  {4, nan_value, false},   {inf, 3, false},
        {4, -inf, false},       {-inf, 3, false},        {4, inf, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("y=" + std::to_string(c.y) + " x=" + std::to_string(c.x));
        EXPECT_EQ(in_domain(c.y, c.x, d), c.inside);
    }
    EXPECT_FALSE(in_domain(0, 0, domain_of(0, 5, 1)));  // empty domain
}

// ---------------------------------------------------------------------------
// explicit_euler
// ---------------------------------------------------------------------------

const FieldSetup uniform_u = [](Field &f) { f.set_all(U0, 1); };
const FieldSetup shear = [](Field &f) {  // v = 1, u = fy
    f.set_all(V0, 1);
    f.set_all(UY, 1);
};
const FieldSetup still = [](Field &) {};

struct TraceCase {
    const char *name;
    FieldSetup setup;
    Position seed;
    double step;
    int32_t backward;
    uint64_t max_steps;
    Position expected;
};

TEST(ExplicitEuler, WorkedExamplesOnTenByTen)
{
    const TraceCase cases[] = {
        {"four half steps", uniform_u, {1, 0}, 0.5, 0, 4, {1, 2}},
        {"leaves past x_max, not clamped", uniform_u, {1, 7.5}, 1, 0, 10, {1, 9.5}},
        {"backward leaves below 0", uniform_u, {1, 1.5}, 1, 1, 10, {1, -0.5}},
        {"negative step leaves below 0", uniform_u, {1, 1.5}, -1, 0, 10, {1, -0.5}},
        {"u read before y moves", shear, {1, 1}, 0.5, 0, 1, {1.5, 1}},
        {"second step reads u at new y", shear, {1, 1}, 0.5, 0, 2, {2, 1.25}},
        {"lands on x_max, counter ends", uniform_u, {1, 8}, 1, 0, 1, {1, 9}},
        {"all planes zero", still, {3.25, 4.75}, 0.5, 0, 50, {3.25, 4.75}},
        {"step zero", uniform_u, {2, 3}, 0, 0, 7, {2, 3}},
        {"max_steps zero", uniform_u, {2, 3}, 1, 0, 0, {2, 3}},
        {"backward 2 triples the reversed step", uniform_u, {1, 5}, 0.5, 2, 1, {1, 3.5}},
        {"backward 128 is forward", uniform_u, {1, 5}, 0.5, 128, 1, {1, 5.5}},
        {"seed on the far bounds", still, {9, 9}, 1, 0, 3, {9, 9}},
        {"seed on y = 0 and x = -0", uniform_u, {0, -0.0}, 1, 0, 2, {0, 2}},
    };
    for (const TraceCase &c : cases) {
        SCOPED_TRACE(c.name);
        Field f(10, 10);
        c.setup(f);
        const Position got = run_euler(f, c.seed, c.step, c.backward, c.max_steps);
        EXPECT_TRUE(same_bits(got.y, c.expected.y));
        EXPECT_TRUE(same_bits(got.x, c.expected.x));
    }
}

TEST(ExplicitEuler, SeedsOutsideAreWrittenBackWithoutReadingPlanes)
{
    // No plane may be read for these seeds: the planes are null.
    const Position seeds[] = {
        {-1e-300, 3},  {3, -1e-300},  {std::nextafter(9.0, 10.0), 3},
        {3, std::nextafter(9.0, 10.0)}, {nan_value, 3}, {3, nan_value},
        {inf, 3},      {3, -inf},     {-5, 20},
    };
    std::vector<double> ys, xs;
    for (const Position &p : seeds) ys.push_back(p.y), xs.push_back(p.x);
    explicit_euler(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   ys.data(), xs.data(), ys.size(), 1, 10, 10, 0, 5);
    for (size_t s = 0; s < ys.size(); ++s) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(same_bits(ys[s], seeds[s].y));
        EXPECT_TRUE(same_bits(xs[s], seeds[s].x));
    }
}

TEST(ExplicitEuler, BackwardAndNegatedStepAreExactNegations)
{
    // A field whose displacements are not exact binary fractions.
    Field f(6, 6);
    for (int p = 0; p < 8; ++p)
        for (size_t k = 0; k < f.planes[p].size(); ++k)
            f.planes[p][k] = 0.1 * double(p + 1) - 0.037 * double(k % 7);
    for (double step : {0.1, 0.33, 1.0 / 3}) {
        SCOPED_TRACE(step);
        // From the origin the written position is the displacement itself.
        const Position fwd = run_euler(f, {0, 0}, step, 0, 1);
        const Position back = run_euler(f, {0, 0}, step, 1, 1);
        EXPECT_NE(fwd.y, 0);
        EXPECT_NE(fwd.x, 0);
        EXPECT_TRUE(same_bits(back.y, -fwd.y));
        EXPECT_TRUE(same_bits(back.x, -fwd.x));
        for (const Position seed : {Position{0, 0}, Position{2.3, 1.7}}) {
            const Position b = run_euler(f, seed, step, 1, 3);
            const Position neg = run_euler(f, seed, -step, 0, 3);
            EXPECT_TRUE(same_bits(neg.y, b.y));
            EXPECT_TRUE(same_bits(neg.x, b.x));
        }
    }
}

// The far grid lines y = n_rows - 1 and x = n_cols - 1 lie inside the Euler
// domain and read the last cell row or column with the fraction 1. The
// planes are exactly (n_rows - 1)(n_cols - 1) long, so any read past them is
// a fault the sanitizers see; the fraction shows in the velocity.
TEST(ExplicitEuler, FarGridLinesReadLastCellWithFractionOne)
{
    struct Case { const char *name; Position seed; Position expected; };
    // 4 x 5 nodes, 3 x 4 cells. In the last cell row u = 2*fy, in the last
    // cell column v = -fx, in the corner cell additionally u += 4*fx*fy.
    Field f(4, 5);
    f.set_cell_row(UY, 2, 2);
    f.set_cell_col(VX, 3, -1);
    f.planes[UXY][2 * 4 + 3] = 4;
    const Case cases[] = {
        {"far row line", {3, 1}, {3, 1.5}},            // u = 2*1
        {"far column line", {1, 4}, {0.75, 4}},        // v = -1
        {"far corner", {3, 4}, {2.75, 5.5}},           // u = 2 + 4, v = -1
        {"just inside the far row", {std::nextafter(3.0, 0.0), 1},
         {std::nextafter(3.0, 0.0), 1 + (2 * (std::nextafter(3.0, 0.0) - 2)) * 0.25}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Position got = run_euler(f, c.seed, 0.25, 0, 1);
        EXPECT_TRUE(same_bits(got.y, c.expected.y));
        EXPECT_TRUE(same_bits(got.x, c.expected.x));
    }
    // A trace that lands exactly on the far column line goes on from there.
    Field g(4, 5);
    g.set_all(U0, 1);
    g.set_cell_col(V0, 3, 0.5);
    g.set_cell_col(U0, 3, 0);
    const Position got = run_euler(g, {1, 2}, 2, 0, 2);  // (1, 4), then v = 0.5
    EXPECT_TRUE(same_bits(got.y, 2.0));
    EXPECT_TRUE(same_bits(got.x, 4.0));
}

TEST(ExplicitEuler, GridsWithoutCellsLeaveEverySeedUnchanged)
{
    struct Case { uint64_t n_rows, n_cols; Position seed; };
    const Case cases[] = {
        {1, 5, {0, 1}}, {5, 1, {2, 0}}, {1, 1, {0, 0}}, {0, 5, {0, 0}}, {5, 0, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.n_rows) + " x " + std::to_string(c.n_cols));
        Position p = c.seed;
        explicit_euler(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, &p.y, &p.x, 1, 1, c.n_rows, c.n_cols, 0, 10);
        EXPECT_TRUE(same_bits(p.y, c.seed.y));
        EXPECT_TRUE(same_bits(p.x, c.seed.x));
    }
}

TEST(ExplicitEuler, NanFromUpdateEndsTraceAndIsWrittenBack)
{
    // v = 1 everywhere, so a trace that went on after the NaN would move y
    // again. Cell (1, 1) has a NaN u.
    Field f(10, 10);
    f.set_all(V0, 1);
    f.planes[U0][1 * 9 + 1] = nan_value;
    Position p{1, 1};
    explicit_euler(f.ptr(U0), f.ptr(V0), f.ptr(UX), f.ptr(VX), f.ptr(UY), f.ptr(VY),
                   f.ptr(UXY), f.ptr(VXY), &p.y, &p.x, 1, 0.5, 10, 10, 0, 5);
    EXPECT_EQ(p.y, 1.5);
    EXPECT_TRUE(std::isnan(p.x));
}

// ---------------------------------------------------------------------------
// heun_step: one iteration of the shipped lane passes
// ---------------------------------------------------------------------------

// The vector paths this build and processor offer.
std::vector<int32_t> vector_paths()
{
    std::vector<int32_t> out;
    for (int32_t path : {GK_PATH_SCALAR, GK_PATH_SSE2, GK_PATH_AVX2, GK_PATH_AVX512})
        if (path_passes(path) != nullptr) out.push_back(path);
    return out;
}

// One Heun iteration through heun_step, the lane passes with one seed in
// flight, on every vector path: they agree bit for bit; the scalar path's
// outcome is returned.
StepOutcome step_once(const Field &f, Position p, double h, double direction, double tol)
{
    const StepOutcome first = heun_step(f.cells(), p, h, direction, tol, GK_PATH_SCALAR);
    for (int32_t path : vector_paths()) {
        const StepOutcome o = heun_step(f.cells(), p, h, direction, tol, path);
        EXPECT_EQ(o.moved, first.moved) << "path " << path;
        EXPECT_EQ(o.why, first.why) << "path " << path;
        EXPECT_TRUE(same_bits(o.at.y, first.at.y)) << "path " << path;
        EXPECT_TRUE(same_bits(o.at.x, first.at.x)) << "path " << path;
        EXPECT_TRUE(same_bits(o.h, first.h)) << "path " << path;
    }
    return first;
}

// The backward argument whose direction factor is `direction` (1, -1, -3).
int32_t backward_of(double direction) { return direction == 1 ? 0 : direction == -1 ? 1 : 2; }

// The same iteration through ft_trace: max_steps 1 with a state, on the
// given vector path.
struct TracedStep {
    Position at;
    double h;
    uint8_t reason;
    uint64_t iterations;
};

TracedStep traced_step(const Field &f, Position p, double h, double direction, double tol,
                       int32_t path)
{
    const ft_field field{f.ptr(U0), f.ptr(V0), f.ptr(UX),  f.ptr(VX), f.ptr(UY),
                         f.ptr(VY), f.ptr(UXY), f.ptr(VXY), f.n_rows, f.n_cols};
    const ft_params params{FT_HEUN, backward_of(direction), h, tol, 1};
    uint64_t iterations = 0;
    double h_after = 0;
    uint8_t reason = FT_RUNNING;
    ft_state state{&iterations, &h_after, &reason, 0};
    gk_options options = gk_options_default();
    options.vector_path = path;
    EXPECT_EQ(ft_trace(&field, &params, &p.y, &p.x, 1, nullptr, &state, nullptr, &options),
              GK_OK);
    return TracedStep{p, h_after, reason, iterations};
}

// (0.9*h)*factor applied n times.
double reduced(double h, double factor, int n)
{
    for (int i = 0; i < n; ++i) h = (0.9 * h) * factor;
    return h;
}

// A field along x only: u0 per cell column, v = 0. On 10 x 10 nodes
// (x_max = 8.5).
FieldSetup columns(std::vector<double> u_by_column)
{
    return [u_by_column](Field &f) {
        for (size_t j = 0; j < u_by_column.size(); ++j) f.set_cell_col(U0, j, u_by_column[j]);
    };
}

struct HeunStepCase {
    const char *name;
    FieldSetup setup;
    Position start;
    double h, direction, tol;
    bool moved;
    Position at;
    double h_after;
    uint8_t reason;  // of ft_trace with max_steps 1
};

constexpr bool moved = true, not_moved = false;

TEST(HeunStep, AttemptsAcceptanceAndReductions)
{
    const HeunStepCase cases[] = {
        {"predictor on x_max is inside and evaluated", uniform_u, {1, 7.5}, 1, 1, 0.1,
         moved, {1, 8.5}, 1, FT_MAX_STEPS},
        // 7.5 + 2^-49 + 1 is the double right after 8.5.
        {"predictor just past x_max", uniform_u, {1, 7.5 + 0x1p-49}, 1, 1, 0.1,
         not_moved, {1, 7.5 + 0x1p-49}, 1, FT_STUCK},
        {"predictor below 0 going backward", uniform_u, {1, 0.5}, 1, -1, 0.1,
         not_moved, {1, 0.5}, 1, FT_STUCK},
        // u_start 1, u_pred 30: the midpoint 3 + 15.5*0.5 lies past x_max.
        {"midpoint outside", columns({0, 0, 0, 1, 30}), {1, 3}, 1, 1, 0.1,
         not_moved, {1, 3}, 1, FT_STUCK},
        // Attempts 1 and 2 fail the error test (r <= 0.5); in attempt 3 the
        // predictor lands in column 1 (u 200) and the midpoint leaves.
        {"trial point outside in attempt 3", columns({4, 200, 0, 0, 0}), {1, 0.5}, 1, 1,
         1e-3, not_moved, {1, 0.5}, reduced(1, 0.5, 2), FT_MAX_STEPS},
        // E = |1 - 100| = 99 and tol 100: r = 100 / (99 + 1) = 1 exactly,
        // rejected with the factor r itself; attempt 2 is accepted.
        {"r exactly 1 is rejected", columns({2, 100, 0, 0, 0}), {1, 0.5}, 1, 1, 100,
         moved, {1, 0.5 + 0.9}, 0.9, FT_MAX_STEPS},
        // E = 124, r = 100 / 125 = 0.8: h = 0.9 * 0.8; attempt 2's midpoint
        // leaves the domain.
        {"r between 0.5 and 1 is the factor", columns({2, 125, 0, 0, 0}), {1, 0.5}, 1, 1,
         100, not_moved, {1, 0.5}, reduced(1, 0.8, 1), FT_MAX_STEPS},
        // E = 299, r = 1/3: the least reduction factor 0.5 instead.
        {"r below 0.5 takes 0.5", columns({2, 300, 0, 0, 0}), {1, 0.5}, 1, 1, 100,
         not_moved, {1, 0.5}, reduced(1, 0.5, 1), FT_MAX_STEPS},
        {"accepted point beyond x_max is returned", columns({0, 0, 0, 0, 0, 1, 7, 4}),
         {1, 5}, 1, 1, 0.1, moved, {1, 9}, 1, FT_LEFT_DOMAIN},
        // An accepted step of zero length moves nothing: a fixed point.
        {"h zero, accepted in place", uniform_u, {2.5, 3.5}, 0, 1, 0.1, not_moved,
         {2.5, 3.5}, 0, FT_STUCK},
        {"h zero, tol zero", uniform_u, {2.5, 3.5}, 0, 1, 0, not_moved, {2.5, 3.5}, 0,
         FT_STUCK},
        // A negative tol accepts exactly when E + tol/100 < 0.
        {"negative tol, E = 0 accepts", uniform_u, {1, 1}, 1, 1, -0.5, moved,
         {1, 2}, 1, FT_MAX_STEPS},
        {"negative tol, E = 99 rejects with 0.5", columns({2, 100, 0, 0, 0}), {1, 0.5}, 1,
         1, -0.5, not_moved, {1, 0.5}, reduced(1, 0.5, 1), FT_MAX_STEPS},
        {"direction -3", uniform_u, {1, 7}, 0.5, -3, 0.1, moved, {1, 5.5}, 0.5, FT_MAX_STEPS},
    };
    for (const HeunStepCase &c : cases) {
        SCOPED_TRACE(c.name);
        Field f(10, 10);
        c.setup(f);
        const StepOutcome r = step_once(f, c.start, c.h, c.direction, c.tol);
        EXPECT_EQ(r.moved, c.moved);
        EXPECT_TRUE(same_bits(r.at.y, c.at.y));
        EXPECT_TRUE(same_bits(r.at.x, c.at.x));
        EXPECT_TRUE(same_bits(r.h, c.h_after));
        for (int32_t path : vector_paths()) {
            const TracedStep t = traced_step(f, c.start, c.h, c.direction, c.tol, path);
            EXPECT_EQ(t.iterations, 1u) << "path " << path;
            EXPECT_EQ(t.reason, c.reason) << "path " << path;
            EXPECT_TRUE(same_bits(t.at.y, c.at.y)) << "path " << path;
            EXPECT_TRUE(same_bits(t.at.x, c.at.x)) << "path " << path;
            EXPECT_TRUE(same_bits(t.h, c.h_after)) << "path " << path;
        }
    }
}

TEST(HeunStep, ToleranceThatCannotAcceptMakesTwentyHalvingAttempts)
{
    // Both trial points stay inside in every attempt; h shrinks by
    // (0.9*h)*0.5 twenty times, about 0.45^20.
    const double expected_h = reduced(1, 0.5, 20);
    for (double tol : {0.0, -0.0, nan_value, inf, -inf}) {
        SCOPED_TRACE(tol);
        Field f(10, 10);
        uniform_u(f);
        const StepOutcome r = step_once(f, {1, 1}, 1, 1, tol);
        EXPECT_FALSE(r.moved);
        EXPECT_TRUE(same_bits(r.at.y, 1));
        EXPECT_TRUE(same_bits(r.at.x, 1));
        EXPECT_TRUE(same_bits(r.h, expected_h));
    }
}

// The same twenty reductions through flowtrace, where the step size they
// leave is carried into the next iteration. Column 1 has v = 100, so every
// attempt whose predictor reaches it has E = 50 and r = 1 / 50.01 < 0.5;
// the seed lies 1.5 h19 before it (h19 after nineteen reductions), so the
// predictors of h0 ... h19 all reach it and only h20's does not.
TEST(Flowtrace, TwentyRejectedAttemptsLeaveTheReducedStepToTheNextIteration)
{
    Field f(10, 10);
    f.set_all(U0, 2);
    f.set_cell_col(V0, 1, 100);
    const double h19 = reduced(0.25, 0.5, 19), h20 = reduced(0.25, 0.5, 20);
    const Position seed{1, 1 - 1.5 * h19};
    // One iteration: twenty attempts, all rejected, and no move.
    const Position one = run_heun(f, seed, 0.25, 0, 1, 1);
    EXPECT_TRUE(same_bits(one.y, seed.y));
    EXPECT_TRUE(same_bits(one.x, seed.x));
    // The second iteration starts with h20 and is accepted at once.
    const Position two = run_heun(f, seed, 0.25, 0, 1, 2);
    EXPECT_TRUE(same_bits(two.y, seed.y));
    EXPECT_TRUE(same_bits(two.x, seed.x + (2 * h20) * 1));
}

// Predictor and midpoint that come out NaN are outside: not moved, h kept.
TEST(HeunStep, NanTrialPointsEndStepWithoutReduction)
{
    struct Case { const char *name; FieldSetup setup; double h; };
    const Case cases[] = {
        {"NaN start velocity makes a NaN predictor",
         [](Field &f) { f.planes[U0][1 * 9 + 1] = nan_value; }, 0.5},
        {"infinite velocity times h = 0", [](Field &f) { f.planes[V0][1 * 9 + 1] = inf; }, 0},
        {"NaN at the predictor makes a NaN midpoint",
         [](Field &f) { f.set_all(U0, 1); f.planes[VX][1 * 9 + 2] = nan_value; }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Field f(10, 10);
        c.setup(f);
        const StepOutcome r = step_once(f, {1, 1.5}, c.h, 1, 0.1);
        EXPECT_FALSE(r.moved);
        EXPECT_EQ(r.why, Stop::stuck);
        EXPECT_TRUE(same_bits(r.at.y, 1));
        EXPECT_TRUE(same_bits(r.at.x, 1.5));
        EXPECT_TRUE(same_bits(r.h, c.h));
    }
}

TEST(HeunStep, NegatedStepEqualsReversedDirection)
{
    // A field with rejections: positions and step sizes must be exact
    // mirrors of each other, attempt by attempt.
    Field f(12, 12);
    for (int p = 0; p < 8; ++p)
        for (size_t k = 0; k < f.planes[p].size(); ++k)
            f.planes[p][k] = std::sin(double(k * 8 + p)) * (p < 2 ? 2 : 0.7);
    const Position starts[] = {{5.5, 5.5}, {3.1, 7.9}, {8.2, 2.4}, {6, 6}};
    for (const Position &s : starts)
        for (double tol : {1e-3, 0.05, 1.0}) {
            SCOPED_TRACE("tol " + std::to_string(tol));
            const StepOutcome a = step_once(f, s, -1.5, 1, tol);
            const StepOutcome b = step_once(f, s, 1.5, -1, tol);
            EXPECT_EQ(a.moved, b.moved);
            EXPECT_TRUE(same_bits(a.at.y, b.at.y));
            EXPECT_TRUE(same_bits(a.at.x, b.at.x));
            EXPECT_TRUE(same_bits(a.h, -b.h));
        }
}

// ---------------------------------------------------------------------------
// flowtrace
// ---------------------------------------------------------------------------

struct HeunCase {
    const char *name;
    FieldSetup setup;
    Position seed;
    double step;
    int32_t backward;
    double tol;
    uint64_t max_steps;
    Position expected;
};

const HeunCase heun_cases[] = {
    {"four half steps", uniform_u, {1, 0}, 0.5, 0, 0.01, 4, {1, 2}},
    {"stops on x_max, predictor outside afterwards", uniform_u, {1, 7.5}, 1, 0, 0.01, 10,
     {1, 8.5}},
    {"seed on x_max never moves", uniform_u, {1, 8.5}, 1, 0, 0.01, 10, {1, 8.5}},
    {"accepted point beyond x_max ends the trace", columns({0, 0, 0, 0, 0, 1, 7, 4}),
     {1, 5}, 1, 0, 0.01, 10, {1, 9}},
    {"backward", uniform_u, {1, 3}, 0.5, 1, 0.01, 4, {1, 1}},
    {"negative step", uniform_u, {1, 3}, -0.5, 0, 0.01, 4, {1, 1}},
    {"backward 2", uniform_u, {1, 5}, 0.5, 2, 0.01, 1, {1, 3.5}},
    {"backward 128", uniform_u, {1, 5}, 0.5, 128, 0.01, 1, {1, 5.5}},
    {"tol 0", uniform_u, {1, 1}, 0.5, 0, 0, 6, {1, 1}},
    {"tol NaN", uniform_u, {1, 1}, 0.5, 0, nan_value, 6, {1, 1}},
    {"tol +inf", uniform_u, {1, 1}, 0.5, 0, inf, 6, {1, 1}},
    {"tol -inf", uniform_u, {1, 1}, 0.5, 0, -inf, 6, {1, 1}},
    {"negative tol, slopes agree", uniform_u, {1, 0}, 0.5, 0, -0.01, 4, {1, 2}},
    {"step zero", uniform_u, {2.25, 3.75}, 0, 0, 0.01, 9, {2.25, 3.75}},
    {"max_steps zero", uniform_u, {2, 3}, 1, 0, 0.01, 0, {2, 3}},
    {"seed on y = 0, x = -0", uniform_u, {0, -0.0}, 1, 0, 0.01, 2, {0, 2}},
};

TEST(Flowtrace, WorkedExamplesOnTenByTen)
{
    for (const HeunCase &c : heun_cases) {
        SCOPED_TRACE(c.name);
        Field f(10, 10);
        c.setup(f);
        const Position got = run_heun(f, c.seed, c.step, c.backward, c.tol, c.max_steps);
        EXPECT_TRUE(same_bits(got.y, c.expected.y));
        EXPECT_TRUE(same_bits(got.x, c.expected.x));
    }
}

TEST(Flowtrace, DomainEntryOnHalfMargin)
{
    // Cell row 8 is the only one with a velocity: a seed on y_max = 8.5
    // reads it; one just above is not traced.
    Field f(10, 10);
    f.set_cell_row(U0, 8, 1);
    const Position on = run_heun(f, {8.5, 1}, 0.5, 0, 0.01, 2);
    EXPECT_TRUE(same_bits(on.y, 8.5));
    EXPECT_TRUE(same_bits(on.x, 2));
    const double above = std::nextafter(8.5, 9.0);
    const Position off = run_heun(f, {above, 1}, 0.5, 0, 0.01, 2);
    EXPECT_TRUE(same_bits(off.y, above));
    EXPECT_TRUE(same_bits(off.x, 1));

    // Two node rows: y_max = 0.5, only 0 <= y <= 0.5 is traced.
    Field two(2, 10);
    two.set_all(U0, 1);
    const Position in = run_heun(two, {0.5, 1}, 0.5, 0, 0.01, 2);
    EXPECT_TRUE(same_bits(in.x, 2));
    const Position out = run_heun(two, {0.6, 1}, 0.5, 0, 0.01, 2);
    EXPECT_TRUE(same_bits(out.x, 1));
}

TEST(Flowtrace, UntracedSeedsReadNoPlane)
{
    struct Case { const char *name; uint64_t n_rows, n_cols, max_steps; Position seed; };
    const Case cases[] = {
        {"max_steps 0", 10, 10, 0, {3, 3}},
        {"y below 0", 10, 10, 5, {-1e-300, 3}},
        {"x below 0", 10, 10, 5, {3, std::nextafter(-0.0, -1.0)}},
        {"y above n_rows - 1.5", 10, 10, 5, {std::nextafter(8.5, 9.0), 3}},
        {"x above n_cols - 1.5", 10, 10, 5, {3, 8.75}},
        {"NaN y", 10, 10, 5, {nan_value, 3}},
        {"NaN x with payload", 10, 10, 5, {3, -std::nan("0x5a5")}},
        {"infinite", 10, 10, 5, {inf, -inf}},
        {"one node row", 1, 10, 5, {0, 0}},
        {"one node column", 10, 1, 5, {0, 0}},
        {"no nodes", 0, 0, 5, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Position p = c.seed;
        flowtrace(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  &p.y, &p.x, 1, 1, c.n_rows, c.n_cols, 0, 0.01, c.max_steps);
        EXPECT_TRUE(same_bits(p.y, c.seed.y));
        EXPECT_TRUE(same_bits(p.x, c.seed.x));
        std::vector<uint8_t> raster(c.n_rows * c.n_cols + 1, 7);
        p = c.seed;
        flowtrace_rasterize(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, &p.y, &p.x, 1, 1, c.n_rows, c.n_cols, 0, 0.01,
                            raster.data(), c.max_steps);
        EXPECT_TRUE(same_bits(p.y, c.seed.y));
        EXPECT_TRUE(same_bits(p.x, c.seed.x));
        EXPECT_EQ(raster, std::vector<uint8_t>(raster.size(), 7));
    }
}

// ---------------------------------------------------------------------------
// flowtrace_rasterize
// ---------------------------------------------------------------------------

struct RasterCase {
    const char *name;
    FieldSetup setup;
    std::vector<Position> seeds;
    int32_t backward;
    uint64_t max_steps;
    std::vector<Position> expected;
    Nodes marks;
};

TEST(FlowtraceRasterize, WorkedExamplesOnTenByTen)
{
    const FieldSetup diagonal = [](Field &f) { f.set_all(U0, 0.5); f.set_all(V0, 1); };
    const RasterCase cases[] = {
        {"three steps, two fills", diagonal, {{1, 1}}, 0, 3, {{4, 2.5}},
         {{1, 1}, {2, 1}, {2, 2}, {3, 2}, {4, 2}, {4, 3}}},
        {"final node after a one-node step stays unmarked", diagonal, {{1, 1}}, 0, 2,
         {{3, 2}}, {{1, 1}, {2, 1}, {2, 2}}},
        {"backward through the negated field",
         [](Field &f) { f.set_all(U0, -0.5); f.set_all(V0, -1); }, {{1, 1}}, 1, 3,
         {{4, 2.5}}, {{1, 1}, {2, 1}, {2, 2}, {3, 2}, {4, 2}, {4, 3}}},
        {"row decreases: landing node unmarked",
         [](Field &f) { f.set_all(U0, 0.5); f.set_all(V0, -1); }, {{5, 1}}, 0, 1,
         {{4, 1.5}}, {{5, 1}, {4, 1}}},
        {"stops at the domain edge", [](Field &f) { f.set_all(U0, 3); }, {{1, 1}}, 0, 10,
         {{1, 7}}, {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}}},
        {"leaves at the far column edge", columns({0, 0, 0, 0, 0, 1, 9, 5}), {{1, 5}}, 0,
         10, {{1, 10}}, {{1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}}},
        {"leaves at the near row edge",
         [](Field &f) { f.set_cell_row(V0, 3, -1); f.set_cell_row(V0, 2, -9);
                        f.set_cell_row(V0, 0, -5); }, {{3, 2}}, 0, 10, {{-2, 2}},
         {{1, 2}, {2, 2}, {3, 2}}},
        {"two seeds accumulate", diagonal, {{1, 1}, {6, 6}}, 0, 2, {{3, 2}, {8, 7}},
         {{1, 1}, {2, 1}, {2, 2}, {6, 6}, {7, 6}, {7, 7}}},
        {"seed outside marks nothing", diagonal, {{8.75, 1}, {1, -0.25}}, 0, 3,
         {{8.75, 1}, {1, -0.25}}, {}},
        {"NaN seed marks nothing", diagonal, {{nan_value, 1}, {1, nan_value}}, 0, 3,
         {{nan_value, 1}, {1, nan_value}}, {}},
        {"max_steps 0 marks nothing", diagonal, {{1, 1}}, 0, 0, {{1, 1}}, {}},
        {"zero field: accepted in place, node marked each time", still,
         {{2.5, 3.5}}, 0, 4, {{2.5, 3.5}}, {{3, 4}}},
    };
    for (const RasterCase &c : cases) {
        SCOPED_TRACE(c.name);
        Field f(10, 10);
        c.setup(f);
        std::vector<double> ys, xs;
        for (const Position &p : c.seeds) ys.push_back(p.y), xs.push_back(p.x);
        std::vector<uint8_t> raster(100, 0);
        flowtrace_rasterize(f.ptr(U0), f.ptr(V0), f.ptr(UX), f.ptr(VX), f.ptr(UY),
                            f.ptr(VY), f.ptr(UXY), f.ptr(VXY), ys.data(), xs.data(),
                            ys.size(), 1, 10, 10, c.backward, 0.01, raster.data(),
                            c.max_steps);
        for (size_t s = 0; s < ys.size(); ++s) {
            EXPECT_TRUE(same_bits(ys[s], c.expected[s].y)) << "seed " << s;
            EXPECT_TRUE(same_bits(xs[s], c.expected[s].x)) << "seed " << s;
        }
        const std::set<Node> want(c.marks.begin(), c.marks.end());
        EXPECT_EQ(marked(raster, 10), want) << "marked: " << describe(marked(raster, 10));
        for (uint8_t b : raster) ASSERT_LE(b, 1);
    }
}

TEST(FlowtraceRasterize, MarksOverwriteWithOneAndKeepOtherBytes)
{
    Field f(10, 10);
    f.set_all(U0, 0.5);
    f.set_all(V0, 1);
    std::vector<uint8_t> before(100);
    for (size_t i = 0; i < before.size(); ++i) before[i] = uint8_t(i * 37 + 11);
    std::vector<uint8_t> raster = before;
    double y = 1, x = 1;
    flowtrace_rasterize(f.ptr(U0), f.ptr(V0), f.ptr(UX), f.ptr(VX), f.ptr(UY), f.ptr(VY),
                        f.ptr(UXY), f.ptr(VXY), &y, &x, 1, 1, 10, 10, 0, 0.01,
                        raster.data(), 3);
    const std::set<Node> visited = {{1, 1}, {2, 1}, {2, 2}, {3, 2}, {4, 2}, {4, 3}};
    for (uint64_t i = 0; i < 100; ++i) {
        const bool hit = visited.count({int64_t(i / 10), int64_t(i % 10)}) != 0;
        EXPECT_EQ(raster[i], hit ? 1 : before[i]) << "byte " << i;
    }
}

// ---------------------------------------------------------------------------
// node_of and fill_segment, called directly
// ---------------------------------------------------------------------------

TEST(SegmentFill, NodeOfRoundsHalfUp)
{
    struct Case { double t; int64_t node; };
    const Case cases[] = {
        {2.49, 2},  {2.5, 3},  {-0.5, 0},  {-0.51, -1}, {0, 0},   {-0.0, 0},
        {0.49999999999999994, 1},  // t + 0.5 rounds to 1 first
        {9.49999, 9}, {-1.5, -1}, {-2.5, -2}, {7, 7}, {-3.2, -3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(node_of(c.t), c.node);
    }
}

struct SegmentCase {
    const char *name;
    uint64_t n_rows, n_cols;
    Position a, b;
    Nodes marks;  // in the order the walk makes them
};

const SegmentCase segment_cases[] = {
    {"no clipping", 10, 10, {2.2, 3.1}, {5.4, 3.6}, {{3, 3}, {4, 3}, {5, 3}, {5, 4}}},
    {"other order, same walk", 10, 10, {5.4, 3.6}, {2.2, 3.1},
     {{3, 3}, {4, 3}, {5, 3}, {5, 4}}},
    {"corner crossings, ties step the column", 10, 10, {1, 1}, {3, 3},
     {{1, 2}, {2, 2}, {2, 3}, {3, 3}}},
    {"corner crossings, falling columns", 10, 10, {1, 3}, {3, 1},
     {{1, 2}, {2, 2}, {2, 1}, {3, 1}}},
    {"equal rows", 10, 10, {2, 1.2}, {2, 4.7}, {{2, 2}, {2, 3}, {2, 4}, {2, 5}}},
    {"equal rows, falling columns", 10, 10, {2, 4.7}, {2, 1.2},
     {{2, 4}, {2, 3}, {2, 2}, {2, 1}}},
    {"start on a square edge", 10, 10, {5, 1}, {4, 1.5}, {{4, 1}, {5, 1}}},
    {"leaves at the far row edge", 10, 10, {7, 4}, {12, 4}, {{8, 4}, {9, 4}}},
    {"leaves at the far column edge", 10, 10, {1, 5}, {1, 10},
     {{1, 6}, {1, 7}, {1, 8}, {1, 9}}},
    {"leaves at the near row edge", 10, 10, {3, 2}, {-2, 2}, {{1, 2}, {2, 2}, {3, 2}}},
    {"near row edge, falling columns", 10, 10, {2, 3}, {-1, 6},
     {{0, 5}, {0, 4}, {1, 4}, {1, 3}, {2, 3}}},
    {"near column edge, falling columns", 10, 10, {2, 3}, {4, -2},
     {{2, 2}, {3, 2}, {3, 1}, {3, 0}}},
    {"near column edge, rising columns", 10, 10, {4, 3}, {2, -2},
     {{3, 1}, {3, 2}, {4, 2}, {4, 3}}},
    {"leaves across a corner", 10, 10, {2, 7}, {-2, 11},
     {{0, 8}, {1, 8}, {1, 7}, {2, 7}}},
    // The end node lies on a corner: the walk takes exactly two row steps
    // and one column step and stops there instead of passing it.
    {"end node on a corner", 4, 21, {2.5, 16.5}, {0.5, 17.5}, {{1, 17}, {2, 17}, {3, 17}}},
    {"long clipped segment, falling columns", 100, 100, {5, 2}, {-4, 40},
     {{0, 24}, {0, 23}, {0, 22}, {0, 21}, {1, 21}, {1, 20}, {1, 19}, {1, 18}, {1, 17},
      {2, 17}, {2, 16}, {2, 15}, {2, 14}, {2, 13}, {3, 13}, {3, 12}, {3, 11}, {3, 10},
      {3, 9},  {3, 8},  {4, 8},  {4, 7},  {4, 6},  {4, 5},  {4, 4},  {5, 4},  {5, 3},
      {5, 2}}},
};

// The raster only records which nodes were marked. Every walk moves
// monotonically (rows up, columns one way), so the set of marks also fixes
// their order; the listed order is checked to be such a chain so that a
// mistyped case cannot hide a wrong walk.
TEST(SegmentFill, WorkedExamplesMarkExactlyTheListedNodes)
{
    constexpr size_t guard = 64;
    for (const SegmentCase &c : segment_cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 1; i < c.marks.size(); ++i) {
            const int64_t dr = c.marks[i].first - c.marks[i - 1].first;
            const int64_t dc = c.marks[i].second - c.marks[i - 1].second;
            ASSERT_EQ(std::abs(dr) + std::abs(dc), 1) << "case data is not a chain";
        }
        const uint64_t n = c.n_rows * c.n_cols;
        std::vector<uint8_t> buffer(n + 2 * guard, 0xEE);
        uint8_t *raster = buffer.data() + guard;
        std::memset(raster, 0, n);
        fill_segment(raster, c.n_rows, c.n_cols, c.a, c.b);
        for (size_t i = 0; i < guard; ++i) {
            ASSERT_EQ(buffer[i], 0xEE) << "written before the raster";
            ASSERT_EQ(buffer[guard + n + i], 0xEE) << "written after the raster";
        }
        std::vector<uint8_t> inside(raster, raster + n);
        for (uint8_t byte : inside) ASSERT_LE(byte, 1);
        const std::set<Node> want(c.marks.begin(), c.marks.end());
        EXPECT_EQ(marked(inside, c.n_cols), want) << "marked: "
                                                  << describe(marked(inside, c.n_cols));
    }
}

TEST(SegmentFill, NonFiniteEndpointsMarkNothing)
{
    const std::pair<Position, Position> cases[] = {
        {{2, 2}, {nan_value, 5}}, {{2, 2}, {5, nan_value}}, {{2, 2}, {inf, 5}},
        {{2, 2}, {5, -inf}},      {{nan_value, 2}, {5, 5}},
    };
    for (const auto &[a, b] : cases) {
        std::vector<uint8_t> raster(100, 0);
        fill_segment(raster.data(), 10, 10, a, b);
        EXPECT_EQ(raster, std::vector<uint8_t>(100, 0));
    }
}

}  // namespace
