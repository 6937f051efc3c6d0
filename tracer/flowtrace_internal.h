// The tracer's internals that the tests reach (they link the library's
// objects directly); nothing here is exported from the shared library.
#ifndef FLOWTRACE_INTERNAL_H
#define FLOWTRACE_INTERNAL_H

#include <cstdint>

#include "flowtrace.h"

#include "cell_field.h"
#include "lane_feed.h"
#include "segment_fill.h"

namespace flowtrace_internal {

// One controlled Heun iteration of one seed: where it ends, the step size
// it leaves, whether it moved the seed, and why the trace would stop there
// (Stop::running: it would go on).
struct StepOutcome {
    Position at;
    double h;
    bool moved;
    Stop why;
};

// One iteration from p with step size h, made by the lane passes that ship
// for `vector_path` (GK_PATH_*; one the processor lacks gives those of
// GK_PATH_SCALAR), in the Heun tracers' domain of the field (margin 1.5).
// p must lie in that domain.
StepOutcome heun_step(const CellField &field, Position p, double h, double direction,
                      double tol, int32_t vector_path);

}  // namespace flowtrace_internal

#endif
