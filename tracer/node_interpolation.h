// The velocity at the stage points of the lanes: the node values of each
// lane's cell held per lane (loaded only when the lane moved into another
// cell), and the (tri)linear interpolation in space and the linear one in
// time, in the grouping of flowtrace_fields.h. Part of the node passes
// (node_passes.h).

// The values of two neighbouring nodes at p, p + 1, as doubles (float32
// values converted exactly), into *first and *second: one load for both.
#if defined(__SSE2__)
inline void load_pair(double *first, double *second, const float *p)
{
    const __m128d r = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
    _mm_storel_pd(first, r);
    _mm_storeh_pd(second, r);
}
inline void load_pair(double *first, double *second, const double *p)
{
    const __m128d r = _mm_loadu_pd(p);
    _mm_storel_pd(first, r);
    _mm_storeh_pd(second, r);
}
#else
template <class T>
inline void load_pair(double *first, double *second, const T *p)
{
    *first = static_cast<double>(p[0]);
    *second = static_cast<double>(p[1]);
}
#endif

// The node values of lane i's cell, whose first node is at b, as doubles.
// Where neighbours along x lie side by side in memory, each pair is read
// at once: half the loads.
template <class T>
inline void load_corners(double (&v)[8][L], int i, const T *b, const int64_t *corner, int corners)
{
    if (corner[1] == 1) {
        for (int j = 0; j < corners; j += 2) load_pair(&v[j][i], &v[j + 1][i], b + corner[j]);
        return;
    }
    for (int j = 0; j < corners; ++j) v[j][i] = static_cast<double>(b[corner[j]]);
}

// Loads the node values of every asked lane whose cell is not the one it
// holds: first the list of such lanes, then their loads, side by side.
template <int N, bool Steady>
void load_new_cells(Lanes &l, const NodeField &f, int n)
{
    const bool cell_kind = f.cell_kind;
    // The list from vector comparisons, one bit per lane: most stages find
    // few stale lanes, and a pass over every lane costs more than they do.
    static_assert(L <= 64, "one bit per lane");
    uint64_t stale_bits = 0;
    for (int i = 0; i < n; i += width) {
        const Mask stale = (load(l.want + i) != load(l.held + i)) |
                           ((load(l.unloaded + i) & load(l.ask + i)) != 0);
        stale_bits |= lane_bits(stale) << i;
    }
    uint8_t stale[L];
    int n_stale = 0;
    for (; stale_bits != 0; stale_bits &= stale_bits - 1)
        stale[n_stale++] = static_cast<uint8_t>(__builtin_ctzll(stale_bits));
    constexpr int corners = N == 2 ? 4 : 8;
    constexpr int snaps = Steady ? 1 : 2;
    // On a field far larger than the caches, with the particles spread
    // thin over it, every stale cell is a miss: asking for all of their
    // lines first lets the misses overlap (where neighbouring particles
    // share cells, the asking costs more than it saves).
    const int elem = f.float32 ? 4 : 8;
    for (int m = 0; f.scattered && !f.c_grid && m < n_stale; ++m) {
        const int i = stale[m];
        const int64_t o = static_cast<int64_t>(l.want[i]);
        for (int c = 0; c < N; ++c)
            for (int s = 0; s < snaps; ++s)
                for (int j = 0; j < corners; j += 2)
                    __builtin_prefetch(static_cast<const char *>(l.base[s][c][i]) + (o + f.corner[j]) * elem);
    }
    for (int m = 0; m < n_stale; ++m) {
        const int i = stale[m];
        const int64_t o = static_cast<int64_t>(l.want[i]);
        const int64_t wanted = l.want[i] != l.held[i] ? 3 : l.unloaded[i];
        const int64_t *corner = f.wrapped_corner[l.wrap[i]];
        l.unloaded[i] = 0;
        l.held[i] = l.want[i];
        if (cell_kind) {
            load_cell_coefficients(l, f.cells, o, i);
            continue;
        }
        if (f.c_grid) {
            load_faces<N, Steady>(l, f, o, wanted, i);
            continue;
        }
        for (int s = 0; s < snaps; ++s) {
            if (!(wanted & (int64_t{1} << s))) continue;
            for (int c = 0; c < N; ++c) {
                if (f.float32)
                    load_corners(l.values[c][s], i, static_cast<const float *>(l.base[s][c][i]) + o,
                                 corner, corners);
                else
                    load_corners(l.values[c][s], i, static_cast<const double *>(l.base[s][c][i]) + o,
                                 corner, corners);
            }
            // The model's rules on the node values, in metres first: the
            // coast, the turn from grid lines to axes, then the metric.
            if (f.coast) apply_coast<N>(l, f, s, i);
            if (f.curvilinear && f.curvi.grid_frame) turn_to_axes<N>(l, f, s, i);
            if (N == 3 && f.w_up)
                for (int j = 0; j < corners; ++j) l.values[0][s][j][i] = -l.values[0][s][j][i];
            if (f.spherical) {
                node_rates<N>(l, f, N - 2, s, i);
                node_rates<N>(l, f, N - 1, s, i);
            }
        }
    }
}

// The interpolated value of one component in one snapshot, in the grouping
// of flowtrace_fields.h.
template <int N>
inline Real node_value(const Lanes &l, int c, int s, int i, const Real *fr)
{
    const double(&a)[8][L] = l.values[c][s];
    const Real fx = fr[N - 1], fy = fr[N - 2];
    if (N == 2)
        return lerp(lerp(load(a[0] + i), load(a[1] + i), fx),
                    lerp(load(a[2] + i), load(a[3] + i), fx), fy);
    const Real e00 = lerp(load(a[0] + i), load(a[1] + i), fx);
    const Real e01 = lerp(load(a[2] + i), load(a[3] + i), fx);
    const Real e10 = lerp(load(a[4] + i), load(a[5] + i), fx);
    const Real e11 = lerp(load(a[6] + i), load(a[7] + i), fx);
    return lerp(lerp(e00, e01, fy), lerp(e10, e11, fy), fr[0]);
}

// The velocities of the asked lanes at their located fractions (and, if
// unsteady, times), interpolated from the node values they hold; a NaN
// component fails the lane with FT_NAN_VELOCITY.
template <int N, bool Steady>
void node_velocities(Lanes &l, int n, double (*out)[L])
{
    for (int i = 0; i < n; i += width) {
        const Mask ask = load(l.ask + i);
        Real fr[N];
        for (int d = 0; d < N; ++d) fr[d] = load(l.frac[d] + i);
        Real ft{};
        if (!Steady) ft = (load(l.st + i) - load(l.tk + i)) * load(l.rk + i);
        Mask nan{};
        for (int d = 0; d < N; ++d) {
            Real v = node_value<N>(l, d, 0, i, fr);
            if (!Steady) v = lerp(v, node_value<N>(l, d, 1, i, fr), ft);
            nan |= v != v;
            store(out[d] + i, ask ? v : load(out[d] + i));
        }
        fail_nan_lanes(l, i, ask & nan);
    }
}

// Evaluates the velocity at the stage points (l.sp, l.st) of the lanes in
// l.ask, into out[component][lane]; other lanes keep their values. An asked
// lane whose point lies outside the domain, or whose velocity has a NaN
// component, fails with FT_LEFT_DOMAIN or FT_NAN_VELOCITY (the first
// failing stage of an attempt gives the reason) and is asked no more.
template <int N, bool Steady>
void evaluate(Lanes &l, const FieldConsts<N> &c, int n, double (*out)[L])
{
    const NodeField &f = *c.f;
    if (c.periodic) wrap_points<N>(f, l.sp, n, true);
    for (int d = 0; d < N; ++d) {
        if (c.ax[d].uniform || (c.curvilinear && d >= N - 2)) continue;
        if (f.axes[d].periodic)
            locate_periodic_coordinates(l, f.axes[d], d, n);
        else
            locate_coordinates(l, f.axes[d], d, n);
    }
    if (c.curvilinear) locate_curvilinear<N>(l, f.curvi, l.sp, l.ask, n, false);
    for (int i = 0; i < n; i += width) {
        Mask failed = load(l.failed + i);
        Mask ask = load(l.ask + i) & ~failed;
        Real p[N];
        for (int d = 0; d < N; ++d) p[d] = load(l.sp[d] + i);
        Mask in = inside_domain(c, p);
        if (c.periodic && any(ask & ~in)) {
            wrap_located<N>(c, p, l.sp, i);
            in = inside_domain(c, p);
        }
        if (c.curvilinear) in &= load(l.cell[N - 2] + i) >= Real{};
        Real offset = Real{};
        Mask wraps{};
        for (int d = 0; d < N; ++d) {
            const AxisConsts &a = c.ax[d];
            Real cell;
            if (a.uniform) {
                const Real g = (p[d] - a.origin) * a.inverse;
                cell = whole_part(g);
                cell = cell > a.last_cell ? Real{} + a.last_cell : cell;
                store(l.frac[d] + i, g - cell);
            } else {
                cell = load(l.cell[d] + i);
            }
            offset = offset + cell * a.stride;
            if (c.spherical && !c.curvilinear && d == N - 2) store(l.row + i, cell);
            if (c.land_mask && a.uniform) store(l.cell[d] + i, cell);
            if (c.periodic && f.axes[d].periodic)
                wraps |= (cell == f.axes[d].last) & (int64_t{1} << d);
        }
        if (c.periodic) store(l.wrap + i, wraps);
        const Mask out_now = ask & ~in;
        store(l.why + i, out_now ? Mask{} + FT_LEFT_DOMAIN : load(l.why + i));
        failed |= out_now;
        store(l.failed + i, failed);
        ask &= in;
        store(l.ask + i, ask);
        store(l.want + i, ask ? offset : load(l.held + i));
    }
    load_new_cells<N, Steady>(l, f, n);
    if (N == 2 && f.cell_kind)
        cell_velocities(l, n, out);
    else if (f.c_grid)
        face_velocities<N, Steady>(l, f, n, out);
    else
        node_velocities<N, Steady>(l, n, out);
}
