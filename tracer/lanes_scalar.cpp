// The tracers' lane passes in portable code, one lane at a time: the path
// every processor runs.
#define LANE_WIDTH 1
#define LANE_NAMESPACE scalar
#include "lane_passes.inc"
