// The cell field's lane passes, compiled once per vector path, each copy in
// its own namespace and with its own instruction set (lanes_*.cpp include
// lane_passes.h); vector_paths.h chooses among them.
//
// Only declarations and plain types live here (see lane_feed.h).
#ifndef FLOWTRACE_LANES_H
#define FLOWTRACE_LANES_H

#include <cstdint>

#include "cell_field.h"
#include "gridkernels.h"
#include "lane_feed.h"

namespace flowtrace_internal {

// The scalars of one tracer call.
struct TraceParams {
    Domain domain;
    double step, direction, tol;
};

// The lane passes of one vector path. raster is null for flowtrace. Each
// runs until its feed runs dry or it stops its seeds on the cancel flag
// (then watch.seen is set).
struct LanePasses {
    void (*euler)(const CellField &f, SeedFeed &feed, const TraceParams &p, Watcher &watch);
    void (*heun)(const CellField &f, SeedFeed &feed, const TraceParams &p, uint8_t *raster,
                 Watcher &watch);
};

}  // namespace flowtrace_internal

#endif
