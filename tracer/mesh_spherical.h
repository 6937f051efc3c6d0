// Degrees on a sphere on the lanes: the rates of latitude and longitude
// of velocities in metres, with the cosine of flowtrace_fields.h ("Field
// models"). Part of the node passes (node_passes.h), included after
// lane_vectors.h; a flat field never comes here.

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
