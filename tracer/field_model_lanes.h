// The field model on the lanes: periodic axes (wrapping a coordinate into
// its period, the cell from the last node back to the first) and the
// metric of degrees on a sphere, in the arithmetic of flowtrace_fields.h
// ("Field models"). Part of the node-field lane passes, included inside
// their namespace after the lane types; a flat field without periodic axes
// never comes here.
#ifndef FLOWTRACE_FIELD_MODEL_LANES_H
#define FLOWTRACE_FIELD_MODEL_LANES_H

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

// cos(phi) of latitudes phi in degrees, |phi| <= 90, as sin((90 - |phi|)
// in radians) by its Taylor polynomial through x^21 in Horner's order.
inline Real cos_latitude(Real phi)
{
    const Real x = (90 - magnitude(phi)) * 0.017453292519943295;
    const Real z = x * x;
    // (-1)^((k-1)/2) / k! for k = 21, 19, ..., 3, each 1 over the double nearest k!.
    constexpr double terms[] = {
        1.0 / 51090942171709440000.0, -1.0 / 121645100408832000.0, 1.0 / 355687428096000.0,
        -1.0 / 1307674368000.0,       1.0 / 6227020800.0,           -1.0 / 39916800.0,
        1.0 / 362880.0,               -1.0 / 5040.0,                1.0 / 120.0,
        -1.0 / 6.0};
    Real s = Real{} + terms[0];
    for (int k = 1; k < 10; ++k) s = s * z + terms[k];
    s = s * z + 1;
    return x * s;
}

// The rates of latitude and longitude, in degrees, of velocities v (in
// position order, metres per time unit) at latitudes phi.
template <int N>
inline void spherical_rates(Real *v, Real phi, double degrees_per_metre)
{
    v[N - 2] = v[N - 2] * degrees_per_metre;
    v[N - 1] = (v[N - 1] * degrees_per_metre) / cos_latitude(phi);
}

#endif
