// Locating points on a curvilinear (y, x) grid, in the arithmetic of
// flowtrace_fields.h ("Curvilinear grids"): a cell holds a point by four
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

// The corners of a cell, k = 0 .. 3 at node (i + (k >> 1), j + (k & 1)),
// over T = double or Real (one cell per lane).
template <class T>
struct Quad {
    T y[4], x[4];
};

inline void corners_of(const CurvilinearGrid &g, int64_t i, int64_t j, Quad<double> &q)
{
    for (int k = 0; k < 4; ++k) {
        q.y[k] = grid_y(g, i + (k >> 1), j + (k & 1));
        q.x[k] = grid_x(g, i + (k >> 1), j + (k & 1));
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

template <class T>
inline EdgeTests<T> edge_tests(const Quad<T> &q, T py, T px, double turn)
{
    return EdgeTests<T>{side(q.y[0], q.x[0], q.y[1], q.x[1], py, px) * turn,
                        side(q.y[2], q.x[2], q.y[3], q.x[3], py, px) * turn,
                        side(q.y[0], q.x[0], q.y[2], q.x[2], py, px) * turn,
                        side(q.y[1], q.x[1], q.y[3], q.x[3], py, px) * turn};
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
    const EdgeTests<double> e = edge_tests(q, py, px, g.turn);
    const bool last_row = i + 2 == static_cast<int64_t>(g.ny);
    const bool last_col = j + 2 == static_cast<int64_t>(g.nx);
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
    const int64_t rows = static_cast<int64_t>(g.ny) - 1, cols = static_cast<int64_t>(g.nx) - 1;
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

// The fractions (eta, xi) of p in its cell: the bilinear map
//   P(xi, eta) = ((a + b*xi) + c*eta) + d*(xi*eta),
//   a = q0, b = q1 - q0, c = q2 - q0, d = (q3 - q2) - (q1 - q0),
// inverted by 6 Newton steps from (0.5, 0.5), each held to the cell.
template <class T>
inline void cell_fractions(T y0, T y1, T y2, T y3, T x0, T x1, T x2, T x3, T py, T px, T &eta, T &xi)
{
    const T ay = y0, by = y1 - y0, cy = y2 - y0, dy = (y3 - y2) - by;
    const T ax = x0, bx = x1 - x0, cx = x2 - x0, dx = (x3 - x2) - bx;
    xi = T{} + 0.5;
    eta = T{} + 0.5;
    for (int k = 0; k < 6; ++k) {
        const T ry = (((ay + by * xi) + cy * eta) + dy * (xi * eta)) - py;
        const T rx = (((ax + bx * xi) + cx * eta) + dx * (xi * eta)) - px;
        // The Jacobian: d/dxi (b + d*eta), d/deta (c + d*xi).
        const T jyx = by + dy * eta, jye = cy + dy * xi;
        const T jxx = bx + dx * eta, jxe = cx + dx * xi;
        const T inverse = (T{} + 1.0) / (jxx * jye - jxe * jyx);
        const T step_xi = (jye * rx - jxe * ry) * inverse;
        const T step_eta = (jxx * ry - jyx * rx) * inverse;
        xi = unit(xi - step_xi);
        eta = unit(eta - step_eta);
    }
}

// Where a lane keeps its cell's corners between locating the cell and
// its fractions: the arrays that axes' locates use (edges and widths of
// the y and x axes, unused on a curvilinear grid), and `row` (written for
// spherical axes only after the locate): y of corners 0..3, then x of
// corners 0..2; x of corner 3 is read again.
inline double *corner_slot(Lanes &l, int y, int c)
{
    double *const slots[7] = {l.edge[y][0], l.edge[y][1], l.edge[y + 1][0], l.edge[y + 1][1],
                              l.inverse_width[y], l.inverse_width[y + 1], l.row};
    return slots[c];
}

// Lane i's cell for (py, px), and its corners kept: the cell it holds
// when that holds the point, else searched from there.
__attribute__((noinline)) void locate_lane(Lanes &l, const CurvilinearGrid &g, int y, int i, double py, double px)
{
    const double row = l.cell[y][i];
    const bool hinted = row >= 0 || g.lookup == nullptr;
    int64_t ci = hinted ? static_cast<int64_t>(row) : 0;
    int64_t cj = hinted ? static_cast<int64_t>(l.cell[y + 1][i]) : 0;
    const bool held = row >= 0 && [&] {
        const Offset o = offset_from(g, ci, cj, py, px);
        return o.rows == 0 && o.cols == 0;
    }();
    if (!held) {
        search_cell(g, py, px, hinted, ci, cj);
        l.cell[y][i] = static_cast<double>(ci);
        l.cell[y + 1][i] = ci < 0 ? 0.0 : static_cast<double>(cj);
        if (ci < 0) ci = cj = 0;
    }
    Quad<double> q;
    corners_of(g, ci, cj, q);
    for (int k = 0; k < 4; ++k) corner_slot(l, y, k)[i] = q.y[k];
    for (int k = 0; k < 3; ++k) corner_slot(l, y, 4 + k)[i] = q.x[k];
}

// The fractions of lanes i .. i+width-1's points in their cells, on
// vectors, from the corners they keep.
__attribute__((noinline)) void lanes_fractions(Lanes &l, const CurvilinearGrid &g, const double (*points)[L],
                                               int y, int i, Real &eta, Real &xi)
{
    Real x3;
    for (int e = 0; e < width; ++e) {
        const double row = l.cell[y][i + e];
        const int64_t ci = row >= 0 ? static_cast<int64_t>(row) + 1 : 1;
        const int64_t cj = row >= 0 ? static_cast<int64_t>(l.cell[y + 1][i + e]) + 1 : 1;
        x3[e] = grid_x(g, ci, cj);
    }
    const auto slot = [&](int c) { return load(corner_slot(l, y, c) + i); };
    cell_fractions(slot(0), slot(1), slot(2), slot(3), slot(4), slot(5), slot(6), x3,
                   load(points[y] + i), load(points[y + 1] + i), eta, xi);
}

// Locates the points (py, px) of the lanes in `ask` (y = N-2): their
// cells lane by lane (most hold their point in the cell they hold), then,
// unless cells_only (an end point's test), their fractions on vectors.
template <int N>
inline void locate_curvilinear(Lanes &l, const CurvilinearGrid &g, const double (*points)[L],
                               const int64_t *ask, int n, bool cells_only)
{
    constexpr int y = N - 2;
    for (int i = 0; i < n; ++i)
        if (ask[i]) locate_lane(l, g, y, i, points[y][i], points[y + 1][i]);
    if (cells_only) return;
    // Lanes not asked keep what they held: their slots may hold anything.
    for (int i = 0; i < n; i += width) {
        const Mask asked = load(ask + i);
        if (!any(asked)) continue;
        Real eta, xi;
        lanes_fractions(l, g, points, y, i, eta, xi);
        store(l.frac[y] + i, asked ? eta : load(l.frac[y] + i));
        store(l.frac[y + 1] + i, asked ? xi : load(l.frac[y + 1] + i));
    }
}

// Whether a point lies in a cell of the grid (a particle as it is traced).
inline bool in_curvilinear_grid(const CurvilinearGrid &g, double py, double px)
{
    int64_t i = 0, j = 0;
    search_cell(g, py, px, g.lookup == nullptr, i, j);
    return i >= 0;
}
