// C-grid velocities on the lanes: a cell's two face values of each
// component loaded as a lane enters the cell, under the coast's rule, the
// depth sign and the metric, and the component linear in its own axis'
// fraction between them, in the grouping of flowtrace_model.h ("C-grid
// velocities"). Part of the node passes (node_passes.h); a field with its
// components at the nodes never comes here.

// The linear interpolation of flowtrace_fields.h: lerp(a, b, f) = a + (b - a) * f.
inline Real lerp(Real a, Real b, Real f) { return a + (b - a) * f; }

// On a curvilinear grid: lane i's just loaded u and v faces of slot s
// become the rates of the cell's index coordinates, u * (L / A) and
// v * (L / A) (times K on a sphere), L the face's length and A the
// cell's area, x scaled by the cosine of the centre latitude on a
// sphere; and values[u][s][2..7] keep the cell's bilinear map's b, c, d
// (y then x each), whose Jacobian turns index rates into position rates.
template <int N>
void index_rates(Lanes &l, const NodeField &f, int s, int i)
{
    const CurvilinearGrid &g = f.curvi;
    const int64_t row = static_cast<int64_t>(l.cell[N - 2][i]);
    const int64_t col = static_cast<int64_t>(l.cell[N - 1][i]);
    double y[4], x[4], sx[4];
    for (int k = 0; k < 4; ++k) {  // the seam's corners 1, 3 at column 0, a period on
        const int64_t j = col + (k & 1), c = node_column(g, j);
        y[k] = grid_y(g, row + (k >> 1), c);
        x[k] = ahead(g, j != c, grid_x(g, row + (k >> 1), c));
    }
    const double scale = f.spherical ? cos_latitude(((y[0] + y[1]) + (y[2] + y[3])) * 0.25) : 1.0;
    for (int k = 0; k < 4; ++k) sx[k] = x[k] * scale;
    const auto length = [&](int a, int b) {
        const double dx = sx[b] - sx[a], dy = y[b] - y[a];
        return __builtin_sqrt(dx * dx + dy * dy);
    };
    const double area =
        __builtin_fabs((sx[3] - sx[0]) * (y[2] - y[1]) - (y[3] - y[0]) * (sx[2] - sx[1])) * 0.5;
    const double K = f.spherical ? f.degrees_per_metre : 1.0;
    double (&u)[8][L] = l.values[N - 1][s];
    double (&v)[8][L] = l.values[N - 2][s];
    u[0][i] = (u[0][i] * K) * (length(0, 2) / area);
    u[1][i] = (u[1][i] * K) * (length(1, 3) / area);
    v[0][i] = (v[0][i] * K) * (length(0, 1) / area);
    v[1][i] = (v[1][i] * K) * (length(2, 3) / area);
    const double by = y[1] - y[0], bx = x[1] - x[0];
    const double map[6] = {by, bx, y[2] - y[0], x[2] - x[0], (y[3] - y[2]) - by, (x[3] - x[2]) - bx};
    for (int k = 0; k < 6; ++k) u[2 + k][i] = map[k];
}

// Lane i's just loaded face values (values[c][s][0] lower face, [1] upper
// face) of snapshot slot s: a NaN face is land, NaN under stop and 0 (no
// flow through it) under free-slip and no-slip; then w negated for depth,
// then the metric at the cell's centre latitude (on a curvilinear grid,
// the index rates).
template <int N>
void face_rules(Lanes &l, const NodeField &f, int s, int i)
{
    if (f.coast)
        for (int c = 0; c < N; ++c)
            for (int j = 0; j < 2; ++j) {
                const double a = l.values[c][s][j][i];
                l.values[c][s][j][i] = a != a ? 0.0 : a;
            }
    if (N == 3 && f.w_up)
        for (int j = 0; j < 2; ++j) l.values[0][s][j][i] = -l.values[0][s][j][i];
    if (f.curvilinear) {  // 2-D only
        index_rates<N>(l, f, s, i);
        return;
    }
    if (!f.spherical) return;
    const double K = f.degrees_per_metre;
    const FieldAxis &y = f.axes[N - 2];
    const uint64_t row = static_cast<uint64_t>(l.row[i]);
    const double centre = (node_latitude(y, row) + node_latitude(y, row + 1)) * 0.5;
    const double cos_phi = cos_latitude(centre);
    for (int j = 0; j < 2; ++j) {
        l.values[N - 2][s][j][i] = l.values[N - 2][s][j][i] * K;
        l.values[N - 1][s][j][i] = (l.values[N - 1][s][j][i] * K) / cos_phi;
    }
}

// The offset of one node further along axis e from lane i's cell: back
// n-1 nodes on the last cell of a periodic axis (node n is node 0).
inline int64_t further(const Lanes &l, const NodeField &f, int e, int i)
{
    const FieldAxis &a = f.axes[e];
    return (l.wrap[i] >> e) & 1 ? -static_cast<int64_t>(a.n - 1) * a.stride : a.stride;
}

// The offsets from lane i's cell of component c's lower and upper face:
// along c's own axis the cell's nodes i_c and i_c + 1, along every other
// axis e the centre, index i_e + 1 where bit e of upper_faces is set.
template <int N>
inline void face_offsets(const Lanes &l, const NodeField &f, int i, int64_t (&face)[3][2])
{
    for (int c = 0; c < N; ++c) {
        int64_t centre = 0;
        for (int e = 0; e < N; ++e)
            if (e != c && ((f.upper_faces >> e) & 1)) centre += further(l, f, e, i);
        face[c][0] = centre;
        face[c][1] = centre + further(l, f, c, i);
    }
}

// Loads the face values of lane i's wanted cell (offset o), the snapshots
// in `wanted` (bit s: slot s).
template <int N, bool Steady>
__attribute__((noinline)) void load_faces(Lanes &l, const NodeField &f, int64_t o, int64_t wanted, int i)
{
    constexpr int snaps = Steady ? 1 : 2;
    int64_t face[3][2];
    face_offsets<N>(l, f, i, face);
    for (int s = 0; s < snaps; ++s) {
        if (!(wanted & (int64_t{1} << s))) continue;
        for (int c = 0; c < N; ++c)
            for (int j = 0; j < 2; ++j)
                l.values[c][s][j][i] =
                    f.float32 ? static_cast<double>(static_cast<const float *>(l.base[s][c][i])[o + face[c][j]])
                              : static_cast<const double *>(l.base[s][c][i])[o + face[c][j]];
        face_rules<N>(l, f, s, i);
    }
}

// On a curvilinear grid: the index rates (eta', xi') of lanes i .. i +
// width - 1 at their fractions turned into position rates by the cell
// map's Jacobian: x' = (b_x + d_x*eta) * xi' + (c_x + d_x*xi) * eta', y'
// the same with the y parts (b, c, d as index_rates keeps them).
inline void position_rates(const Lanes &l, int i, Real eta, Real xi, Real &dy, Real &dx)
{
    const double(&m)[8][L] = l.values[1][0];
    const Real by = load(m[2] + i), bx = load(m[3] + i), cy = load(m[4] + i);
    const Real cx = load(m[5] + i), ey = load(m[6] + i), ex = load(m[7] + i);
    const Real fe = load(l.frac[0] + i), fx = load(l.frac[1] + i);
    dx = (bx + ex * fe) * xi + (cx + ex * fx) * eta;
    dy = (by + ey * fe) * xi + (cy + ey * fx) * eta;
}

// The velocities of the asked lanes at their located fractions (and, if
// unsteady, times): component c = lerp(lower, upper, f_c) (on a
// curvilinear grid, the index rates turned by position_rates); a NaN
// component fails the lane with FT_NAN_VELOCITY.
template <int N, bool Steady>
void face_velocities(Lanes &l, const NodeField &f, int n, double (*out)[L])
{
    for (int i = 0; i < n; i += width) {
        const Mask ask = load(l.ask + i);
        Real ft{};
        if (!Steady) ft = (load(l.st + i) - load(l.tk + i)) * load(l.rk + i);
        Mask nan{};
        Real v[N];
        for (int d = 0; d < N; ++d) {
            const Real fr = load(l.frac[d] + i);
            v[d] = lerp(load(l.values[d][0][0] + i), load(l.values[d][0][1] + i), fr);
            if (!Steady)
                v[d] = lerp(v[d], lerp(load(l.values[d][1][0] + i), load(l.values[d][1][1] + i), fr), ft);
        }
        if (N == 2 && f.curvilinear) position_rates(l, i, v[0], v[N - 1], v[0], v[N - 1]);
        for (int d = 0; d < N; ++d) {
            nan |= v[d] != v[d];
            store(out[d] + i, ask ? v[d] : load(out[d] + i));
        }
        fail_nan_lanes(l, i, ask & nan);
    }
}
