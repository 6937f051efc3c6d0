// Internal interface of the tracer: the building blocks the three exports
// share, visible to the tests (which link the library's objects directly)
// but not exported from the shared library.
#ifndef FLOWTRACE_INTERNAL_H
#define FLOWTRACE_INTERNAL_H

#include <cstdint>

#define FLOWTRACE_API __attribute__((visibility("default")))
#include "flowtrace.h"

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

// Bilinear velocity at a finite position inside the grid. Positions on the
// far grid lines read the last cell row or column with fy = 1 or fx = 1.
Velocity velocity_at(const CellField &field, double y, double x);

// The direction factor (int8_t)(1 - 2*backward) as a double.
double direction_of(int32_t backward);

enum class Step { not_moved, moved };

// One controlled Heun step from (y, x), which must be in_domain. On `moved`
// (y, x) holds the accepted point; h loses one reduction per rejected
// attempt.
Step heun_step(const CellField &field, double &y, double &x, double &h,
               double direction, double tol, double y_max, double x_max);

// Node index of a coordinate: floor(t + 0.5). t must be finite and well
// inside the 64-bit range.
int64_t node_of(double t);

// Marks in `raster` the 4-connected chain of nodes along the segment A-B,
// clipped to the raster, from the row-lower endpoint (excluded) to the
// other one (included). Marks nothing outside the raster, nothing for
// non-finite endpoints.
void fill_segment(uint8_t *raster, uint64_t n_rows, uint64_t n_cols,
                  Position a, Position b);

}  // namespace flowtrace_internal

#endif
