// Properties of the tracer library on random fields and seeds (fixed-seed
// generators, so every run sees the same cases), and a differential test
// that holds all three exports to the literal transcriptions in
// tests/reference bit for bit.

#include "flowtrace_internal.h"
#include "vector_paths.h"
#include "reference.h"
#include "test_rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <sstream>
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

using test_support::Rng;

// ---------------------------------------------------------------------------
// Random fields and seeds
// ---------------------------------------------------------------------------

enum class FieldKind { moderate, zero, constant, large, quantized, non_finite };

struct Field {
    uint64_t n_rows = 0, n_cols = 0;
    std::vector<double> planes[8];

    uint64_t cells() const { return n_rows >= 2 && n_cols >= 2 ? (n_rows - 1) * (n_cols - 1) : 0; }
    const double *ptr(int p) const { return planes[p].data(); }
};

Field random_field(Rng &rng, uint64_t n_rows, uint64_t n_cols, FieldKind kind)
{
    Field f;
    f.n_rows = n_rows;
    f.n_cols = n_cols;
    const uint64_t cells = f.cells();
    double constant[8];
    for (double &c : constant) c = rng.uniform(-2, 2);
    for (int p = 0; p < 8; ++p) {
        f.planes[p].resize(cells);
        // The constant terms carry the flow, the others bend it.
        const double scale = p < 2 ? 1.5 : 0.8;
        for (double &c : f.planes[p]) {
            switch (kind) {
            case FieldKind::moderate: c = rng.uniform(-scale, scale); break;
            case FieldKind::zero: c = 0; break;
            case FieldKind::constant: c = constant[p]; break;
            case FieldKind::large:
                c = rng.uniform(-1, 1) * std::pow(10.0, double(rng.below(300)));
                break;
            case FieldKind::quantized: c = double(int(rng.below(9)) - 4) * 0.5; break;
            case FieldKind::non_finite:
                c = rng.chance(0.05) ? rng.pick({nan_value, inf, -inf, 1e308})
                                     : rng.uniform(-scale, scale);
                break;
            }
        }
    }
    return f;
}

// Seeds of every kind a host may pass: inside, on the bounds, a rounding
// step outside, far outside, on node lines and node-square edges, NaN and
// infinite.
double random_coordinate(Rng &rng, double bound)
{
    switch (rng.below(10)) {
    case 0: return rng.pick({0.0, -0.0, bound});
    case 1: return rng.pick({std::nextafter(0.0, -1.0), std::nextafter(bound, inf), -1e-300});
    case 2: return rng.uniform(-3, bound + 3);
    case 3: return rng.pick({nan_value, inf, -inf, -nan_value});
    case 4: return std::floor(rng.uniform(0, bound + 1));                // a node line
    case 5: return std::floor(rng.uniform(0, bound + 1)) + 0.5;          // a square edge
    default: return rng.uniform(0, std::max(bound, 0.0));
    }
}

struct Seeds {
    std::vector<double> ys, xs;
};

Seeds random_seeds(Rng &rng, size_t n, double y_max, double x_max, bool finite_inside)
{
    Seeds s;
    for (size_t i = 0; i < n; ++i) {
        if (finite_inside) {
            s.ys.push_back(rng.uniform(0, y_max));
            s.xs.push_back(rng.uniform(0, x_max));
        } else {
            s.ys.push_back(random_coordinate(rng, y_max));
            s.xs.push_back(random_coordinate(rng, x_max));
        }
    }
    return s;
}

std::pair<uint64_t, uint64_t> random_grid(Rng &rng)
{
    switch (rng.below(8)) {
    case 0: return {2, 2 + rng.below(20)};
    case 1: return {2 + rng.below(20), 2};
    case 2: return {rng.below(2), 1 + rng.below(6)};  // no cells
    case 3: return {3 + rng.below(3), 3 + rng.below(3)};
    case 4: return {20 + rng.below(40), 20 + rng.below(40)};
    default: return {2 + rng.below(14), 2 + rng.below(14)};
    }
}

// The scalar arguments of one call.
struct Call {
    double step;
    int32_t backward;
    double tol;
    uint64_t max_steps;
};

Call random_call(Rng &rng)
{
    static const double steps[] = {0.1, 0.5, 1, 2.5, -0.7, 0, 1e-3, 7, 0.3333};
    static const int32_t backwards[] = {0, 1, 0, 1, 2, -1, 127, 128, 255};
    static const double tols[] = {1e-4, 1e-2, 0.05, 0.5, 10, 0, -0.01, nan_value, inf};
    static const uint64_t max_steps[] = {0, 1, 2, 5, 20, 200};
    return Call{rng.pick(steps), rng.pick(backwards), rng.pick(tols), rng.pick(max_steps)};
}

std::string describe(const Field &f, const Call &c)
{
    std::ostringstream os;
    os.precision(17);
    os << f.n_rows << " x " << f.n_cols << " nodes, step " << c.step << ", backward "
       << c.backward << ", tol " << c.tol << ", max_steps " << c.max_steps;
    return os.str();
}

void run_heun(const Field &f, Seeds &s, const Call &c)
{
    flowtrace(f.ptr(0), f.ptr(1), f.ptr(2), f.ptr(3), f.ptr(4), f.ptr(5), f.ptr(6), f.ptr(7),
              s.ys.data(), s.xs.data(), s.ys.size(), c.step, f.n_rows, f.n_cols, c.backward,
              c.tol, c.max_steps);
}

void run_raster(const Field &f, Seeds &s, const Call &c, uint8_t *raster)
{
    flowtrace_rasterize(f.ptr(0), f.ptr(1), f.ptr(2), f.ptr(3), f.ptr(4), f.ptr(5), f.ptr(6),
                        f.ptr(7), s.ys.data(), s.xs.data(), s.ys.size(), c.step, f.n_rows,
                        f.n_cols, c.backward, c.tol, raster, c.max_steps);
}

// ---------------------------------------------------------------------------
// flowtrace_rasterize traces as flowtrace does; seeds are independent
// ---------------------------------------------------------------------------

TEST(TracerProperties, RasterizeWritesBackThePositionsOfFlowtrace)
{
    Rng rng(20240611);
    for (int round = 0; round < 400; ++round) {
        const auto [n_rows, n_cols] = random_grid(rng);
        const Field f = random_field(rng, n_rows, n_cols,
                                     rng.pick({FieldKind::moderate, FieldKind::quantized,
                                               FieldKind::constant}));
        const Call c = random_call(rng);
        SCOPED_TRACE(describe(f, c));
        const Seeds seeds = random_seeds(rng, 12, double(n_rows) - 1.5, double(n_cols) - 1.5,
                                         false);
        Seeds plain = seeds, marked = seeds;
        std::vector<uint8_t> raster(n_rows * n_cols, 0);
        run_heun(f, plain, c);
        run_raster(f, marked, c, raster.data());
        for (size_t s = 0; s < seeds.ys.size(); ++s) {
            ASSERT_EQ(bits(marked.ys[s]), bits(plain.ys[s])) << "seed " << s;
            ASSERT_EQ(bits(marked.xs[s]), bits(plain.xs[s])) << "seed " << s;
            // Each seed alone gives the same result as within the batch.
            Seeds one{{seeds.ys[s]}, {seeds.xs[s]}};
            run_heun(f, one, c);
            ASSERT_EQ(bits(one.ys[0]), bits(plain.ys[s])) << "seed " << s;
            ASSERT_EQ(bits(one.xs[0]), bits(plain.xs[s])) << "seed " << s;
        }
    }
}

// ---------------------------------------------------------------------------
// fill_segment on the segments the rasterizer passes
// ---------------------------------------------------------------------------

using Node = std::pair<int64_t, int64_t>;

int64_t node_index(double t) { return int64_t(std::floor(t + 0.5)); }

// Whether the segment a-b meets the box [lo_y, hi_y] x [lo_x, hi_x]
// (Liang-Barsky clipping in long double, so rounding cannot decide it).
bool segment_meets_box(Position a, Position b, double lo_y, double hi_y, double lo_x,
                       double hi_x)
{
    long double t0 = 0, t1 = 1;
    const long double d[2] = {(long double)b.y - a.y, (long double)b.x - a.x};
    const long double start[2] = {a.y, a.x};
    const long double lo[2] = {lo_y, lo_x}, hi[2] = {hi_y, hi_x};
    for (int axis = 0; axis < 2; ++axis) {
        if (d[axis] == 0) {
            if (start[axis] < lo[axis] || start[axis] > hi[axis]) return false;
            continue;
        }
        long double ta = (lo[axis] - start[axis]) / d[axis];
        long double tb = (hi[axis] - start[axis]) / d[axis];
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
        if (t0 > t1) return false;
    }
    return true;
}

// A on the Heun domain, B up to a domain size beyond it, node distance > 1.
// Now and then both are put on quarter steps, where segments run through
// node-square corners and along edges.
std::pair<Position, Position> random_rasterizer_segment(Rng &rng, uint64_t n_rows,
                                                        uint64_t n_cols)
{
    const double y_max = double(n_rows) - 1.5, x_max = double(n_cols) - 1.5;
    const bool quarter = rng.chance(0.3);
    auto q = [&](double t) { return quarter ? std::round(t * 4) / 4 : t; };
    for (;;) {
        Position a{q(rng.uniform(0, y_max)), q(rng.uniform(0, x_max))};
        a.y = std::min(std::max(a.y, 0.0), y_max);
        a.x = std::min(std::max(a.x, 0.0), x_max);
        const double reach_y = rng.chance(0.5) ? y_max + 1 : 3, reach_x = rng.chance(0.5) ? x_max + 1 : 3;
        const Position b{q(a.y + rng.uniform(-reach_y, reach_y)),
                         q(a.x + rng.uniform(-reach_x, reach_x))};
        const int64_t distance = std::abs(node_index(b.y) - node_index(a.y)) +
                                 std::abs(node_index(b.x) - node_index(a.x));
        if (distance > 1) return {a, b};
    }
}

TEST(TracerProperties, FillSegmentMarksAChainEndingOnTheEndNode)
{
    Rng rng(7771);
    constexpr size_t guard = 32;
    for (int round = 0; round < 20000; ++round) {
        const uint64_t n_rows = 2 + rng.below(rng.chance(0.2) ? 60 : 12);
        const uint64_t n_cols = 2 + rng.below(rng.chance(0.2) ? 60 : 12);
        const auto [a, b] = random_rasterizer_segment(rng, n_rows, n_cols);
        std::ostringstream where;
        where.precision(17);
        where << n_rows << " x " << n_cols << ", A = (" << a.y << ", " << a.x << "), B = ("
              << b.y << ", " << b.x << ")";
        SCOPED_TRACE(where.str());

        const uint64_t n = n_rows * n_cols;
        std::vector<uint8_t> buffer(n + 2 * guard, 0xEE);
        uint8_t *raster = buffer.data() + guard;
        std::memset(raster, 0, n);
        fill_segment(raster, n_rows, n_cols, a, b);

        for (size_t i = 0; i < guard; ++i) {
            ASSERT_EQ(buffer[i], 0xEE) << "written before the raster";
            ASSERT_EQ(buffer[guard + n + i], 0xEE) << "written after the raster";
        }
        std::vector<Node> chain;
        for (uint64_t i = 0; i < n; ++i) {
            ASSERT_LE(raster[i], 1);
            if (raster[i]) chain.push_back({int64_t(i / n_cols), int64_t(i % n_cols)});
        }

        // The walk runs from P, the endpoint with the smaller row (A on a
        // tie), to Q; rows only grow and columns move one way.
        const Position p = a.y > b.y ? b : a, qq = a.y > b.y ? a : b;
        const int64_t col_step = qq.x > p.x ? 1 : -1;
        std::sort(chain.begin(), chain.end(), [&](const Node &l, const Node &r) {
            return l.first != r.first ? l.first < r.first
                                      : l.second * col_step < r.second * col_step;
        });
        for (size_t i = 1; i < chain.size(); ++i) {
            const Node step{chain[i].first - chain[i - 1].first,
                            chain[i].second - chain[i - 1].second};
            ASSERT_TRUE(step == Node(1, 0) || step == Node(0, col_step))
                << "not a 4-connected monotone chain at mark " << i;
        }
        // Every marked node's square meets the segment.
        for (const Node &m : chain) {
            const double r = double(m.first), c = double(m.second), e = 1e-9;
            ASSERT_TRUE(segment_meets_box(a, b, r - 0.5 - e, r + 0.5 + e, c - 0.5 - e,
                                          c + 0.5 + e))
                << "node (" << m.first << ", " << m.second << ") is off the segment";
        }

        auto in_clip_box = [&](Position t) {
            return t.y >= -0.5 && t.y <= double(n_rows) - 0.50001 && t.x >= -0.5 &&
                   t.x <= double(n_cols) - 0.50001;
        };
        const Node p_node{node_index(p.y), node_index(p.x)};
        const Node q_node{node_index(qq.y), node_index(qq.x)};
        if (in_clip_box(p) && in_clip_box(qq)) {
            // Unclipped: exactly the steps from P's node to Q's node.
            const size_t steps = size_t(std::abs(q_node.first - p_node.first) +
                                        std::abs(q_node.second - p_node.second));
            ASSERT_EQ(chain.size(), steps);
            ASSERT_EQ(chain.back(), q_node);
        } else if (in_clip_box(qq) && !chain.empty()) {
            ASSERT_EQ(chain.back(), q_node);
        } else if (!chain.empty()) {
            // Q clipped: the chain ends on the raster's edge.
            const Node last = chain.back();
            ASSERT_TRUE(last.first == int64_t(n_rows) - 1 || last.second == 0 ||
                        last.second == int64_t(n_cols) - 1);
        }
        if (in_clip_box(p)) {
            ASSERT_EQ(std::count(chain.begin(), chain.end(), p_node), 0)
                << "P's own node is marked";
            if (!chain.empty()) {
                ASSERT_EQ(std::abs(chain.front().first - p_node.first) +
                              std::abs(chain.front().second - p_node.second),
                          1)
                    << "the chain does not start next to P's node";
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Nothing outside the caller's arrays is touched
// ---------------------------------------------------------------------------

constexpr size_t guard_len = 16;
// A NaN with a payload: read into a computation it would surface as NaN.
const double guard_value = [] {
    const uint64_t b = 0x7ff8dead5eed1234ull;
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}();
constexpr uint8_t guard_byte = 0xEE;

// An array with guard elements before and after its n elements.
template <class T>
struct Guarded {
    std::vector<T> buffer;
    size_t n;
    Guarded(const std::vector<T> &content, T guard)
        : buffer(content.size() + 2 * guard_len, guard), n(content.size())
    {
        std::copy(content.begin(), content.end(), buffer.begin() + guard_len);
    }
    T *data() { return buffer.data() + guard_len; }
    bool guards_equal(T guard) const
    {
        for (size_t i = 0; i < guard_len; ++i)
            if (std::memcmp(&buffer[i], &guard, sizeof(T)) != 0 ||
                std::memcmp(&buffer[guard_len + n + i], &guard, sizeof(T)) != 0)
                return false;
        return true;
    }
};

TEST(TracerProperties, GuardsAroundEveryArrayStayUntouched)
{
    Rng rng(99);
    for (int round = 0; round < 300; ++round) {
        const auto [n_rows, n_cols] = random_grid(rng);
        const Field f = random_field(rng, n_rows, n_cols,
                                     rng.pick({FieldKind::moderate, FieldKind::quantized}));
        Call c = random_call(rng);
        if (!std::isfinite(c.tol)) c.tol = 0.01;
        SCOPED_TRACE(describe(f, c));
        std::vector<Guarded<double>> planes;
        for (int p = 0; p < 8; ++p) planes.emplace_back(f.planes[p], guard_value);
        const std::vector<Guarded<double>> planes_before = planes;
        Seeds seeds = random_seeds(rng, 10, double(n_rows) - 1, double(n_cols) - 1, false);
        for (size_t s = 0; s < seeds.ys.size(); ++s)  // finite seeds here
            if (!std::isfinite(seeds.ys[s]) || !std::isfinite(seeds.xs[s]))
                seeds.ys[s] = seeds.xs[s] = 0.5;
        std::vector<uint8_t> raster_content(n_rows * n_cols);
        for (uint8_t &b : raster_content) b = uint8_t(rng.below(3) == 0 ? 1 : 0);

        for (int which = 0; which < 3; ++which) {
            SCOPED_TRACE(which == 0 ? "explicit_euler" : which == 1 ? "flowtrace"
                                                                    : "flowtrace_rasterize");
            Guarded<double> ys(seeds.ys, guard_value), xs(seeds.xs, guard_value);
            Guarded<uint8_t> raster(raster_content, guard_byte);
            double *p[8];
            for (int i = 0; i < 8; ++i) p[i] = planes[i].data();
            if (which == 0)
                explicit_euler(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], ys.data(),
                               xs.data(), ys.n, c.step, n_rows, n_cols, c.backward,
                               c.max_steps);
            else if (which == 1)
                flowtrace(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], ys.data(), xs.data(),
                          ys.n, c.step, n_rows, n_cols, c.backward, c.tol, c.max_steps);
            else
                flowtrace_rasterize(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], ys.data(),
                                    xs.data(), ys.n, c.step, n_rows, n_cols, c.backward, c.tol,
                                    raster.data(), c.max_steps);
            ASSERT_TRUE(ys.guards_equal(guard_value));
            ASSERT_TRUE(xs.guards_equal(guard_value));
            ASSERT_TRUE(raster.guards_equal(guard_byte));
            for (int i = 0; i < 8; ++i)
                ASSERT_EQ(std::memcmp(planes[i].buffer.data(), planes_before[i].buffer.data(),
                                      planes[i].buffer.size() * sizeof(double)),
                          0)
                    << "plane " << i << " or its guards changed";
            // A read of a plane's guard would bring its NaN into a position.
            for (size_t s = 0; s < ys.n; ++s) {
                ASSERT_FALSE(std::isnan(ys.data()[s])) << "seed " << s;
                ASSERT_FALSE(std::isnan(xs.data()[s])) << "seed " << s;
            }
            if (which < 2) {
                ASSERT_TRUE(std::equal(raster_content.begin(), raster_content.end(),
                                       raster.data()));
            } else {
                for (size_t i = 0; i < raster.n; ++i)
                    ASSERT_TRUE(raster.data()[i] == raster_content[i] || raster.data()[i] == 1);
            }
        }
    }
}

// With no seeds nothing may be read or written: every pointer is null.
// With max_steps 0 no plane is read (null planes) and every seed and raster
// byte keeps its value.
TEST(TracerProperties, NoSeedsAndZeroMaxStepsTouchNothing)
{
    flowtrace(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, 0, 1, 10, 10, 0, 0.01, 10);
    flowtrace_rasterize(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, 0, 1, 10, 10, 0, 0.01, nullptr, 10);
    explicit_euler(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, 0, 1, 10, 10, 0, 10);

    Rng rng(5);
    const Seeds seeds = random_seeds(rng, 20, 8.5, 8.5, true);
    for (uint64_t n_seeds : {uint64_t(0), uint64_t(20)}) {
        SCOPED_TRACE("n_seeds " + std::to_string(n_seeds));
        const uint64_t max_steps = n_seeds == 0 ? 10 : 0;
        Guarded<double> ys(seeds.ys, guard_value), xs(seeds.xs, guard_value);
        std::vector<uint8_t> poison(100);
        for (size_t i = 0; i < poison.size(); ++i) poison[i] = uint8_t(i * 13 + 5);
        Guarded<uint8_t> raster(poison, guard_byte);
        for (int which = 0; which < 3; ++which) {
            if (which == 0)
                explicit_euler(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, ys.data(), xs.data(), n_seeds, 1, 10, 10, 0, max_steps);
            else if (which == 1)
                flowtrace(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, ys.data(), xs.data(), n_seeds, 1, 10, 10, 0, 0.01,
                          max_steps);
            else
                flowtrace_rasterize(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, ys.data(), xs.data(), n_seeds, 1, 10,
                                    10, 0, 0.01, raster.data(), max_steps);
            EXPECT_TRUE(ys.guards_equal(guard_value));
            EXPECT_TRUE(xs.guards_equal(guard_value));
            EXPECT_EQ(std::memcmp(ys.data(), seeds.ys.data(), ys.n * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(xs.data(), seeds.xs.data(), xs.n * sizeof(double)), 0);
            EXPECT_TRUE(raster.guards_equal(guard_byte));
            EXPECT_EQ(std::memcmp(raster.data(), poison.data(), poison.size()), 0);
        }
    }
}

// ---------------------------------------------------------------------------
// Differential test against the reference transcriptions
// ---------------------------------------------------------------------------

struct Mismatch {
    std::string what;
    size_t index;
};

// The same double bit for bit; a NaN computed from non-finite coefficients
// matches any NaN, since its sign and payload depend on the operand order
// of a commutative operation, which is free.
bool same_value(double a, double b)
{
    return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

// Compares position arrays; returns the first difference.
bool same_positions(const Seeds &got, const Seeds &want, Mismatch &m)
{
    for (size_t s = 0; s < got.ys.size(); ++s) {
        if (!same_value(got.ys[s], want.ys[s])) { m = {"y", s}; return false; }
        if (!same_value(got.xs[s], want.xs[s])) { m = {"x", s}; return false; }
    }
    return true;
}

std::string seed_text(const Seeds &in, const Seeds &got, const Seeds &want, size_t s)
{
    std::ostringstream os;
    os.precision(17);
    os << "seed " << s << " (" << in.ys[s] << ", " << in.xs[s] << "): library ("
       << got.ys[s] << ", " << got.xs[s] << "), reference (" << want.ys[s] << ", "
       << want.xs[s] << ")";
    return os.str();
}

// Runs all three exports and their transcriptions on the same input and
// reports every difference in positions or raster; returns whether all match.
bool all_three_match(const Field &f, const Call &c, const Seeds &seeds,
                     const std::vector<uint8_t> &raster_in, const std::string &context)
{
    const uint64_t n_rows = f.n_rows, n_cols = f.n_cols;
    const double *p[8];
    for (int i = 0; i < 8; ++i) p[i] = f.ptr(i);
    Mismatch m;
    bool ok = true;

    Seeds lib = seeds, ref = seeds;
    explicit_euler(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], lib.ys.data(),
                   lib.xs.data(), lib.ys.size(), c.step, n_rows, n_cols, c.backward,
                   c.max_steps);
    reference::explicit_euler(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
                              ref.ys.data(), ref.xs.data(), ref.ys.size(), c.step, n_rows,
                              n_cols, c.backward, c.max_steps);
    if (!same_positions(lib, ref, m)) {
        ADD_FAILURE() << "explicit_euler, " << context << ", "
                      << seed_text(seeds, lib, ref, m.index);
        ok = false;
    }

    lib = seeds, ref = seeds;
    flowtrace(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], lib.ys.data(), lib.xs.data(),
              lib.ys.size(), c.step, n_rows, n_cols, c.backward, c.tol, c.max_steps);
    reference::flowtrace(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], ref.ys.data(),
                         ref.xs.data(), ref.ys.size(), c.step, n_rows, n_cols, c.backward,
                         c.tol, c.max_steps);
    if (!same_positions(lib, ref, m)) {
        ADD_FAILURE() << "flowtrace, " << context << ", "
                      << seed_text(seeds, lib, ref, m.index);
        ok = false;
    }

    lib = seeds, ref = seeds;
    std::vector<uint8_t> lib_raster = raster_in, ref_raster = raster_in;
    flowtrace_rasterize(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], lib.ys.data(),
                        lib.xs.data(), lib.ys.size(), c.step, n_rows, n_cols, c.backward,
                        c.tol, lib_raster.data(), c.max_steps);
    reference::flowtrace_rasterize(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
                                   ref.ys.data(), ref.xs.data(), ref.ys.size(), c.step,
                                   n_rows, n_cols, c.backward, c.tol, ref_raster.data(),
                                   c.max_steps);
    if (!same_positions(lib, ref, m)) {
        ADD_FAILURE() << "flowtrace_rasterize, " << context << ", "
                      << seed_text(seeds, lib, ref, m.index);
        ok = false;
    }
    const auto diff = std::mismatch(lib_raster.begin(), lib_raster.end(), ref_raster.begin());
    if (diff.first != lib_raster.end()) {
        const size_t i = size_t(diff.first - lib_raster.begin());
        ADD_FAILURE() << "flowtrace_rasterize raster, " << context << ": node ("
                      << i / n_cols << ", " << i % n_cols << ") is "
                      << int(lib_raster[i]) << ", reference " << int(ref_raster[i]);
        ok = false;
    }
    return ok;
}

std::vector<uint8_t> random_raster(Rng &rng, const Field &f)
{
    std::vector<uint8_t> raster(f.n_rows * f.n_cols);
    for (uint8_t &b : raster) b = rng.chance(0.1) ? uint8_t(rng.below(256)) : 0;
    return raster;
}

// A random grid and field of a random kind, random scalars, and their
// description.
struct RandomCase {
    Field f;
    Call c;
    std::string context;
};

RandomCase random_case(Rng &rng, int round)
{
    const auto [n_rows, n_cols] = random_grid(rng);
    const FieldKind kind = rng.pick({FieldKind::moderate, FieldKind::moderate, FieldKind::zero,
                                     FieldKind::constant, FieldKind::large,
                                     FieldKind::quantized, FieldKind::non_finite});
    RandomCase rc{random_field(rng, n_rows, n_cols, kind), random_call(rng), ""};
    rc.context = "round " + std::to_string(round) + ": " + describe(rc.f, rc.c) +
                 ", field kind " + std::to_string(int(kind));
    return rc;
}

TEST(TracerDifferential, AllThreeExportsMatchTheReferenceBitForBit)
{
    Rng rng(314159);
    int failures = 0;
    for (int round = 0; round < 3000 && failures < 5; ++round) {
        const RandomCase rc = random_case(rng, round);
        const Field &f = rc.f;
        const Call &c = rc.c;
        const std::string &context = rc.context;
        const uint64_t n_rows = f.n_rows, n_cols = f.n_cols;
        const double margin = rng.chance(0.5) ? 1 : 1.5;  // bounds of either tracer
        const Seeds seeds = random_seeds(rng, 1 + rng.below(10), double(n_rows) - margin,
                                         double(n_cols) - margin, false);
        if (!all_three_match(f, c, seeds, random_raster(rng, f), context)) ++failures;
    }
}

// Many seeds on long traces through a field too large for the caches: the
// tracers then hand out the seeds in windows sorted by position, and every
// seed must still end where the transcription puts it, across window
// boundaries, with untraced seeds mixed in.
TEST(TracerDifferential, ManyLongTracesOverALargeFieldMatchTheReference)
{
    Rng rng(271828);
    for (int round = 0; round < 4; ++round) {
        const uint64_t n_rows = 190 + rng.below(80), n_cols = 190 + rng.below(80);
        const Field f = random_field(rng, n_rows, n_cols,
                                     round == 3 ? FieldKind::non_finite : FieldKind::moderate);
        const Call c{rng.pick({0.3333, 0.5, 1.0}), int32_t(rng.below(2)), 1e-2,
                     64 + rng.below(40)};
        const std::string context = "round " + std::to_string(round) + ": " + describe(f, c);
        // Mostly inside, some of every other kind; more than one window.
        Seeds seeds = random_seeds(rng, 9000 + rng.below(500), double(n_rows) - 1.5,
                                   double(n_cols) - 1.5, true);
        for (size_t i = 0; i < seeds.ys.size(); i += 1 + rng.below(20)) {
            seeds.ys[i] = random_coordinate(rng, double(n_rows) - 1.5);
            seeds.xs[i] = random_coordinate(rng, double(n_cols) - 1.5);
        }
        if (!all_three_match(f, c, seeds, random_raster(rng, f), context)) break;
    }
}

// Many more segment walks than the random fields produce: a field that is
// w in A's cell and W everywhere else, with a tolerance that accepts any
// error, makes one Heun step from A predict the domain's centre (w) and
// accept A + (w + W)/2, close to a chosen B. The library and the reference
// must mark the same nodes and land on the same point.
TEST(TracerDifferential, SingleLongStepsMarkTheSameNodesAsTheReference)
{
    Rng rng(4242);
    int filled = 0;
    const int rounds = 20000;
    for (int round = 0; round < rounds; ++round) {
        const uint64_t n_rows = 2 + rng.below(rng.chance(0.2) ? 60 : 12);
        const uint64_t n_cols = 2 + rng.below(rng.chance(0.2) ? 60 : 12);
        const auto [a, b] = random_rasterizer_segment(rng, n_rows, n_cols);
        const Position centre{(double(n_rows) - 1.5) / 2, (double(n_cols) - 1.5) / 2};
        const Position w{centre.y - a.y, centre.x - a.x};
        const Position big{2 * (b.y - a.y) - w.y, 2 * (b.x - a.x) - w.x};
        Field f;
        f.n_rows = n_rows;
        f.n_cols = n_cols;
        for (auto &plane : f.planes) plane.assign(f.cells(), 0);
        f.planes[0].assign(f.cells(), big.x);  // u0
        f.planes[1].assign(f.cells(), big.y);  // v0
        const uint64_t k_a = uint64_t(a.y) * (n_cols - 1) + uint64_t(a.x);
        f.planes[0][k_a] = w.x;
        f.planes[1][k_a] = w.y;

        Seeds lib{{a.y}, {a.x}}, ref = lib;
        std::vector<uint8_t> lib_raster(n_rows * n_cols, 0), ref_raster = lib_raster;
        const Call c{1, 0, 1e300, 1};
        run_raster(f, lib, c, lib_raster.data());
        reference::flowtrace_rasterize(f.ptr(0), f.ptr(1), f.ptr(2), f.ptr(3), f.ptr(4),
                                       f.ptr(5), f.ptr(6), f.ptr(7), ref.ys.data(),
                                       ref.xs.data(), 1, c.step, n_rows, n_cols, c.backward,
                                       c.tol, ref_raster.data(), c.max_steps);
        ASSERT_EQ(bits(lib.ys[0]), bits(ref.ys[0]));
        ASSERT_EQ(bits(lib.xs[0]), bits(ref.xs[0]));
        ASSERT_EQ(lib_raster, ref_raster) << n_rows << " x " << n_cols << ", A = (" << a.y
                                          << ", " << a.x << "), B = (" << b.y << ", " << b.x
                                          << ")";
        if (std::count(lib_raster.begin(), lib_raster.end(), 1) > 1) ++filled;
    }
    // Most rounds must have made a walk, or this test would prove little.
    EXPECT_GT(filled, rounds / 2);
}

// ---------------------------------------------------------------------------
// Every vector path gives the bits of the plain exports
// ---------------------------------------------------------------------------

struct PathCase {
    int32_t path;
    const char *name;
};

const PathCase every_path[] = {{GK_PATH_SCALAR, "scalar"},
                               {GK_PATH_SSE2, "sse2"},
                               {GK_PATH_AVX2, "avx2"},
                               {GK_PATH_AVX512, "avx512"}};

// Runs one method through ft_trace on a forced vector path; false when this
// processor lacks the path (and then nothing may be written).
bool trace_on_path(int32_t path, const Field &f, int32_t method, const Call &c, Seeds &s,
                   uint8_t *raster)
{
    const ft_field field{f.ptr(0), f.ptr(1), f.ptr(2), f.ptr(3), f.ptr(4),
                         f.ptr(5), f.ptr(6), f.ptr(7), f.n_rows, f.n_cols};
    const ft_params params{method, c.backward, c.step, c.tol, c.max_steps};
    const gk_options options{sizeof(gk_options), 1, path};
    const gk_status status = ft_trace(&field, &params, s.ys.data(), s.xs.data(), s.ys.size(),
                                      raster, nullptr, nullptr, &options);
    EXPECT_TRUE(status == GK_OK || status == GK_ERR_UNSUPPORTED) << status;
    EXPECT_EQ(status == GK_OK, path_passes(path) != nullptr) << path;
    return status == GK_OK;
}

// Runs one method through every path this processor offers and compares
// with the plain export and with the transcription bit for bit (a NaN made
// from NaN coefficients of either sign matches any NaN, as same_value
// says); returns whether all match.
bool every_path_matches(const Field &f, int32_t method, const Call &c, const Seeds &seeds,
                        const std::vector<uint8_t> &raster_in, const std::string &context)
{
    const double *p[8];
    for (int i = 0; i < 8; ++i) p[i] = f.ptr(i);
    Seeds plain = seeds, ref = seeds;
    std::vector<uint8_t> plain_raster = raster_in, ref_raster = raster_in;
    switch (method) {
    case FT_EULER:
        explicit_euler(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], plain.ys.data(),
                       plain.xs.data(), plain.ys.size(), c.step, f.n_rows, f.n_cols,
                       c.backward, c.max_steps);
        reference::explicit_euler(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
                                  ref.ys.data(), ref.xs.data(), ref.ys.size(), c.step,
                                  f.n_rows, f.n_cols, c.backward, c.max_steps);
        break;
    case FT_HEUN:
        run_heun(f, plain, c);
        reference::flowtrace(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], ref.ys.data(),
                             ref.xs.data(), ref.ys.size(), c.step, f.n_rows, f.n_cols,
                             c.backward, c.tol, c.max_steps);
        break;
    default:
        run_raster(f, plain, c, plain_raster.data());
        reference::flowtrace_rasterize(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
                                       ref.ys.data(), ref.xs.data(), ref.ys.size(), c.step,
                                       f.n_rows, f.n_cols, c.backward, c.tol,
                                       ref_raster.data(), c.max_steps);
    }
    Mismatch m;
    if (!same_positions(plain, ref, m)) {
        ADD_FAILURE() << "plain export of method " << method << ", " << context << ", "
                      << seed_text(seeds, plain, ref, m.index);
        return false;
    }
    EXPECT_EQ(plain_raster, ref_raster) << context;
    bool ok = plain_raster == ref_raster;
    for (const PathCase &pc : every_path) {
        Seeds got = seeds;
        std::vector<uint8_t> raster = raster_in;
        if (!trace_on_path(pc.path, f, method, c, got, raster.data())) {
            EXPECT_TRUE(raster == raster_in && same_positions(got, seeds, m)) << pc.name;
            continue;
        }
        if (!same_positions(got, plain, m)) {
            ADD_FAILURE() << pc.name << " path, method " << method << ", " << context << ", "
                          << seed_text(seeds, got, plain, m.index);
            ok = false;
        }
        if (raster != plain_raster) {
            ADD_FAILURE() << pc.name << " path, method " << method << ", " << context
                          << ": the raster differs";
            ok = false;
        }
    }
    return ok;
}

TEST(TracerPaths, TheScalarAndSse2PathsExistOnEveryX86Processor)
{
    EXPECT_NE(path_passes(GK_PATH_SCALAR), nullptr);
    EXPECT_NE(path_passes(GK_PATH_AUTO), nullptr);
    EXPECT_EQ(path_passes(GK_PATH_AUTO), path_passes(automatic_path()));
#if defined(__x86_64__)
    EXPECT_NE(path_passes(GK_PATH_SSE2), nullptr);
    EXPECT_NE(automatic_path(), GK_PATH_SCALAR);
#else
    EXPECT_EQ(path_passes(GK_PATH_SSE2), nullptr);
#endif
    EXPECT_EQ(path_passes(-1), nullptr);
    EXPECT_EQ(path_passes(GK_PATH_AVX512 + 1), nullptr);
}

// Random fields of every kind, seeds of every kind (NaN, infinite, on the
// bounds, outside), all three methods, every path.
TEST(TracerPaths, EveryPathMatchesThePlainExportsOnRandomCalls)
{
    Rng rng(161803);
    int failures = 0;
    for (int round = 0; round < 1500 && failures < 5; ++round) {
        const RandomCase rc = random_case(rng, round);
        const Field &f = rc.f;
        const int32_t method = rng.pick({FT_EULER, FT_HEUN, FT_HEUN_RASTERIZE});
        const double margin = method == FT_EULER ? 1 : 1.5;
        // Up to three vectors of lanes and more than all lanes: partly
        // filled vectors, lanes that take no seed, lanes that take several.
        const Seeds seeds = random_seeds(rng, 1 + rng.below(80), double(f.n_rows) - margin,
                                         double(f.n_cols) - margin, false);
        if (!every_path_matches(f, method, rc.c, seeds, random_raster(rng, f), rc.context))
            ++failures;
    }
}

// Many short traces of mixed lengths (0, 1, 2, ... iterations: seeds
// outside, NaN, seeds that leave at once or after a few steps) over a field
// large enough for the sorted windows: lanes are reused many times, across
// window boundaries, and partly filled vectors run at the end.
TEST(TracerPaths, LaneReuseAcrossWindowsMatchesOnEveryPath)
{
    Rng rng(57721);
    for (int round = 0; round < 3; ++round) {
        const uint64_t n_rows = 190 + rng.below(40), n_cols = 190 + rng.below(40);
        const Field f = random_field(rng, n_rows, n_cols,
                                     round == 2 ? FieldKind::non_finite : FieldKind::moderate);
        const Call c{rng.pick({0.5, 2.0, 7.0}), int32_t(rng.below(2)), 5e-2, 64};
        for (int32_t method : {FT_EULER, FT_HEUN, FT_HEUN_RASTERIZE}) {
            const double margin = method == FT_EULER ? 1 : 1.5;
            const double y_max = double(n_rows) - margin, x_max = double(n_cols) - margin;
            Seeds seeds = random_seeds(rng, 4096 + 700 + rng.below(300), y_max, x_max, true);
            for (size_t i = 0; i < seeds.ys.size(); ++i) {
                if (rng.chance(0.3)) {  // near an edge: leaves within a few steps
                    seeds.ys[i] = rng.chance(0.5) ? rng.uniform(0, 3) : y_max - rng.uniform(0, 3);
                } else if (rng.chance(0.2)) {
                    seeds.ys[i] = random_coordinate(rng, y_max);
                    seeds.xs[i] = random_coordinate(rng, x_max);
                }
            }
            const std::string context = "round " + std::to_string(round) + ": " + describe(f, c);
            ASSERT_TRUE(every_path_matches(f, method, c, seeds, random_raster(rng, f), context));
        }
    }
}

}  // namespace
