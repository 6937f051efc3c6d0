// Periodic axes on the lanes: a coordinate wrapped into its period, and
// the cell from a periodic coordinate axis' last node back to its first,
// in the arithmetic of flowtrace_fields.h ("Field models"). Part of the
// node passes (node_passes.h), included after axis_locate.h; a field
// without periodic axes never comes here.

// floor(t), element by element (exact on every path).
inline Real floor_each(Real t)
{
    Real r;
    for (int e = 0; e < width; ++e) r[e] = __builtin_floor(t[e]);
    return r;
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
    return inside ? p : w;
}

// Wraps the coordinates along periodic axes of points[d][0 .. n-1].
template <int N>
void wrap_points(const NodeField &f, double (*points)[L], int n)
{
    for (int d = 0; d < N; ++d) {
        const FieldAxis &a = f.axes[d];
        if (!a.periodic) continue;
        for (int i = 0; i < n; i += width) store(points[d] + i, wrapped(load(points[d] + i), a));
    }
}

// One wrapped coordinate, for a particle as it is traced.
inline double wrapped(double p, const FieldAxis &a) { return wrapped(Real{} + p, a)[0]; }

// Locates the asked lanes' (wrapped) stage points on a periodic coordinate
// axis: past its last node lies the cell back to the first.
void locate_periodic_coordinates(Lanes &l, const FieldAxis &a, int d, int n)
{
    const double last = a.coords[a.n - 1];
    for (int i = 0; i < n; ++i) {
        if (!l.ask[i]) continue;
        const double p = l.sp[d][i];
        if (!(p >= a.first && p < a.end)) continue;
        if (p >= last) {
            l.cell[d][i] = static_cast<double>(a.n - 1);
            l.frac[d][i] = (p - last) * a.wrap_inverse;
            continue;
        }
        const uint64_t c = coordinate_cell(a, p);
        l.cell[d][i] = static_cast<double>(c);
        l.frac[d][i] = (p - a.coords[c]) * (1.0 / (a.coords[c + 1] - a.coords[c]));
    }
}
