// Curvilinear (y, x) grids of a node-field call: the 2-D nodes of a field
// model read and checked (finite, every cell strictly convex and turning
// the same way, no corner nearly flat), and the coarse lookup of cells by
// buckets that a call builds once for its first locates.

#include "advect_call.h"

#include <cmath>
#include <cstdint>
#include <new>

namespace flowtrace_internal {
namespace {

inline bool finite(double t) { return t - t == 0; }

constexpr uint64_t offset_limit = uint64_t{1} << 53;

// The farthest element of a ny x nx array with these strides, within
// 2^53 elements.
bool strides_fit(const int64_t (&s)[2], uint64_t ny, uint64_t nx)
{
    uint64_t reach = 0;
    const uint64_t last[2] = {ny - 1, nx - 1};
    for (int d = 0; d < 2; ++d) {
        const uint64_t step = s[d] < 0 ? uint64_t{0} - static_cast<uint64_t>(s[d]) : static_cast<uint64_t>(s[d]);
        uint64_t span;
        if (step >= offset_limit || __builtin_mul_overflow(step, last[d], &span)) return false;
        reach += span;
        if (reach >= offset_limit) return false;
    }
    return true;
}

double node_y(const CurvilinearGrid &g, uint64_t i, uint64_t j)
{
    return g.y[static_cast<int64_t>(i) * g.ys[0] + static_cast<int64_t>(j) * g.ys[1]];
}
double node_x(const CurvilinearGrid &g, uint64_t i, uint64_t j)
{
    return g.x[static_cast<int64_t>(i) * g.xs[0] + static_cast<int64_t>(j) * g.xs[1]];
}

// x of corner node (i, j) of a cell: column nx, past a periodic grid's
// last, is column 0 one period on.
double corner_x(const CurvilinearGrid &g, uint64_t i, uint64_t j)
{
    return j == g.nx ? node_x(g, i, 0) + g.period : node_x(g, i, j);
}

// The turn at b of the path a -> b -> c (positive: to the left), and
// whether it is strict by the documented margin: turn > 2^-30 * |ab| * |bc|
// in the 1-norm, so that no corner of a cell is nearly flat.
bool turns(double sign, double ay, double ax, double by, double bx, double cy, double cx)
{
    const double e1y = by - ay, e1x = bx - ax, e2y = cy - by, e2x = cx - bx;
    const double turn = (e1x * e2y - e1y * e2x) * sign;
    const double n1 = std::fabs(e1x) + std::fabs(e1y), n2 = std::fabs(e2x) + std::fabs(e2y);
    return turn > 0x1p-30 * (n1 * n2);
}

// Every cell strictly convex, all turning the way of cell (0, 0); on a
// periodic grid, every cell narrower in x than a quarter period.
bool cells_convex(CurvilinearGrid &g)
{
    const double y0 = node_y(g, 0, 0), x0 = node_x(g, 0, 0);
    const double first = (corner_x(g, 0, 1) - x0) * (node_y(g, 1, 0) - y0) -
                         (node_y(g, 0, 1) - y0) * (node_x(g, 1, 0) - x0);
    if (!(first != 0)) return false;
    g.turn = first > 0 ? 1.0 : -1.0;
    for (uint64_t i = 0; i + 1 < g.ny; ++i)
        for (uint64_t j = 0; j < static_cast<uint64_t>(g.cols); ++j) {
            // The cell's corners in turn: (i, j), (i, j+1), (i+1, j+1), (i+1, j).
            const uint64_t next = j + 1 == g.nx ? 0 : j + 1;
            const double cy[4] = {node_y(g, i, j), node_y(g, i, next), node_y(g, i + 1, next),
                                  node_y(g, i + 1, j)};
            const double cx[4] = {node_x(g, i, j), corner_x(g, i, j + 1), corner_x(g, i + 1, j + 1),
                                  node_x(g, i + 1, j)};
            if (g.periodic) {
                double lo = cx[0], hi = cx[0];
                for (double x : cx) {
                    lo = x < lo ? x : lo;
                    hi = x > hi ? x : hi;
                }
                if (!(hi - lo < 0.25 * g.period)) return false;
            }
            for (int k = 0; k < 4; ++k)
                if (!turns(g.turn, cy[k], cx[k], cy[(k + 1) % 4], cx[(k + 1) % 4], cy[(k + 2) % 4],
                           cx[(k + 2) % 4]))
                    return false;
        }
    return true;
}

// Bucket of coordinate p along one side: floor((p - low) * scale) held to
// [0, n-1] (the same function for cells and points, so a point inside a
// cell's box lands in the cell's range of buckets).
int64_t bucket_of(double p, double low, double scale, int64_t n)
{
    const double g = (p - low) * scale;
    if (!(g >= 0)) return 0;
    if (!(g < static_cast<double>(n))) return n - 1;
    return static_cast<int64_t>(g);
}

}  // namespace

bool read_curvilinear(const ft_field_model &m, NodeField &f, const ft_node_field &in)
{
    const bool given = m.node_y != nullptr || m.node_x != nullptr;
    if (!given) {
        for (int d = 0; d < 2; ++d)
            if (m.node_y_strides[d] != 0 || m.node_x_strides[d] != 0) return false;
        return m.velocity_frame == FT_FRAME_AXES;
    }
    if (m.node_y == nullptr || m.node_x == nullptr) return false;
    if (m.velocity_frame != FT_FRAME_AXES && m.velocity_frame != FT_FRAME_GRID) return false;
    const int n = f.ndim;
    // The y and x axes are index axes, y not periodic (x may wrap on the
    // nodes, by the model's period).
    for (int d = n - 2; d < n; ++d) {
        const ft_axis &a = in.axes[d];
        if (a.coords != nullptr || a.origin != 0 || a.spacing != 1 || f.axes[d].periodic)
            return false;
    }
    const bool wraps = (m.periodic >> (n - 1)) & 1;
    const double period = m.period[n - 1];
    if (wraps && !(finite(period) && period > 0 && finite(1.0 / period))) return false;
    // Free-slip zeroes the component across a grid line: the components
    // must lie along the grid lines.
    if (m.boundary == FT_BOUNDARY_FREE_SLIP && m.velocity_frame != FT_FRAME_GRID) return false;
    CurvilinearGrid &g = f.curvi;
    g = CurvilinearGrid{};
    g.y = m.node_y;
    g.x = m.node_x;
    g.ny = in.axes[n - 2].n;
    g.nx = in.axes[n - 1].n;
    g.periodic = wraps;
    g.period = wraps ? period : 0;
    g.inverse_period = wraps ? 1.0 / period : 0;
    g.cols = static_cast<int64_t>(wraps ? g.nx : g.nx - 1);
    for (int d = 0; d < 2; ++d) {
        g.ys[d] = m.node_y_strides[d];
        g.xs[d] = m.node_x_strides[d];
    }
    if (!strides_fit(g.ys, g.ny, g.nx) || !strides_fit(g.xs, g.ny, g.nx)) return false;
    g.low[0] = g.high[0] = node_y(g, 0, 0);
    g.low[1] = g.high[1] = node_x(g, 0, 0);
    for (uint64_t i = 0; i < g.ny; ++i)
        for (uint64_t j = 0; j < g.nx; ++j) {
            const double y = node_y(g, i, j), x = node_x(g, i, j);
            if (!finite(y) || !finite(x)) return false;
            if (m.mesh == FT_MESH_SPHERICAL && !(y >= -90 && y <= 90)) return false;
            g.low[0] = y < g.low[0] ? y : g.low[0];
            g.high[0] = y > g.high[0] ? y : g.high[0];
            g.low[1] = x < g.low[1] ? x : g.low[1];
            g.high[1] = x > g.high[1] ? x : g.high[1];
        }
    if (!cells_convex(g)) return false;
    g.grid_frame = m.velocity_frame == FT_FRAME_GRID;
    if (wraps) {
        // Positions along x lie in [x0, x0 + period), x0 the least node x.
        FieldAxis &a = f.axes[n - 1];
        a.periodic = true;
        a.first = g.low[1];
        a.period = period;
        a.inverse_period = 1.0 / period;
        a.end = a.first + period;
        if (!finite(a.end) || !(a.end > a.first)) return false;
    }
    // Where the lanes locate: y and x are searched on the 2-D nodes.
    for (int d = n - 2; d < n; ++d) {
        f.axes[d].low = -__builtin_inf();
        f.axes[d].high = __builtin_inf();
    }
    if (wraps) {
        f.axes[n - 1].low = f.axes[n - 1].first;
        f.axes[n - 1].high = f.axes[n - 1].end;
    }
    f.curvilinear = true;
    return true;
}

std::unique_ptr<CellLookupStore> build_cell_lookup(NodeField &f)
{
    if (!f.curvilinear) return nullptr;
    std::unique_ptr<CellLookupStore> held(new (std::nothrow) CellLookupStore);
    if (held == nullptr) return nullptr;
    CellLookupStore &own = *held;
    CurvilinearGrid &g = f.curvi;
    CellLookup &k = own.lookup;
    k.y_low = g.low[0];
    k.y_high = g.high[0];
    k.x_low = g.low[1];
    // Periodic: the buckets cut one period from the least node x, where
    // positions lie.
    k.x_high = g.periodic ? g.low[1] + g.period : g.high[1];
    // About two cells to a bucket, at most 2^22 buckets.
    const uint64_t rows = g.ny - 1, cols = static_cast<uint64_t>(g.cols);
    k.nby = static_cast<int64_t>(rows / 2 > 2048 ? 2048 : (rows < 2 ? 1 : rows / 2));
    k.nbx = static_cast<int64_t>(cols / 2 > 2048 ? 2048 : (cols < 2 ? 1 : cols / 2));
    k.y_scale = static_cast<double>(k.nby) / (k.y_high - k.y_low);
    k.x_scale = static_cast<double>(k.nbx) / (k.x_high - k.x_low);
    if (!finite(k.y_scale) || !finite(k.x_scale)) return nullptr;  // searched without buckets
    const uint64_t buckets = static_cast<uint64_t>(k.nby * k.nbx);
    // A cell's range of buckets, from its nodes' box; periodic: its x
    // range wrapped into the period's, one bucket more each way (for the
    // rounding of the wrap), x bucket indices then taken modulo nbx.
    auto range = [&](uint64_t i, uint64_t j, int64_t (&b)[4]) {
        double ylo = node_y(g, i, j), yhi = ylo, xlo = node_x(g, i, j), xhi = xlo;
        for (int c = 1; c < 4; ++c) {
            const uint64_t cj = j + (c & 1);
            const double y = node_y(g, i + (c >> 1), cj == g.nx ? 0 : cj);
            const double x = corner_x(g, i + (c >> 1), cj);
            ylo = y < ylo ? y : ylo;
            yhi = y > yhi ? y : yhi;
            xlo = x < xlo ? x : xlo;
            xhi = x > xhi ? x : xhi;
        }
        b[0] = bucket_of(ylo, k.y_low, k.y_scale, k.nby);
        b[1] = bucket_of(yhi, k.y_low, k.y_scale, k.nby);
        if (!g.periodic) {
            b[2] = bucket_of(xlo, k.x_low, k.x_scale, k.nbx);
            b[3] = bucket_of(xhi, k.x_low, k.x_scale, k.nbx);
            return;
        }
        const double w = xlo - std::floor((xlo - k.x_low) * g.inverse_period) * g.period;
        b[2] = static_cast<int64_t>(std::floor((w - k.x_low) * k.x_scale)) - 1;
        b[3] = static_cast<int64_t>(std::floor((w + (xhi - xlo) - k.x_low) * k.x_scale)) + 1;
        if (b[3] - b[2] >= k.nbx) {
            b[2] = 0;
            b[3] = k.nbx - 1;
        }
    };
    const auto column = [&](int64_t x) { return ((x % k.nbx) + k.nbx) % k.nbx; };
    try {
        own.start.assign(buckets + 1, 0);
        uint64_t entries = 0;
        const uint64_t most = 16 * rows * cols + buckets;  // more: long cells, no buckets
        for (uint64_t i = 0; i < rows; ++i)
            for (uint64_t j = 0; j < cols; ++j) {
                int64_t b[4];
                range(i, j, b);
                entries += static_cast<uint64_t>((b[1] - b[0] + 1) * (b[3] - b[2] + 1));
                if (entries > most) return nullptr;
                for (int64_t y = b[0]; y <= b[1]; ++y)
                    for (int64_t x = b[2]; x <= b[3]; ++x)
                        ++own.start[static_cast<uint64_t>(y * k.nbx + column(x)) + 1];
            }
        for (uint64_t b = 0; b < buckets; ++b) own.start[b + 1] += own.start[b];
        own.cells.assign(entries, 0);
        std::vector<uint64_t> fill(own.start.begin(), own.start.end() - 1);
        for (uint64_t i = 0; i < rows; ++i)
            for (uint64_t j = 0; j < cols; ++j) {
                int64_t b[4];
                range(i, j, b);
                for (int64_t y = b[0]; y <= b[1]; ++y)
                    for (int64_t x = b[2]; x <= b[3]; ++x)
                        own.cells[fill[static_cast<uint64_t>(y * k.nbx + column(x))]++] = i * cols + j;
            }
    } catch (const std::bad_alloc &) {
        return nullptr;  // short of memory: cells are searched without buckets, same result
    }
    k.start = own.start.data();
    k.cells = own.cells.data();
    g.lookup = &k;
    return held;
}

}  // namespace flowtrace_internal
