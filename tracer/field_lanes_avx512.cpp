// ft_advect's lane passes in AVX-512, eight lanes at a time (built with
// -mavx512f alone, which has no fused multiply-add either).
#define LANE_WIDTH 8
#define LANE_NAMESPACE avx512
#include "node_passes.h"
