// ft_advect's lane passes in portable code: the path every processor runs,
// two lanes at a time in the compiler's generic vectors (see lanes_scalar.cpp).
#define LANE_WIDTH 2
#define LANE_NAMESPACE scalar
#include "node_passes.h"
