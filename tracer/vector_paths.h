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
