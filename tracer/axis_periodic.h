// Periodic axes on the lanes: a coordinate wrapped into its period, and
// the cell from a periodic coordinate axis' last node back to its first,
// in the arithmetic of flowtrace_model.h ("Field models"). Part of the
// node passes (node_passes.h), included after axis_locate.h; a field
// without periodic axes never comes here.

// floor(t), element by element (exact on every path).
inline Real floor_each(Real t)
{
    Real r;
    for (int e = 0; e < width; ++e) r[e] = __builtin_floor(t[e]);
    return r;
}

// p wrapped by the exact remainder: first + fmod(p - first, period), plus
// period when below first, first when it rounds up to end.
inline double remainder_wrapped(double p, const FieldAxis &a)
{
    double w = a.first + __builtin_fmod(p - a.first, a.period);
    if (w < a.first) w = w + a.period;
    if (w >= a.end) w = a.first;
    return w;
}

// Coordinate p wrapped into [first, end) of a periodic axis; kept bit for
// bit where it lies there already; NaN and infinities stay outside.
inline Real wrapped(Real p, const FieldAxis &a)
{
    const Mask inside = (p >= a.first) & (p < a.end);
    const Real k = floor_each((p - a.first) * a.inverse_period);
    Real w = p - k * a.period;
    w = w < a.first ? w + a.period : w;
    w = w >= a.end ? Real{} + a.first : w;
    // A coordinate so large that k * period rounds its remainder away is
    // still outside here; the exact remainder of fmod places it instead.
    const Mask lost = ~inside & ((w < a.first) | (w >= a.end));
    if (any(lost))
        for (int e = 0; e < width; ++e)
            if (lost[e]) w[e] = remainder_wrapped(p[e], a);
    return inside ? p : w;
}

// Wraps the coordinates along periodic axes of points[d][0 .. n-1] (only
// the coordinate axes, where `coordinate_only`: the uniform ones are
// wrapped where the points are located). Most points lie in the period
// already: a set of those is left as it is.
template <int N>
void wrap_points(const NodeField &f, double (*points)[L], int n, bool coordinate_only = false)
{
    for (int d = 0; d < N; ++d) {
        const FieldAxis &a = f.axes[d];
        // (a curvilinear grid's x is wrapped here too: it is located on
        // its nodes, not as a uniform axis)
        const bool located = f.curvilinear && d == N - 1;
        if (!a.periodic || (coordinate_only && a.coords == nullptr && !located)) continue;
        for (int i = 0; i < n; i += width) {
            const Real p = load(points[d] + i);
            if (!any(~((p >= a.first) & (p < a.end)))) continue;
            store(points[d] + i, wrapped(p, a));
        }
    }
}

// The points p (one vector per axis) wrapped along the periodic uniform
// axes, in place and into points[d] + i. Called only for a vector with a
// point outside the domain (rare: points inside are kept as they are).
template <int N>
void wrap_located(const FieldConsts<N> &c, Real *p, double (*points)[L], int i)
{
    for (int d = 0; d < N; ++d) {
        if (!c.ax[d].periodic) continue;
        p[d] = wrapped(p[d], c.f->axes[d]);
        store(points[d] + i, p[d]);
    }
}

// One wrapped coordinate, for a particle as it is traced.
inline double wrapped(double p, const FieldAxis &a) { return wrapped(Real{} + p, a)[0]; }

// Locates the asked lanes' (wrapped) stage points on a periodic coordinate
// axis, as locate_coordinates does (the held cell's edges first, then a
// search lane by lane): past its last node lies the cell back to the
// first, from coords[n-1] to first + period.
void locate_periodic_coordinates(Lanes &l, const FieldAxis &a, int d, int n)
{
    int64_t search[L];
    for (int i = 0; i < n; i += width) {
        const Real p = load(l.sp[d] + i);
        const Real first = load(l.edge[d][0] + i), next = load(l.edge[d][1] + i);
        const Mask held = (first <= p) & (p < next);
        const Mask ask = load(l.ask + i);
        const Real frac = (p - first) * load(l.inverse_width[d] + i);
        store(l.frac[d] + i, ask & held ? frac : load(l.frac[d] + i));
        store(search + i, ask & ~held);
    }
    const double last = a.coords[a.n - 1];
    for (int i = 0; i < n; ++i) {
        if (!search[i]) continue;
        const double p = l.sp[d][i];
        if (!(p >= a.first && p < a.end)) continue;
        uint64_t c;
        double low, high, inverse;
        if (p >= last) {
            c = a.n - 1;
            low = last;
            high = a.end;
            inverse = a.wrap_inverse;
        } else {
            c = coordinate_cell(a, p, static_cast<uint64_t>(l.cell[d][i]));
            low = a.coords[c];
            high = a.coords[c + 1];
            inverse = 1.0 / (high - low);
        }
        l.cell[d][i] = static_cast<double>(c);
        l.edge[d][0][i] = low;
        l.edge[d][1][i] = high;
        l.inverse_width[d][i] = inverse;
        l.frac[d][i] = (p - low) * inverse;
    }
}
