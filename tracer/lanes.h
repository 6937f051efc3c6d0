// The cell field's lane passes, compiled once per vector path, each copy in
// its own namespace and with its own instruction set (lanes_*.cpp include
// lane_passes.inc), and the choice among them (vector_paths.cpp).
//
// Only declarations and plain types live here (see lane_feed.h).
#ifndef FLOWTRACE_LANES_H
#define FLOWTRACE_LANES_H

#include <cstdint>

#include "cell_field.h"
#include "gridkernels.h"
#include "lane_feed.h"

namespace flowtrace_internal {

// The scalars of one tracer call, and the host's cancel flag and progress
// counter (either may be null).
struct TraceParams {
    Domain domain;
    double step, direction, tol;
    const int32_t *cancel;
    uint64_t *progress;
};

// The lane passes of one vector path. raster is null for flowtrace. Each
// returns true when it stopped its seeds on the cancel flag, false when
// its feed ran dry.
struct LanePasses {
    bool (*euler)(const CellField &f, LaneFeed &feed, const TraceParams &p);
    bool (*heun)(const CellField &f, LaneFeed &feed, const TraceParams &p, uint8_t *raster);
};

// One per path; the x86-64 ones exist only in x86-64 builds.
namespace scalar { extern const LanePasses passes; }
namespace sse2 { extern const LanePasses passes; }
namespace avx2 { extern const LanePasses passes; }
namespace avx512 { extern const LanePasses passes; }

// The passes of a GK_PATH_* path, or null when this processor or build
// lacks it. GK_PATH_AUTO gives those of automatic_path().
const LanePasses *lane_passes(int32_t path);

// The widest path this processor offers (GK_PATH_*).
int32_t automatic_path();

// The GK_PATH_* path a request runs on (GK_PATH_AUTO resolved), or -1 when
// this processor or build lacks it; every family of lane passes picks its
// copy by this.
int32_t available_path(int32_t path);

}  // namespace flowtrace_internal

#endif
