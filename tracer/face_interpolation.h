// C-grid velocities on the lanes: a cell's two face values of each
// component loaded as a lane enters the cell, under the coast's rule, the
// depth sign and the metric, and the component linear in its own axis'
// fraction between them, in the grouping of flowtrace_fields.h ("C-grid
// velocities"). Part of the node passes (node_passes.h); a field with its
// components at the nodes never comes here.

// The linear interpolation of flowtrace_fields.h: lerp(a, b, f) = a + (b - a) * f.
inline Real lerp(Real a, Real b, Real f) { return a + (b - a) * f; }

// Lane i's just loaded face values (values[c][s][0] lower face, [1] upper
// face) of snapshot slot s: a NaN face is land, NaN under stop and 0 (no
// flow through it) under free-slip and no-slip; then w negated for depth,
// then the metric at the cell's centre latitude.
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

// The velocities of the asked lanes at their located fractions (and, if
// unsteady, times): component c = lerp(lower, upper, f_c); a NaN component
// fails the lane with FT_NAN_VELOCITY.
template <int N, bool Steady>
void face_velocities(Lanes &l, int n, double (*out)[L])
{
    for (int i = 0; i < n; i += width) {
        const Mask ask = load(l.ask + i);
        Real ft{};
        if (!Steady) ft = (load(l.st + i) - load(l.tk + i)) * load(l.rk + i);
        Mask nan{};
        for (int d = 0; d < N; ++d) {
            const Real fr = load(l.frac[d] + i);
            Real v = lerp(load(l.values[d][0][0] + i), load(l.values[d][0][1] + i), fr);
            if (!Steady)
                v = lerp(v, lerp(load(l.values[d][1][0] + i), load(l.values[d][1][1] + i), fr), ft);
            nan |= v != v;
            store(out[d] + i, ask ? v : load(out[d] + i));
        }
        fail_nan_lanes(l, i, ask & nan);
    }
}
