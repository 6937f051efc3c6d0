// Allocation tracking for the benchmark binary. The binary replaces the
// global operator new and delete; the shared libraries' allocations resolve
// to the same replacement, so a window opened around one call of an export
// sees everything that call allocates through new.
#ifndef GRIDKERNELS_BENCH_ALLOC_TRACKING_H
#define GRIDKERNELS_BENCH_ALLOC_TRACKING_H

#include <cstdint>

namespace bench {

struct AllocationFigures {
    uint64_t allocations;  // calls of operator new inside the window
    uint64_t peak_bytes;   // peak of the live requested bytes above the
                           // level at which the window opened
};

// Opens a window: resets the allocation count and the peak.
void open_allocation_window();
// Closes it and returns what happened inside.
AllocationFigures close_allocation_window();

}  // namespace bench

#endif
