// Literal transcriptions of the five kernels, written to read like the
// algorithm's text rather than to be fast: modf splits, the cell index
// computed in double, per-call constants recomputed where the text computes
// them, one seed at a time, one binary heap of Heap_elem for every label.
// The differential tests and the benchmarks hold the libraries to these,
// bit for bit. Same signatures as the exports.
#ifndef GRIDKERNELS_REFERENCE_H
#define GRIDKERNELS_REFERENCE_H

#include <cstdint>
#include <vector>

#include "flowtrace.h"

namespace reference {

void explicit_euler(const double *u0, const double *v0, const double *ux,
                    const double *vx, const double *uy, const double *vy,
                    const double *uxy, const double *vxy, double *ys,
                    double *xs, uint64_t n_seeds, double step, uint64_t n_rows,
                    uint64_t n_cols, int32_t backward, uint64_t max_steps);

void flowtrace(const double *u0, const double *v0, const double *ux,
               const double *vx, const double *uy, const double *vy,
               const double *uxy, const double *vxy, double *ys, double *xs,
               uint64_t n_seeds, double step, uint64_t n_rows, uint64_t n_cols,
               int32_t backward, double tol, uint64_t max_steps);

void flowtrace_rasterize(const double *u0, const double *v0, const double *ux,
                         const double *vx, const double *uy, const double *vy,
                         const double *uxy, const double *vxy, double *ys,
                         double *xs, uint64_t n_seeds, double step,
                         uint64_t n_rows, uint64_t n_cols, int32_t backward,
                         double tol, uint8_t *raster, uint64_t max_steps);

void extract_mask(const uint8_t *image, int16_t *labels, uint8_t *mask,
                  const uint64_t *seeds, const uint64_t *neighbors,
                  uint32_t n_seeds, uint8_t n_neighbors, float contrast,
                  float dark_level);

void extract_mask_er(const uint8_t *image, const uint8_t *ref_image,
                     int16_t *labels, uint8_t *mask, const uint64_t *seeds,
                     const uint64_t *neighbors, uint32_t n_seeds,
                     uint8_t n_neighbors, float contrast);

// One iteration of a tracer's seed loop: the position and (Heun) the step
// size after it, and whether it moved the seed (explicit Euler: always).
struct Visit {
    double y, x, h;
    bool moved;
};

// Every iteration the seed loop makes for one seed at (y, x): method 0 is
// explicit_euler, 1 flowtrace; planes are u0, v0, ux, vx, uy, vy, uxy, vxy.
// Empty when the seed is not traced.
std::vector<Visit> trace_one(int method, const double *const planes[8], uint64_t n_rows,
                             uint64_t n_cols, double y, double x, double step,
                             int32_t backward, double tol, uint64_t max_steps);

// The velocity (v, u) the tracers look up at a position inside the grid
// (0 <= y <= n_rows - 1, 0 <= x <= n_cols - 1, the far grid lines
// included).
void velocity_at(const double *const planes[8], uint64_t n_rows, uint64_t n_cols, double y,
                 double x, double &v, double &u);

// ft_advect for one call over the whole series, without state or
// trajectories, one particle at a time as flowtrace_fields.h reads; steps
// and h receive what a state would (0 for a particle not traced). model:
// the field model (gk_options.field_model), null for flat axes; field
// null: the cell field the model names.
void advect(const ft_node_field *field, const ft_advect_params *params, double *positions,
            double *times, uint8_t *reasons, uint64_t n, uint64_t *steps, double *h,
            const ft_field_model *model = nullptr);

// Peak number of queued candidates in the last extract_mask /
// extract_mask_er call on this thread, for the benchmarks' memory figures.
uint64_t last_peak_queue_length();

// Iterations (seed-loop turns) performed by the last tracer call on this
// thread, for the benchmarks' throughput counters.
uint64_t last_iteration_count();

}  // namespace reference

#endif
