// The rasterizer's segment fill: the 4-connected chain of grid nodes along
// a straight step, clipped to the raster. Internal to the library.
#ifndef FLOWTRACE_SEGMENT_FILL_H
#define FLOWTRACE_SEGMENT_FILL_H

#include <cstdint>

#include "cell_field.h"

namespace flowtrace_internal {

// Node index of a coordinate: floor(t + 0.5). t must be finite and well
// inside the 64-bit range.
int64_t node_of(double t);

// Marks in `raster` the 4-connected chain of nodes along the segment A-B,
// clipped to the raster, from the row-lower endpoint (excluded) to the
// other one (included). Marks nothing outside the raster, nothing for
// non-finite endpoints.
void fill_segment(uint8_t *raster, uint64_t n_rows, uint64_t n_cols,
                  Position a, Position b);

// The rasterizer's fill after an accepted step from a to b, a in the node
// (row, col): only a step that lands more than one node away (distance in
// 64-bit integers) leaves a gap. Updates (row, col) to b's node, the start
// node of the next iteration.
void fill_gap(uint8_t *raster, const CellField &f, Position a, int64_t &row,
              int64_t &col, Position b);

}  // namespace flowtrace_internal

#endif
