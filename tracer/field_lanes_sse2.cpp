// ft_advect's lane passes in SSE2, two lanes at a time.
#define LANE_WIDTH 2
#define LANE_NAMESPACE sse2
#include "node_passes.h"
