// ft_advect's and ft_node_velocity's lane passes, on vectors of LANE_WIDTH
// doubles, compiled into the namespace LANE_NAMESPACE by one small source
// file per vector path (field_lanes_*.cpp), each with its own instruction
// set. No include guard: one inclusion per translation unit.
//
// As in the cell field's passes (lane_passes.h), lane_count particles are
// in flight per thread, one per lane, and advance round by round: a round
// makes one step attempt of every lane, stage by stage, each stage a pass
// over all lanes on vectors of LANE_WIDTH of them. Every lane performs
// exactly the operations of its own particle's advection (a vector
// operation rounds each element as the scalar one would; lanes a stage does
// not concern compute too but keep their values), so every width gives the
// same bits. Work that is not the same for every lane (a new cell, a new
// time interval, a stop) is done lane by lane between the passes.
//
// Each lane holds the node values of the cell it last read (for both
// snapshots of its time interval): a particle moves a fraction of a cell
// per stage, so most lookups find their cell held, and only lanes that
// moved into another cell load it, one by one.
//
// The arithmetic is that of flowtrace_fields.h, operation for operation.
// The parts, in the order they build on each other:
//   lane_vectors.h, lane_watch.h  vectors, cancel and progress (both engines)
//   step_rules.h                  the Heun rules (both engines)
//   node_lanes.h                  the lanes' state, moving and retiring lanes
//   axis_locate.h                 locating points on uniform and coordinate axes
//   axis_periodic.h               periodic axes: wrapping, the cell back to node 0
//   curvilinear_locate.h          cells and fractions on a curvilinear grid
//   mesh_spherical.h              degrees on a sphere: the metric's rates
//   curvilinear_nodes.h           components along grid lines turned to x, y
//   coast_boundary.h              land nodes under free-slip, no-slip, stop
//   time_intervals.h              intervals of the series and the window
//   bilinear.h, cell_interpolation.h  a cell field's coefficients and formula
//   face_interpolation.h          C-grid: a cell's face values, linear between faces
//   node_interpolation.h          held cells, (tri)linear and time interpolation
//   step_lanes.h                  what every stepper works on and shares
//   stepper_*.h                   Euler, RK4, Heun, Dormand–Prince 5(4), one
//                                 per row of node_methods.h (NodeSteppers)
//   advection.h                   the rounds, the checks before a step, stops
//   node_sampling.h               ft_node_velocity's points

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>  // node_interpolation.h: two node values per load
#endif

#include "node_field.h"
#include "node_methods.h"
#include "vector_paths.h"

namespace flowtrace_internal {
namespace LANE_NAMESPACE {
namespace {

#include "lane_vectors.h"
#include "lane_watch.h"
#include "step_rules.h"
#include "node_lanes.h"
#include "axis_locate.h"
#include "axis_periodic.h"
#include "curvilinear_locate.h"
#include "mesh_spherical.h"
#include "curvilinear_nodes.h"
#include "coast_boundary.h"
#include "time_intervals.h"
#include "bilinear.h"
#include "cell_interpolation.h"
#include "face_interpolation.h"
#include "node_interpolation.h"
#include "step_lanes.h"
#include "stepper_euler.h"
#include "stepper_rk4.h"
#include "stepper_heun.h"
#include "stepper_dopri.h"

// The stepper of each method, in the order of node_methods (node_methods.h).
using NodeSteppers = StepperList<EulerStepper, Rk4Stepper, HeunStepper, DopriStepper>;
static_assert(NodeSteppers::matches_methods(), "one stepper per method, in the table's order");

#include "advection.h"
#include "node_sampling.h"

}  // namespace

extern const FieldPasses field_passes{advect, sample};

}  // namespace LANE_NAMESPACE
}  // namespace flowtrace_internal
