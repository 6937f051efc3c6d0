// The tracers' field: eight planes of bilinear coefficients, one double per
// cell, on a grid of n_rows x n_cols nodes; positions, velocities and the
// box a tracer works in. Internal to the library.
#ifndef FLOWTRACE_CELL_FIELD_H
#define FLOWTRACE_CELL_FIELD_H

#include <cstdint>

namespace flowtrace_internal {

// The eight coefficient planes and the node counts of one call.
struct CellField {
    const double *u0, *v0, *ux, *vx, *uy, *vy, *uxy, *vxy;
    uint64_t n_rows, n_cols;
};

struct Velocity {
    double v;  // row velocity, moves y
    double u;  // column velocity, moves x
};

struct Position {
    double y, x;
};

// Closed box 0 <= y <= y_max, 0 <= x <= x_max.
struct Domain {
    double y_max, x_max;
};

// The domain bounds n - margin, from the counts converted to double.
Domain domain_of(uint64_t n_rows, uint64_t n_cols, double margin);

// Outside when y < 0, y > y_max, x < 0 or x > x_max; NaN is outside too.
inline bool in_domain(double y, double x, Domain d)
{
    return y >= 0 && y <= d.y_max && x >= 0 && x <= d.x_max;
}
inline bool in_domain(Position p, Domain d) { return in_domain(p.y, p.x, d); }

// Bilinear velocity at any position (ft_velocity's rule): the cell of each
// axis is floor(t) held to the existing cells 0 .. n - 2, so that inside
// the grid it is the cell that holds the position, the far grid lines read
// the last cell with the fraction 1 (explicit_euler's domain includes
// them), and a position outside the grid extrapolates the nearest cell's
// formula; a NaN coordinate reads cell 0 and gives NaN. Needs n_rows,
// n_cols >= 2.
Velocity velocity_at(const CellField &field, double y, double x);

// The direction factor (int8_t)(1 - 2*backward) as a double.
double direction_of(int32_t backward);

}  // namespace flowtrace_internal

#endif
