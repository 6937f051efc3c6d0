// The rules of the controlled Heun step, for doubles or vectors of them,
// shared by the Heun passes of both engines (the cell field's in
// lane_passes.h, the node field's in stepper_heun.h). Included inside the
// namespace of each vector path, so that every instruction set gets its
// own copy; the includer defines magnitude(Real), the absolute value.
//
// An attempt is accepted when r = tol / (E + tol/100) > 1, with E the
// largest difference of the averaged and the midpoint velocity over the
// components (an earlier component's only when strictly larger than the
// later ones', so a NaN in either gives the later one; for the cell field:
// the row one only when strictly larger than the column one); a rejected
// attempt shrinks h by 0.9 times r, but at least by 0.9 * 0.5 (also when r
// is NaN). A step makes at most attempt_limit attempts.

constexpr int attempt_limit = 20;
constexpr double safety = 0.9;
constexpr double least_reduction = 0.5;

// The larger of two differences: `earlier` only when strictly larger.
template <class Real>
inline Real larger_difference(Real earlier, Real later)
{
    return earlier > later ? earlier : later;
}

// The quotient r of the difference E; tol_floor is tol/100, formed once
// per call.
template <class Real>
inline Real acceptance_of(Real e, double tol, double tol_floor)
{
    return tol / (e + tol_floor);
}

template <class Real>
inline Real acceptance(Real avg_v, Real avg_u, Real mid_v, Real mid_u, double tol,
                       double tol_floor)
{
    const Real row = magnitude(avg_v - mid_v);
    const Real col = magnitude(avg_u - mid_u);
    return acceptance_of(larger_difference(row, col), tol, tol_floor);
}

template <class Real>
inline auto accepts(Real r) { return r > 1; }

template <class Real>
inline Real reduced(Real h, Real r)
{
    const Real floor = Real{} + least_reduction;  // in every lane of a vector
    return (safety * h) * (r > least_reduction ? r : floor);
}
