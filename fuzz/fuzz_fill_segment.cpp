// Fuzz target: the segment walk fill_segment, on a guarded raster that
// starts with a pattern holding no 1.
//
// For any endpoints it must mark only inside the raster (the guard pages
// and AddressSanitizer catch the rest), write only 1s, and mark nothing
// for a non-finite endpoint. For segments of the kind the rasterizing
// tracer passes (A inside the Heun domain, B finite, nodes more than one
// apart) the marks must form the 4-connected monotone chain from the node
// of the clipped row-lower endpoint (excluded) to the node of the clipped
// other endpoint (included), and be exactly the nodes chosen by the
// t_row / t_col comparison of the walk.
#include "flowtrace_internal.h"
#include "fuzz_input.h"
#include "guarded_alloc.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace fuzz;
using flowtrace_internal::Position;

namespace {

struct Node {
    int64_t row, col;
};

int64_t node(double t) { return static_cast<int64_t>(std::floor(t + 0.5)); }

// The clipped endpoints P (row-lower) and Q of a segment, clamped into the
// clip box, computed from the walk's description.
struct Clipped {
    Position p, q;
};

Clipped clip(Position a, Position b, uint64_t n_rows, uint64_t n_cols)
{
    const double near_edge = -0.5;
    const double far_row = static_cast<double>(n_rows) - 0.50001;
    const double far_col = static_cast<double>(n_cols) - 0.50001;
    Position p = a, q = b;
    if (a.y > b.y) {
        p = b;
        q = a;
    }
    double dy = q.y - p.y, dx = q.x - p.x;
    std::vector<double> ts;
    if (p.y < near_edge && dy != 0) ts.push_back((near_edge - p.y) / dy);
    if (dx > 0 && p.x < near_edge) ts.push_back((near_edge - p.x) / dx);
    if (dx < 0 && p.x > far_col) ts.push_back((far_col - p.x) / dx);
    if (!ts.empty()) {
        const double t = *std::max_element(ts.begin(), ts.end());
        p.y = p.y + dy * t;
        p.x = p.x + t * dx;
    }
    dy = q.y - p.y;
    dx = q.x - p.x;
    ts.clear();
    if (q.y > far_row && dy != 0) ts.push_back((far_row - p.y) / dy);
    if (dx > 0 && q.x > far_col) ts.push_back((far_col - p.x) / dx);
    if (dx < 0 && q.x < near_edge) ts.push_back((near_edge - p.x) / dx);
    if (!ts.empty()) {
        const double t = *std::min_element(ts.begin(), ts.end());
        q.y = p.y + dy * t;
        q.x = p.x + t * dx;
    }
    const auto clamp = [](double t, double lo, double hi) { return t < lo ? lo : (t > hi ? hi : t); };
    p.y = clamp(p.y, near_edge, far_row);
    p.x = clamp(p.x, near_edge, far_col);
    q.y = clamp(q.y, near_edge, far_row);
    q.x = clamp(q.x, near_edge, far_col);
    return Clipped{p, q};
}

// The nodes the walk marks, in order: |row difference| + |column
// difference| steps from P's node to Q's, each on the axis whose grid line
// the segment crosses first (a tie steps the column), only the other axis
// once one is used up.
std::vector<Node> expected_walk(const Clipped &c)
{
    const double no_crossing = 1.7976931348623157e308;
    const Position p = c.p, q = c.q;
    const double dy = q.y - p.y, dx = q.x - p.x;
    const int64_t col_step = q.x > p.x ? 1 : -1;
    double t_row = no_crossing, dt_row = no_crossing;
    double t_col = no_crossing, dt_col = no_crossing;
    if (dy != 0) {
        dt_row = std::fabs(1 / dy);
        t_row = std::fabs(((std::floor(p.y + 0.5) + 0.5) - p.y) / dy);
    }
    if (dx != 0) {
        const double e = col_step > 0 ? 0.5 : -0.5;
        dt_col = std::fabs(1 / dx);
        t_col = std::fabs(((std::floor(p.x + 0.5) + e) - p.x) / dx);
    }
    Node at{node(p.y), node(p.x)};
    const Node end{node(q.y), node(q.x)};
    const int64_t row_step = end.row >= at.row ? 1 : -1;
    int64_t rows_left = std::abs(end.row - at.row), cols_left = std::abs(end.col - at.col);
    std::vector<Node> walk;
    while (rows_left + cols_left > 0) {
        const bool column = rows_left == 0 || (cols_left != 0 && t_col <= t_row);
        if (column) {
            t_col = t_col + dt_col;
            at.col += col_step;
            --cols_left;
        } else {
            t_row = t_row + dt_row;
            at.row += row_step;
            --rows_left;
        }
        walk.push_back(at);
    }
    return walk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const uint64_t n_rows = in.below(14), n_cols = in.below(14);
    const bool rasterizer_kind = in.below(4) != 0;
    Position a{coordinate(in, n_rows), coordinate(in, n_cols)};
    Position b;
    if (rasterizer_kind) {
        // A inside the Heun domain, B one accepted step away from it.
        if (in.below(2) == 0) {
            a.y = (static_cast<double>(n_rows) - 1.5) * in.unit();
            a.x = (static_cast<double>(n_cols) - 1.5) * in.unit();
        }
        switch (in.below(4)) {
        case 0:  // any coordinates
            b = Position{coordinate(in, n_rows), coordinate(in, n_cols)};
            break;
        case 1:  // whole and half node offsets: corners and edges
            b = Position{a.y + (static_cast<int>(in.below(41)) - 20) * 0.5,
                         a.x + (static_cast<int>(in.below(41)) - 20) * 0.5};
            break;
        default: {  // a random step of up to about twice the grid
            const double reach_y = 2.0 * static_cast<double>(n_rows) + 2;
            const double reach_x = 2.0 * static_cast<double>(n_cols) + 2;
            b = Position{a.y + reach_y * (2 * in.unit() - 1), a.x + reach_x * (2 * in.unit() - 1)};
            break;
        }
        }
    } else {
        b = Position{coordinate(in, n_rows), coordinate(in, n_cols)};
    }

    std::vector<uint8_t> before(n_rows * n_cols);
    for (uint8_t &v : before) {
        v = in.byte();
        if (v == 1) v = 0;
    }
    static GuardedBuffer buffer;
    uint8_t *raster = buffer.place_copy(before);
    flowtrace_internal::fill_segment(raster, n_rows, n_cols, a, b);
    buffer.protect(PROT_READ);
    const std::vector<uint8_t> after(raster, raster + before.size());

    size_t marks = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        FUZZ_CHECK(after[i] == before[i] || after[i] == 1,
                   "fill_segment writes only 1s and leaves other bytes alone");
        marks += after[i] == 1;
    }
    const bool finite = std::isfinite(a.y) && std::isfinite(a.x) && std::isfinite(b.y) &&
                        std::isfinite(b.x);
    if (!finite) FUZZ_CHECK(marks == 0, "a non-finite endpoint marks nothing");

    const double y_max = static_cast<double>(n_rows) - 1.5;
    const double x_max = static_cast<double>(n_cols) - 1.5;
    const bool a_in_domain = a.y >= 0 && a.y <= y_max && a.x >= 0 && a.x <= x_max;
    if (!finite || !a_in_domain) return 0;
    const double distance = std::fabs(std::floor(a.y + 0.5) - std::floor(b.y + 0.5)) +
                            std::fabs(std::floor(a.x + 0.5) - std::floor(b.x + 0.5));
    if (!(distance > 1)) return 0;

    // A segment the rasterizer passes: check the chain.
    const Clipped c = clip(a, b, n_rows, n_cols);
    const Node start{node(c.p.y), node(c.p.x)}, end{node(c.q.y), node(c.q.x)};
    FUZZ_CHECK(start.row >= 0 && start.row < static_cast<int64_t>(n_rows) && start.col >= 0 &&
                   start.col < static_cast<int64_t>(n_cols) && end.row >= 0 &&
                   end.row < static_cast<int64_t>(n_rows) && end.col >= 0 &&
                   end.col < static_cast<int64_t>(n_cols),
               "the clipped endpoints lie in the raster");
    const auto marked = [&](Node n) {
        return n.row >= 0 && n.col >= 0 && n.row < static_cast<int64_t>(n_rows) &&
               n.col < static_cast<int64_t>(n_cols) &&
               after[static_cast<size_t>(n.row) * n_cols + static_cast<size_t>(n.col)] == 1;
    };
    const size_t length = static_cast<size_t>(std::abs(end.row - start.row) + std::abs(end.col - start.col));
    FUZZ_CHECK(marks == length, "the chain has one node per row and column step");
    const int64_t sr = end.row > start.row ? 1 : -1, sc = end.col > start.col ? 1 : -1;
    Node at = start;
    for (size_t i = 0; i < length; ++i) {
        const Node by_row{at.row + sr, at.col}, by_col{at.row, at.col + sc};
        const bool row_ok = at.row != end.row && marked(by_row);
        const bool col_ok = at.col != end.col && marked(by_col);
        FUZZ_CHECK(row_ok != col_ok, "the chain continues from each node to exactly one neighbour");
        at = row_ok ? by_row : by_col;
    }
    FUZZ_CHECK(at.row == end.row && at.col == end.col, "the chain ends on the end node");

    const std::vector<Node> walk = expected_walk(c);
    FUZZ_CHECK(walk.size() == length, "the walk takes one step per node");
    for (const Node &n : walk)
        FUZZ_CHECK(marked(n), "the walk marks the nodes its crossings choose");
    return 0;
}
