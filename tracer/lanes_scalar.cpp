// The tracers' lane passes in portable code: the path every processor runs.
// Two lanes at a time in the compiler's generic vectors, which it maps to
// the processor's own two-double vectors (SSE2 on x86-64, Advanced SIMD on
// aarch64) or splits into scalar operations; a vector of one double would
// be slower on both.
#define LANE_WIDTH 2
#define LANE_NAMESPACE scalar
#include "lane_passes.h"
