// The bilinear velocity of one cell, written once for one double (the
// scalar lookups of cell_field.cpp) and for vectors of doubles (the lane
// passes). Included inside the namespace of each user, so that every
// instruction set gets its own copy, as step_rules.h is.
//
// With the cell's coefficients and the position's fractions fy, fx in the
// cell:
//     u = ((ux*fx + u0) + uy*fy) + uxy*(fy*fx)    moves x
//     v = ((vx*fx + v0) + vy*fy) + vxy*(fy*fx)    moves y
// every operation rounded on its own, in exactly this grouping.

template <class Real>
struct BilinearVelocity {
    Real v, u;
};

template <class Real>
inline BilinearVelocity<Real> bilinear(Real u0, Real ux, Real uy, Real uxy, Real v0, Real vx,
                                       Real vy, Real vxy, Real fy, Real fx)
{
    const Real p = fy * fx;
    return BilinearVelocity<Real>{((vx * fx + v0) + vy * fy) + vxy * p,
                                  ((ux * fx + u0) + uy * fy) + uxy * p};
}
