// Locating points on the axes of a node field: the per-axis constants as
// the passes use them, the domain test, and the cell of a point on a
// coordinate axis (found lane by lane, by bisection). A uniform axis's cell
// is a division, done on vectors where the stage is evaluated
// (node_interpolation.h). Part of the node passes (node_passes.h).

// Per-axis constants of a field, as vectors where the passes use them.
struct AxisConsts {
    bool uniform;
    double origin, inverse, last, low, high, stride, last_cell;
};

template <int N>
struct FieldConsts {
    AxisConsts ax[N];
    const NodeField *f;
};

template <int N>
FieldConsts<N> consts_of(const NodeField &f)
{
    FieldConsts<N> c;
    c.f = &f;
    for (int d = 0; d < N; ++d) {
        const FieldAxis &a = f.axes[d];
        c.ax[d] = AxisConsts{a.coords == nullptr, a.origin,        a.inverse_spacing,
                             a.last,              a.low,           a.high,
                             static_cast<double>(a.stride), a.last - 1};
    }
    return c;
}

// Whether coordinate p lies inside a uniform axis (NaN does not).
inline Mask inside_uniform(Real p, const AxisConsts &a)
{
    const Real g = (p - a.origin) * a.inverse;
    return (g >= 0) & (g <= a.last);
}

// Whether the points (one vector per axis) lie inside the domain.
template <int N>
inline Mask inside_domain(const FieldConsts<N> &c, const Real *p)
{
    Mask in = ~Mask{};
    for (int d = 0; d < N; ++d) {
        const AxisConsts &a = c.ax[d];
        in &= a.uniform ? inside_uniform(p[d], a) : (p[d] >= a.low) & (p[d] <= a.high);
    }
    return in;
}

// The cell of a coordinate p inside a coordinate axis: the largest
// i <= n-2 whose coords[i] is at or before p along the axis.
inline uint64_t coordinate_cell(const FieldAxis &a, double p)
{
    uint64_t lo = 0, hi = a.n - 1;  // coords[lo] at or before p; the answer is below hi
    const double *c = a.coords;
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        const bool before = a.descending ? c[mid] >= p : c[mid] <= p;
        if (before) lo = mid; else hi = mid;
    }
    return lo;
}

// Locates the asked lanes' stage points on a coordinate axis, lane by lane.
void locate_coordinates(Lanes &l, const FieldAxis &a, int d, int n)
{
    for (int i = 0; i < n; ++i) {
        if (!l.ask[i]) continue;
        const double p = l.sp[d][i];
        if (!(p >= a.low && p <= a.high)) continue;
        const uint64_t c = coordinate_cell(a, p);
        l.cell[d][i] = static_cast<double>(c);
        l.frac[d][i] = (p - a.coords[c]) * (1.0 / (a.coords[c + 1] - a.coords[c]));
    }
}

