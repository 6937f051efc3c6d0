// Locating points on a curvilinear (y, x) grid, in the arithmetic of
// flowtrace_model.h ("Curvilinear grids"): a cell holds a point by four
// edge tests (each edge's test one number, shared by the two cells beside
// it, so the cells share the plane out exactly and where the search
// starts never matters), and the point's fractions in its cell invert the
// cell's bilinear map by a fixed Newton iteration. The lanes keep the cell
// they located last in cell[N-2] (row) and cell[N-1] (column), -1 in the
// row for a point in no cell, and the fractions in frac[N-2] (eta, along
// y's index) and frac[N-1] (xi): the index-space cell and fractions the
// interpolation reads, as for axes. Part of the node passes
// (node_passes.h), included after axis_locate.h; a field with axes only
// never comes here.

// Node (i, j)'s coordinates.
inline double grid_y(const CurvilinearGrid &g, int64_t i, int64_t j) { return g.y[i * g.ys[0] + j * g.ys[1]]; }
inline double grid_x(const CurvilinearGrid &g, int64_t i, int64_t j) { return g.x[i * g.xs[0] + j * g.xs[1]]; }

// The node column of a cell's corner column j: column nx of a periodic
// grid is column 0.
inline int64_t node_column(const CurvilinearGrid &g, int64_t j) { return j == static_cast<int64_t>(g.nx) ? 0 : j; }

// A point's x as a cell whose corner 0 has x = x0 sees it: on a periodic
// grid, shifted by whole periods to within half a period of x0.
template <class T>
inline T seen_x(const CurvilinearGrid &g, T x0, T px);

template <>
inline double seen_x(const CurvilinearGrid &g, double x0, double px)
{
    if (!g.periodic) return px;
    return px + __builtin_floor((x0 - px) * g.inverse_period + 0.5) * g.period;
}

template <>
inline Real seen_x(const CurvilinearGrid &g, Real x0, Real px)
{
    if (!g.periodic) return px;
    const Real t = (x0 - px) * g.inverse_period + 0.5;
    // Mostly the point lies in the node's period already: floor(t) = 0 on
    // every lane, and px + 0 * period is px + 0, without the floors.
    if (!any(~((t >= Real{}) & (t < Real{} + 1.0)))) return px + Real{};
    return px + floor_each(t) * g.period;
}

// The corners of a cell, k = 0 .. 3 at node (i + (k >> 1), j + (k & 1)),
// over T = double or Real (one cell per lane), the nodes' own coordinates:
// on a periodic grid the last cell of a row (the seam) has corners 1 and 3
// at column 0, which it sees one period on (`ahead`).
template <class T>
struct Quad {
    T y[4], x[4];
};

inline void corners_of(const CurvilinearGrid &g, int64_t i, int64_t j, Quad<double> &q)
{
    for (int k = 0; k < 4; ++k) {
        q.y[k] = grid_y(g, i + (k >> 1), node_column(g, j + (k & 1)));
        q.x[k] = grid_x(g, i + (k >> 1), node_column(g, j + (k & 1)));
    }
}

// (b - a) x (p - a): positive when p lies to the left of a -> b.
template <class T>
inline T side(T ay, T ax, T by, T bx, T py, T px)
{
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

// The four edge tests of a cell, each times the grid's turn: the bottom
// edge (corner 0 -> 1), the top (2 -> 3), the left (0 -> 2), the right
// (1 -> 3). Inside: bottom >= 0, left <= 0, top < 0 (<= 0 on the last
// row), right > 0 (>= 0 on the last column).
template <class T>
struct EdgeTests {
    T bottom, top, left, right;
};

// x of corner 1 or 3 as the cell sees it: a period on at the seam.
inline double ahead(const CurvilinearGrid &g, bool seam, double x) { return seam ? x + g.period : x; }
inline Real ahead(const CurvilinearGrid &g, Mask seam, Real x) { return g.periodic ? (seam ? x + g.period : x) : x; }

// Each edge is tested from its first node as the nodes give it (the
// bottom and top from corners 0 and 2, the sides from 0 and 1), its second
// node as the cell sees it, and the point's x as that first node sees it:
// the two cells beside an edge, the seam's too, compute the same number.
template <class T, class S>
inline EdgeTests<T> edge_tests(const CurvilinearGrid &g, T y0, T y1, T y2, T y3, T x0, T x1, T x2, T x3,
                               S seam, T py, T px)
{
    const double turn = g.turn;
    return EdgeTests<T>{side(y0, x0, y1, ahead(g, seam, x1), py, seen_x(g, x0, px)) * turn,
                        side(y2, x2, y3, ahead(g, seam, x3), py, seen_x(g, x2, px)) * turn,
                        side(y0, x0, y2, x2, py, seen_x(g, x0, px)) * turn,
                        side(y1, x1, y3, x3, py, seen_x(g, x1, px)) * turn};
}

// Where a point lies from cell (i, j): -1, 0 or +1 rows and columns away
// (0, 0: inside).
struct Offset {
    int rows, cols;
};

inline Offset offset_from(const CurvilinearGrid &g, int64_t i, int64_t j, double py, double px)
{
    Quad<double> q;
    corners_of(g, i, j, q);
    const bool seam = g.periodic && j + 1 == static_cast<int64_t>(g.nx);
    const EdgeTests<double> e =
        edge_tests(g, q.y[0], q.y[1], q.y[2], q.y[3], q.x[0], q.x[1], q.x[2], q.x[3], seam, py, px);
    const bool last_row = i + 2 == static_cast<int64_t>(g.ny);
    const bool last_col = !g.periodic && j + 2 == static_cast<int64_t>(g.nx);
    Offset o{0, 0};
    if (!(e.bottom >= 0)) o.rows = -1;
    else if (!(e.top < 0 || (last_row && e.top <= 0))) o.rows = 1;
    if (!(e.left <= 0)) o.cols = -1;
    else if (!(e.right > 0 || (last_col && e.right >= 0))) o.cols = 1;
    return o;
}

// The cell (row, column) that holds (py, px), or row -1 when none does:
// a walk of up to 16 cells from (i, j) when `hinted`, then the cells the
// lookup's bucket lists (or, without a lookup, every cell) in order. The
// cells share the plane out, so the answer is the same from every start.
inline void search_cell(const CurvilinearGrid &g, double py, double px, bool hinted, int64_t &i,
                        int64_t &j)
{
    const int64_t rows = static_cast<int64_t>(g.ny) - 1, cols = g.cols;
    const CellLookup *k = g.lookup;
    if (!(py - py == 0 && px - px == 0) ||
        (k != nullptr && !(py >= k->y_low && py <= k->y_high && px >= k->x_low && px <= k->x_high))) {
        i = -1;
        return;
    }
    if (!(i >= 0 && i < rows && j >= 0 && j < cols)) i = j = 0;
    for (int step = 0; hinted && step < 16; ++step) {
        const Offset o = offset_from(g, i, j, py, px);
        if (o.rows == 0 && o.cols == 0) return;
        i += o.rows;
        j += o.cols;
        if (g.periodic) j = j < 0 ? cols - 1 : (j == cols ? 0 : j);  // round the seam
        if (i < 0 || i >= rows || j < 0 || j >= cols) break;
    }
    uint64_t first = 0, last = static_cast<uint64_t>(rows * cols);
    const uint64_t *list = nullptr;
    if (k != nullptr) {
        const auto bucket = [](double p, double low, double scale, int64_t n) {
            const double b = (p - low) * scale;
            return !(b >= 0) ? 0 : !(b < static_cast<double>(n)) ? n - 1 : static_cast<int64_t>(b);
        };
        const int64_t b = bucket(py, k->y_low, k->y_scale, k->nby) * k->nbx +
                          bucket(px, k->x_low, k->x_scale, k->nbx);
        first = k->start[b];
        last = k->start[b + 1];
        list = k->cells;
    }
    for (uint64_t m = first; m < last; ++m) {
        const uint64_t c = list != nullptr ? list[m] : m;
        const int64_t ci = static_cast<int64_t>(c) / cols, cj = static_cast<int64_t>(c) % cols;
        const Offset o = offset_from(g, ci, cj, py, px);
        if (o.rows == 0 && o.cols == 0) {
            i = ci;
            j = cj;
            return;
        }
    }
    i = -1;
}

// t held to [0, 1].
template <class T>
inline T unit(T t)
{
    const T zero = T{} + 0.0, one = T{} + 1.0;
    t = t < zero ? zero : t;
    return t > one ? one : t;
}

// The fractions (eta, xi) of p in its cell invert the bilinear map
//   P(xi, eta) = ((a + b*xi) + c*eta) + d*(xi*eta),
//   a = q0, b = q1 - q0, c = q2 - q0, d = (q3 - q2) - (q1 - q0):
// from the start its affine part gives (d left out: exact for a
// parallelogram), 3 Newton steps, each held to the cell.
template <class T>
struct Bilinear {
    T ay, by, cy, dy, ax, bx, cx, dx;
};

template <class T>
inline Bilinear<T> bilinear_of(T y0, T y1, T y2, T y3, T x0, T x1, T x2, T x3)
{
    const T by = y1 - y0, bx = x1 - x0;
    return Bilinear<T>{y0, by, y2 - y0, (y3 - y2) - by, x0, bx, x2 - x0, (x3 - x2) - bx};
}

template <class T>
inline void affine_start(const Bilinear<T> &m, T py, T px, T &eta, T &xi)
{
    const T qy = py - m.ay, qx = px - m.ax;
    const T inverse = (T{} + 1.0) / (m.bx * m.cy - m.cx * m.by);
    xi = unit((qx * m.cy - m.cx * qy) * inverse);
    eta = unit((m.bx * qy - qx * m.by) * inverse);
}

template <class T>
inline void newton_step(const Bilinear<T> &m, T py, T px, T &eta, T &xi)
{
    const T ry = (((m.ay + m.by * xi) + m.cy * eta) + m.dy * (xi * eta)) - py;
    const T rx = (((m.ax + m.bx * xi) + m.cx * eta) + m.dx * (xi * eta)) - px;
    // The Jacobian: d/dxi (b + d*eta), d/deta (c + d*xi).
    const T jyx = m.by + m.dy * eta, jye = m.cy + m.dy * xi;
    const T jxx = m.bx + m.dx * eta, jxe = m.cx + m.dx * xi;
    const T inverse = (T{} + 1.0) / (jxx * jye - jxe * jyx);
    const T step_xi = (jye * rx - jxe * ry) * inverse;
    const T step_eta = (jxx * ry - jyx * rx) * inverse;
    xi = unit(xi - step_xi);
    eta = unit(eta - step_eta);
}

constexpr int newton_steps = 3;

// Where a lane keeps the corners of the cell it holds, from one locate to
// the next (moved with the lane): the arrays that axes' locates use
// (edges and widths of the y and x axes, unused on a curvilinear grid),
// `row` (which only spherical axes use) and corner3_x: y of corners 0..3,
// then x of corners 0..2, then x of corner 3.
inline double *corner_slot(Lanes &l, int y, int c)
{
    double *const slots[7] = {l.edge[y][0], l.edge[y][1], l.edge[y + 1][0], l.edge[y + 1][1],
                              l.inverse_width[y], l.inverse_width[y + 1], l.row};
    return slots[c];
}

// Lanes start in no cell (their corner slots hold none).
inline void start_curvilinear_lanes(Lanes &l, int y)
{
    for (int i = 0; i < L; ++i) l.cell[y][i] = -1;
}

// Corner c's slot of lanes i .. i+width-1 (c = 7: x of corner 3).
inline Real slot(Lanes &l, int y, int c, int i) { return load((c == 7 ? l.corner3_x : corner_slot(l, y, c)) + i); }

// Whether lanes i .. i+width-1 hold their points (py, px) in the cells
// they hold: the edge tests of offset_from, on vectors.
__attribute__((noinline)) Mask lanes_hold(Lanes &l, const CurvilinearGrid &g, int y, int i, Real py, Real px)
{
    const Real x3 = slot(l, y, 7, i);
    const Real y0 = slot(l, y, 0, i), y1 = slot(l, y, 1, i), y2 = slot(l, y, 2, i), y3 = slot(l, y, 3, i);
    const Real x0 = slot(l, y, 4, i), x1 = slot(l, y, 5, i), x2 = slot(l, y, 6, i);
    const Real row = load(l.cell[y] + i), col = load(l.cell[y + 1] + i);
    const Real zero{};
    const Mask seam = (col == static_cast<double>(g.nx - 1)) & (g.periodic ? ~Mask{} : Mask{});
    const EdgeTests<Real> e = edge_tests(g, y0, y1, y2, y3, x0, x1, x2, x3, seam, py, px);
    const Real bottom = e.bottom, top = e.top, left = e.left, right = e.right;
    const Mask last_row = row == static_cast<double>(g.ny - 2);
    const Mask last_col = (col == static_cast<double>(g.nx - 2)) & (g.periodic ? Mask{} : ~Mask{});
    return (row >= zero) & (bottom >= zero) & (left <= zero) & ((top < zero) | (last_row & (top <= zero))) &
           ((right > zero) | (last_col & (right >= zero)));
}

// Lane i's cell for (py, px), searched from the one it holds, and its
// corners kept.
__attribute__((noinline)) void search_lane(Lanes &l, const CurvilinearGrid &g, int y, int i, double py, double px)
{
    const double row = l.cell[y][i];
    const bool hinted = row >= 0 || g.lookup == nullptr;
    int64_t ci = hinted ? static_cast<int64_t>(row) : 0;
    int64_t cj = hinted ? static_cast<int64_t>(l.cell[y + 1][i]) : 0;
    search_cell(g, py, px, hinted, ci, cj);
    l.cell[y][i] = static_cast<double>(ci);
    l.cell[y + 1][i] = ci < 0 ? 0.0 : static_cast<double>(cj);
    if (ci < 0) return;  // in no cell: the slots are not read
    Quad<double> q;
    corners_of(g, ci, cj, q);
    for (int k = 0; k < 4; ++k) corner_slot(l, y, k)[i] = q.y[k];
    for (int k = 0; k < 3; ++k) corner_slot(l, y, 4 + k)[i] = q.x[k];
    l.corner3_x[i] = q.x[3];
}

// The fractions of the asked lanes' points in their cells, on vectors,
// from the corners they keep: every vector's start, then each Newton step
// over every vector in turn (the vectors' steps overlap in the processor).
// eta and xi are carried in frac (unasked lanes' too: no pass reads their
// fractions before it locates them again), and the point's x as corner 0
// sees it in want (which evaluate sets only after the locate).
__attribute__((noinline)) void lanes_fractions(Lanes &l, const CurvilinearGrid &g, const double (*points)[L],
                                               int y, int n)
{
    // Corners as the cell sees them (the seam's 1 and 3 a period on).
    const auto bilinear = [&](int i) {
        const Mask seam = (load(l.cell[y + 1] + i) == static_cast<double>(g.nx - 1)) &
                          (g.periodic ? ~Mask{} : Mask{});
        return bilinear_of(slot(l, y, 0, i), slot(l, y, 1, i), slot(l, y, 2, i), slot(l, y, 3, i),
                           slot(l, y, 4, i), ahead(g, seam, slot(l, y, 5, i)), slot(l, y, 6, i),
                           ahead(g, seam, slot(l, y, 7, i)));
    };
    for (int i = 0; i < n; i += width) {
        Real eta, xi;
        const Real px = seen_x(g, slot(l, y, 4, i), load(points[y + 1] + i));
        store(l.want + i, px);
        affine_start(bilinear(i), load(points[y] + i), px, eta, xi);
        store(l.frac[y] + i, eta);
        store(l.frac[y + 1] + i, xi);
    }
    for (int k = 0; k < newton_steps; ++k)
        for (int i = 0; i < n; i += width) {
            Real eta = load(l.frac[y] + i), xi = load(l.frac[y + 1] + i);
            newton_step(bilinear(i), load(points[y] + i), load(l.want + i), eta, xi);
            store(l.frac[y] + i, eta);
            store(l.frac[y + 1] + i, xi);
        }
}

// Locates the points of the lanes in `ask` (y = N-2): the cells on
// vectors (most lanes hold their point in the cell they hold), lane by
// lane for the others, then, unless cells_only (an end point's test),
// the fractions on vectors.
template <int N>
inline void locate_curvilinear(Lanes &l, const CurvilinearGrid &g, const double (*points)[L],
                               const int64_t *ask, int n, bool cells_only)
{
    constexpr int y = N - 2;
    for (int i = 0; i < n; i += width) {
        const Mask asked = load(ask + i);
        if (!any(asked)) continue;
        const Mask search = asked & ~lanes_hold(l, g, y, i, load(points[y] + i), load(points[y + 1] + i));
        if (!any(search)) continue;
        for (int e = 0; e < width; ++e)
            if (search[e]) search_lane(l, g, y, i + e, points[y][i + e], points[y + 1][i + e]);
    }
    if (!cells_only) lanes_fractions(l, g, points, y, n);
}

// Whether a point lies in a cell of the grid (a particle as it is traced).
__attribute__((noinline)) bool in_curvilinear_grid(const CurvilinearGrid &g, double py, double px)
{
    int64_t i = 0, j = 0;
    search_cell(g, py, px, g.lookup == nullptr, i, j);
    return i >= 0;
}
