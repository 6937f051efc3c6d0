// The cell field: where a position lies (its cell and the fractions within
// it) and the bilinear velocity there, one position at a time. The lane
// passes look up many positions at once with the same formula
// (bilinear.h) and the same cell rule.
//
// Every product and sum is rounded on its own, in the grouping written (the
// build turns contraction into fused multiply-add off).

#include "cell_field.h"

namespace flowtrace_internal {

Domain domain_of(uint64_t n_rows, uint64_t n_cols, double margin)
{
    return Domain{static_cast<double>(n_rows) - margin,
                  static_cast<double>(n_cols) - margin};
}

namespace {

#include "bilinear.h"

// A position's cell index and its fractional parts within the cell.
struct CellPoint {
    uint64_t k;
    double fy, fx;
};

// The cell of a coordinate along an axis of n >= 2 nodes: floor(t) held to
// 0 .. n - 2, NaN taking 0. Inside the grid that is the integer part, as
// modf truncates it (exact through int64_t, and cheap); the comparisons
// come first, so that no coordinate out of range is ever converted.
inline uint64_t nearest_cell(double t, uint64_t n)
{
    const uint64_t last = n - 2;
    if (!(t >= 0)) return 0;
    if (t >= static_cast<double>(last)) return last;
    return static_cast<uint64_t>(static_cast<int64_t>(t));
}

// For every grid that fits in memory the index (n_cols - 1)*i + j is
// exactly the double computation of the algorithm: the cell count is far
// below 2^53.
inline CellPoint cell_point(const CellField &f, uint64_t i, uint64_t j, double y, double x)
{
    return CellPoint{i * (f.n_cols - 1) + j, y - static_cast<double>(i),
                     x - static_cast<double>(j)};
}

inline Velocity velocity_in(const CellField &f, CellPoint c)
{
    const uint64_t k = c.k;
    const BilinearVelocity<double> vel =
        bilinear(f.u0[k], f.ux[k], f.uy[k], f.uxy[k], f.v0[k], f.vx[k], f.vy[k], f.vxy[k], c.fy,
                 c.fx);
    return Velocity{vel.v, vel.u};
}

}  // namespace

Velocity velocity_at(const CellField &field, double y, double x)
{
    return velocity_in(field, cell_point(field, nearest_cell(y, field.n_rows),
                                         nearest_cell(x, field.n_cols), y, x));
}

double direction_of(int32_t backward)
{
    // 1 - 2*backward in 32-bit arithmetic (wrapping, never overflowing),
    // narrowed to its low 8 bits as a signed byte.
    const uint32_t wide = 1u - 2u * static_cast<uint32_t>(backward);
    const int low = static_cast<int>(wide & 0xffu);
    return static_cast<double>(low < 128 ? low : low - 256);
}

}  // namespace flowtrace_internal
