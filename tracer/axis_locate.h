// Locating points on the axes of a node field: the per-axis constants as
// the passes use them, the domain test, and the cell of a point on a
// coordinate axis (found lane by lane, by bisection). A uniform axis's cell
// is a division, done on vectors where the stage is evaluated
// (node_interpolation.h). Part of the node passes (node_passes.h).

// Per-axis constants of a field, as vectors where the passes use them.
struct AxisConsts {
    bool uniform;
    double origin, inverse, last, low, high, stride, last_cell;
    bool periodic = false;  // a periodic uniform axis, wrapped where located
};

template <int N>
struct FieldConsts {
    AxisConsts ax[N];
    const NodeField *f;
    bool periodic, spherical;
    bool land_mask;  // a coast with a land mask: the lanes keep every axis' cell
    bool curvilinear;  // y and x located on 2-D nodes (curvilinear_locate.h)
};

template <int N>
FieldConsts<N> consts_of(const NodeField &f)
{
    FieldConsts<N> c;
    c.f = &f;
    c.periodic = f.periodic;
    c.spherical = f.spherical;
    c.land_mask = f.coast && f.land != nullptr;
    c.curvilinear = f.curvilinear;
    for (int d = 0; d < N; ++d) {
        const FieldAxis &a = f.axes[d];
        const bool located = f.curvilinear && d >= N - 2;  // held in the lanes' cells
        c.ax[d] = AxisConsts{a.coords == nullptr && !located, a.origin, a.inverse_spacing,
                             a.last,              a.low,           a.high,
                             static_cast<double>(a.stride), a.last - 1};
        // A periodic axis holds every wrapped coordinate, and one cell more.
        if (a.periodic) {
            c.ax[d].periodic = a.coords == nullptr && !located;  // a curvilinear x wraps as located
            c.ax[d].last = a.last + 1;
            c.ax[d].low = a.first;
            c.ax[d].high = a.end;
            c.ax[d].last_cell = a.last;
        }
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
        if (a.periodic)  // wrapped coordinates lie in [first, end)
            in &= (p[d] >= a.low) & (p[d] < a.high);
        else
            in &= a.uniform ? inside_uniform(p[d], a) : (p[d] >= a.low) & (p[d] <= a.high);
    }
    return in;
}

// The cell of a coordinate p inside a coordinate axis: the largest
// i <= n-2 whose coords[i] is at or before p along the axis. That cell is
// the one whose nodes bracket p, so where the search starts changes only
// its time: it starts from `from` (any cell; a lane passes the cell it
// located last, a fraction of a cell away as a rule) and goes ahead or back
// by doubling steps until it brackets p, then bisects the bracket.
inline uint64_t coordinate_cell(const FieldAxis &a, double p, uint64_t from)
{
    const double *c = a.coords;
    const auto before = [&](uint64_t i) { return a.descending ? c[i] >= p : c[i] <= p; };
    const uint64_t last = a.n - 2;  // the last cell
    // coords[lo] at or before p; the answer is below hi (hi = n-1 is never
    // read: the last cell takes p up to the far end).
    uint64_t lo, hi;
    if (from > last) from = last;
    if (before(from)) {
        lo = from;
        for (uint64_t step = 1;; step *= 2) {
            hi = last - lo < step ? last + 1 : lo + step;
            if (hi == last + 1 || !before(hi)) break;
            lo = hi;
        }
    } else {
        // coords[0] is at or before every p inside the axis.
        hi = from;
        for (uint64_t step = 1;; step *= 2) {
            lo = hi < step ? 0 : hi - step;
            if (before(lo)) break;
            hi = lo;
        }
    }
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (before(mid)) lo = mid; else hi = mid;
    }
    return lo;
}

// The cell of p as coordinate_cell gives it, looked for first among the
// two neighbours of `from`: a lane that left its cell has mostly entered
// one of them, and two reads settle that.
inline uint64_t next_coordinate_cell(const FieldAxis &a, double p, uint64_t from)
{
    const double *c = a.coords;
    const auto before = [&](uint64_t i) { return a.descending ? c[i] >= p : c[i] <= p; };
    const uint64_t last = a.n - 2;
    if (from < last && before(from + 1) && (from + 1 == last || !before(from + 2))) return from + 1;
    if (from >= 1 && from <= last && before(from - 1) && !before(from)) return from - 1;
    return coordinate_cell(a, p, from);
}

// Locates the asked lanes' stage points on a coordinate axis. On vectors
// first: a lane whose point lies between the edges of the cell it located
// last (a particle moves a fraction of a cell per stage, so most do) takes
// its fraction there. The others search lane by lane, from that cell, and
// keep the new cell's edges. Either way the fraction is
// (p - coords[c]) * (1 / (coords[c + 1] - coords[c])), the same bits.
void locate_coordinates(Lanes &l, const FieldAxis &a, int d, int n)
{
    int64_t search[L];
    for (int i = 0; i < n; i += width) {
        const Real p = load(l.sp[d] + i);
        const Real first = load(l.edge[d][0] + i), next = load(l.edge[d][1] + i);
        const Mask held = a.descending ? (first >= p) & (p > next) : (first <= p) & (p < next);
        const Mask ask = load(l.ask + i);
        const Real frac = (p - first) * load(l.inverse_width[d] + i);
        store(l.frac[d] + i, ask & held ? frac : load(l.frac[d] + i));
        store(search + i, ask & ~held);
    }
    // The list of lanes that search, without a branch, then their searches.
    uint8_t lanes[L];
    int n_lanes = 0;
    for (int i = 0; i < n; ++i) {
        lanes[n_lanes] = static_cast<uint8_t>(i);
        n_lanes += search[i] != 0;
    }
    const double beyond = a.descending ? -__builtin_inf() : __builtin_inf();
    for (int m = 0; m < n_lanes; ++m) {
        const int i = lanes[m];
        const double p = l.sp[d][i];
        if (!(p >= a.low && p <= a.high)) continue;
        const uint64_t c = next_coordinate_cell(a, p, static_cast<uint64_t>(l.cell[d][i]));
        const double inverse = 1.0 / (a.coords[c + 1] - a.coords[c]);
        l.cell[d][i] = static_cast<double>(c);
        l.edge[d][0][i] = a.coords[c];
        l.edge[d][1][i] = c + 2 == a.n ? beyond : a.coords[c + 1];
        l.inverse_width[d][i] = inverse;
        l.frac[d][i] = (p - a.coords[c]) * inverse;
    }
}
