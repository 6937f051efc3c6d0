// The tracers' lane passes in SSE2, two lanes at a time (part of every
// x86-64 processor, so built without extra flags).
#define LANE_WIDTH 2
#define LANE_NAMESPACE sse2
#include "lane_passes.h"
