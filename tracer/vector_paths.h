// The vector paths of the lane passes: one table per path holding both
// engines' passes (the cell field's, lanes_*.cpp, and the node field's,
// field_lanes_*.cpp), and the choice among them (vector_paths.cpp). Each
// path is compiled with its own instruction set; every path gives the same
// bits.
#ifndef FLOWTRACE_VECTOR_PATHS_H
#define FLOWTRACE_VECTOR_PATHS_H

#include <cstdint>

#include "lanes.h"
#include "node_field.h"

namespace flowtrace_internal {

// The passes of one vector path.
struct PathPasses {
    const LanePasses &cells;
    const FieldPasses &nodes;
};

// Each path's passes, defined by its sources (lanes_*.cpp: the cell
// field's, field_lanes_*.cpp: the node field's); the x86-64 ones exist only
// in x86-64 builds.
namespace scalar {
extern const LanePasses passes;
extern const FieldPasses field_passes;
}  // namespace scalar
namespace sse2 {
extern const LanePasses passes;
extern const FieldPasses field_passes;
}  // namespace sse2
namespace avx2 {
extern const LanePasses passes;
extern const FieldPasses field_passes;
}  // namespace avx2
namespace avx512 {
extern const LanePasses passes;
extern const FieldPasses field_passes;
}  // namespace avx512

// The passes of a GK_PATH_* path, or null when this processor or build
// lacks it. GK_PATH_AUTO gives those of automatic_path().
const PathPasses *path_passes(int32_t path);

// The widest path this processor offers (GK_PATH_*).
int32_t automatic_path();

// The GK_PATH_* path a request runs on (GK_PATH_AUTO resolved), or -1 when
// this processor or build lacks it.
int32_t available_path(int32_t path);

}  // namespace flowtrace_internal

#endif
