// The tracers' lane passes in AVX2, four lanes at a time (built with
// -mavx2 alone, which has no fused multiply-add).
#define LANE_WIDTH 4
#define LANE_NAMESPACE avx2
#include "lane_passes.h"
