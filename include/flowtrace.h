/*
 * flowtrace.h - trace seed points through a steady 2-D velocity field
 * (and, through flowtrace_fields.h and flowtrace_ftle.h, included at the
 * end, advect particles through node-value fields in 2-D and 3-D, steady
 * or unsteady, and form flow maps and FTLE; each of those headers also
 * stands alone)
 *
 * The field lives on a grid of n_rows x n_cols nodes at integer positions.
 * A position is (y, x): y is the row coordinate, x the column coordinate.
 * Between the nodes lie (n_rows - 1) x (n_cols - 1) cells; cell (i, j) covers
 * i <= y < i + 1 and j <= x < j + 1 and has the cell index
 * k = i * (n_cols - 1) + j (row-major, row stride n_cols - 1 cells).
 *
 * The velocity is given per cell as bilinear coefficients. With fy = y - i
 * and fx = x - j, inside cell k
 *
 *     u = ((ux[k]*fx + u0[k]) + uy[k]*fy) + uxy[k]*(fy*fx)    moves x
 *     v = ((vx[k]*fx + v0[k]) + vy[k]*fy) + vxy[k]*(fy*fx)    moves y
 *
 * every operation rounded to double on its own (no fused multiply-add), so
 * results are the same bit for bit on every build of this library.
 *
 * Common arguments of all three tracers
 * -------------------------------------
 *   u0, v0, ux, vx, uy, vy, uxy, vxy
 *           the eight coefficient planes, read only. Each holds one double
 *           per cell, (n_rows - 1) * (n_cols - 1) entries, all indexed by the
 *           same cell index k.
 *   ys, xs  row and column coordinate of each seed, n_seeds entries each.
 *           Read, then overwritten with the seed's final position.
 *   n_seeds number of seeds. 0 returns at once without touching any array.
 *   step    step size. The Heun tracers start every seed with it.
 *   n_rows, n_cols
 *           node counts along y and x.
 *   backward
 *           0 traces forward, 1 backward. The direction factor is
 *           (int8_t)(1 - 2 * backward) converted to double, so 2 gives -3
 *           and 128 gives +1.
 *   max_steps
 *           upper bound on the iterations per seed. 0 leaves every seed
 *           where it is and reads no plane.
 *
 * Domain and seed loop
 * --------------------
 * Each tracer works in the closed box 0 <= y <= n_rows - margin,
 * 0 <= x <= n_cols - margin (margin 1 for explicit_euler, 1.5 for the Heun
 * tracers). Seeds are traced one after another in index order. A seed
 * outside the box is written back unchanged. A traced seed iterates until
 * max_steps iterations are used or an iteration leaves the box; it is then
 * written back where it stands: the first position found outside is not
 * clamped or pulled back. An iteration that leaves everything the next one
 * reads unchanged, bit for bit (explicit Euler: the position; Heun: the
 * position and the step size), is a fixed point: every later iteration
 * would repeat it, so the trace ends there with exactly the result of
 * running on, only sooner. Stagnation points (zero velocity, a land mask
 * of zeros, a velocity too small to change the position) end a trace at
 * once, whatever max_steps says.
 *
 * Behaviour at the edges of the contract
 * --------------------------------------
 *  - A NaN coordinate is outside every domain. A NaN seed is written back
 *    unchanged, nothing is read for it and nothing is marked. A NaN trial
 *    point of the Heun step ends that step without moving and with the step
 *    size unchanged. A NaN position produced by an Euler update ends the
 *    trace and is written back as computed. Infinite coordinates are
 *    outside as well.
 *  - explicit_euler on the far grid lines y = n_rows - 1 or x = n_cols - 1
 *    (inside its domain, but without a cell of their own) reads the last
 *    cell row or column with fy = 1 or fx = 1: the bilinear field's own
 *    value on the grid edge. With n_rows < 2 or n_cols < 2 there are no
 *    cells, and every seed of explicit_euler counts as outside.
 *  - Error estimate of the Heun step: E = |v_avg - v_mid| if that is
 *    strictly greater than |u_avg - u_mid|, else |u_avg - u_mid| (weight 1).
 *    An attempt is accepted when tol / (E + tol/100) > 1, otherwise the
 *    step size shrinks to (0.9*h)*r, or (0.9*h)*0.5 when r <= 0.5 or r is
 *    NaN, and the step is tried again (at most 20 attempts per iteration).
 *    A tol of 0, NaN or +-infinity therefore never moves a seed.
 *
 * What the caller guarantees (nothing is checked)
 * -----------------------------------------------
 *  - ys and xs hold n_seeds doubles each;
 *  - every plane holds (n_rows - 1) * (n_cols - 1) doubles;
 *  - raster (flowtrace_rasterize) holds n_rows * n_cols bytes.
 * Within these sizes nothing outside the arrays is read or written, for
 * any scalar arguments.
 *
 * The tracers allocate nothing, for any sizes (they use about 16 KiB and
 * at most 18 KiB of the calling thread's stack, so a thread with a 32 KiB
 * stack can call them: Python's threading.stack_size(32768) leaves about
 * 26 KiB at a ctypes call), keep no state between calls and are
 * reentrant: concurrent calls are safe as long as no array that one call
 * writes (ys, xs, raster) is shared with another call. Seeds are traced
 * several at a time, on the widest vector unit the processor offers (SSE2,
 * AVX2 or AVX-512 on x86-64, portable code elsewhere), and, for long traces
 * over large fields, in an order sorted by position that lives on the
 * stack (chunks of up to 16384 seeds in index order, each handed out along
 * a Z-order curve of their cells in sorted windows of 512); each seed's
 * result is exactly that of tracing it alone, on every processor, and only
 * the order in which ys and xs are written back differs.
 */
#ifndef FLOWTRACE_H
#define FLOWTRACE_H

#include <stdint.h>

#include "flowtrace_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * explicit_euler - fixed-step explicit Euler tracer (16 arguments).
 *
 * Domain: 0 <= y <= n_rows - 1, 0 <= x <= n_cols - 1. One iteration looks
 * up (v, u) at the current position and moves
 *     y <- y + (v*step)*direction,   x <- x + (u*step)*direction.
 * Writes only ys and xs.
 */
FLOWTRACE_API void explicit_euler(const double *u0, const double *v0,
                                  const double *ux, const double *vx,
                                  const double *uy, const double *vy,
                                  const double *uxy, const double *vxy,
                                  double *ys, double *xs, uint64_t n_seeds,
                                  double step, uint64_t n_rows,
                                  uint64_t n_cols, int32_t backward,
                                  uint64_t max_steps);

/*
 * flowtrace - Heun's method with step-size control (17 arguments).
 *
 * Domain: 0 <= y <= n_rows - 1.5, 0 <= x <= n_cols - 1.5. One iteration is
 * one controlled Heun step. The step size starts at `step` for every seed,
 * is carried from iteration to iteration and only ever shrinks. A step
 * whose predictor or midpoint lies outside the domain does not move, so
 * such a trace stays put for the rest of its max_steps iterations; a trace
 * ends early only through an accepted point outside the domain.
 *   tol     tolerance of the step-size control (see above).
 * Writes only ys and xs.
 */
FLOWTRACE_API void flowtrace(const double *u0, const double *v0,
                             const double *ux, const double *vx,
                             const double *uy, const double *vy,
                             const double *uxy, const double *vxy,
                             double *ys, double *xs, uint64_t n_seeds,
                             double step, uint64_t n_rows, uint64_t n_cols,
                             int32_t backward, double tol,
                             uint64_t max_steps);

/*
 * flowtrace_rasterize - flowtrace that also marks the grid nodes the traces
 * pass (18 arguments).
 *
 * Traces exactly as flowtrace does and writes back exactly its positions.
 * In addition, in every iteration it sets raster[row * n_cols + col] = 1 at
 * the node of the position the iteration starts from (node of a coordinate
 * t: floor(t + 0.5)), and after an accepted step that lands more than one
 * node away (|row difference| + |column difference| > 1, formed in 64-bit
 * integers, so no grid size overflows it) it marks the
 * 4-connected chain of nodes along the straight segment, clipped to the
 * raster:
 *  - a step that does not decrease the row marks the chain from the start
 *    node (excluded) up to the landing node, or to the last node inside
 *    the raster on the way there;
 *  - a step that decreases the row marks the chain from the landing node
 *    (excluded, like the raster edge it was clipped to) to the start node.
 * The chain never skips a node and never runs past its end node.
 *   tol     tolerance of the step-size control (see above).
 *   raster  n_rows * n_cols bytes, row-major. Only the value 1 is written,
 *           only at visited nodes; the raster is never read or cleared, so
 *           marks accumulate over seeds and calls.
 * Writes only ys, xs and raster.
 */
FLOWTRACE_API void flowtrace_rasterize(const double *u0, const double *v0,
                                       const double *ux, const double *vx,
                                       const double *uy, const double *vy,
                                       const double *uxy, const double *vxy,
                                       double *ys, double *xs,
                                       uint64_t n_seeds, double step,
                                       uint64_t n_rows, uint64_t n_cols,
                                       int32_t backward, double tol,
                                       uint8_t *raster, uint64_t max_steps);

/* ======================================================================
 * Extended interface
 *
 * One entry point, ft_trace, runs any of the three tracers with a status
 * result (see gridkernels.h), on several threads and vector paths, with
 * optional per-seed resumable state and optional trajectories. With no
 * state and no trajectories it gives exactly the bits of the plain export
 * of its method; with them, the final positions (and raster) of any
 * sequence of calls that finishes every seed are exactly those of one
 * plain call.
 * ====================================================================== */

/* The field of a call: the eight planes and the node counts, as above. */
typedef struct ft_field {
    const double *u0, *v0, *ux, *vx, *uy, *vy, *uxy, *vxy;
    uint64_t n_rows, n_cols;
} ft_field;

/* Methods (ft_params.method): FT_EULER, FT_HEUN, FT_HEUN_RASTERIZE, in
 * flowtrace_common.h. */

/* The scalar arguments of the plain exports. tol is read by the Heun
 * methods only. */
typedef struct ft_params {
    int32_t method;
    int32_t backward;
    double step;
    double tol;
    uint64_t max_steps;
} ft_params;

/* Why a seed's trace stopped (ft_state.reason): FT_RUNNING ... FT_BUFFER_FULL,
 * in flowtrace_common.h. */

/*
 * Per-seed state that lets a trace be split over several calls, arrays of
 * n_seeds entries owned by the caller. Zero-filled arrays are fresh seeds.
 *   iterations  iterations done so far (0: not started), read and written.
 *   h           Heun methods: the current step size, read when the seed was
 *               started (iterations > 0, or reason FT_BUFFER_FULL), written
 *               for every seed the call does not skip; not used by FT_EULER
 *               (may be NULL there).
 *   reason      FT_* above, read and written. A seed whose reason is final
 *               (or any value other than FT_RUNNING and FT_BUFFER_FULL) is
 *               skipped: none of its entries, nor ys, xs, is written, and its
 *               trajectory in this call is empty.
 *   budget      at most this many iterations per seed in this call; 0 is
 *               no limit.
 * A seed keeps its position in ys, xs between calls; its domain test is
 * made again when a call goes on with it (outside it then stops with
 * FT_LEFT_DOMAIN). When an iteration both ends outside and uses the last
 * allowed iteration, the reason is FT_LEFT_DOMAIN; a stuck iteration that
 * is the last allowed one gives FT_STUCK.
 */
typedef struct ft_state {
    uint64_t *iterations;
    double *h;
    uint8_t *reason;
    uint64_t budget;
} ft_state;

/*
 * Trajectories: every position a seed's trace passes, in order: the seed
 * itself (in the call that starts it fresh), then the position after every
 * iteration that changed it (Heun: an accepted step; explicit Euler: every
 * iteration but a final FT_STUCK one), exactly the doubles the trace
 * computes; no point is listed twice in a row. A seed that is not
 * traced (FT_OUTSIDE) lists nothing; a seed with max_steps 0 inside the
 * domain lists itself. Seed s writes (y, x) pairs at
 * points[2 * (s * capacity + i)], i = 0, 1, ..., counts[s] - 1, restarting
 * at i = 0 in every call, so the lists of successive calls joined are the
 * trajectory of one call. A seed that would write more than capacity
 * positions pauses with FT_BUFFER_FULL before the iteration that would
 * write, which a later call makes again. Needs a state.
 */
typedef struct ft_paths {
    double *points;     /* n_seeds * capacity * 2 doubles, written */
    uint64_t capacity;  /* positions per seed, at least 1 */
    uint64_t *counts;   /* n_seeds entries, written */
} ft_paths;

/*
 * ft_trace - trace seeds with params->method.
 *   field, params  required.
 *   ys, xs         n_seeds entries each, as in the plain exports.
 *   raster         FT_HEUN_RASTERIZE: n_rows * n_cols bytes; otherwise
 *                  ignored (may be NULL). Threads share it safely.
 *   state          NULL: each seed is traced to its end in this call.
 *   paths          NULL: no trajectories; otherwise state is required.
 *   options        NULL: defaults (gridkernels.h).
 * Required pointers: ys, xs, the state's iterations and reason (and h for
 * the Heun methods) and the paths' points and counts whenever n_seeds > 0;
 * the eight planes (and the raster of FT_HEUN_RASTERIZE) when moreover
 * max_steps > 0 and n_rows, n_cols >= 2, the only calls that can read them.
 * Returns GK_OK, GK_ERR_ARGUMENT (a required pointer is NULL, an unknown
 * method, an invalid thread count or vector path, paths without state, a
 * zero capacity, sizes whose byte counts overflow 64 bits), GK_ERR_THREADS,
 * GK_ERR_UNSUPPORTED or GK_CANCELLED (below); on an error nothing was
 * written. Long traces over a field larger than the caches take the seeds
 * in one order along a Z-order curve of their cells, which the call's
 * threads sort together first (settling the seeds they do not trace);
 * otherwise in index order. The seeds go to the threads in chunks of that
 * order, large ones first and down to 32, and a thread that runs out takes
 * over the back half of another's; never more threads run than there are
 * chunks of 32 seeds. Unlike the plain exports, ft_trace allocates: the
 * worker threads (without a team), 12 bytes per seed for the curve order
 * (also on one thread) and a queue per thread; short of
 * that memory it traces in index order, or on the calling thread alone,
 * with the same results.
 *
 * How ft_trace and ft_advect differ, per call (max_steps 0, Heun on a
 * cancel, seeds a cancel leaves unreached): flowtrace_fields.h, "ft_trace
 * and ft_advect side by side".
 *
 * Cancelling (options->cancel). Each thread reads the flag once per round
 * of its seeds in flight (a round advances each of them by one iteration,
 * or by one attempt of a Heun iteration). A flag already set when the call
 * begins returns GK_CANCELLED with nothing written. Once a thread sees it
 * set, every seed it has in flight stops at the start of its current
 * iteration, as if its budget had run out (the attempts of an unfinished
 * Heun iteration are dropped: they moved nothing), no seed is taken any
 * more, and the call returns GK_CANCELLED (also when, by then, every seed
 * had finished). With a state:
 *  - a stopped seed pauses with FT_RUNNING, its iterations, h, position
 *    and trajectory count written consistently; a seed stopped before its
 *    first iteration ever finished is left exactly as it was (iterations
 *    and reason unchanged, h and position as before) and lists nothing;
 *  - seeds the call never reached are untouched but for counts[s] = 0
 *    (in curve order every seed is reached as the order is formed: one
 *    that is not traced is settled then, as a complete call settles it);
 *  - seeds that finished before the flag was seen are final as usual;
 * so a later call with the same state resumes every paused seed, and the
 * joined results (positions, raster, state, trajectories) are exactly
 * those of one uninterrupted call. Without a state each seed is left where
 * its trace stood, somewhere along its trajectory, and cannot be resumed:
 * hosts wanting resumable cancels pass a state.
 *
 * Progress (options->progress). The call adds the iterations it makes to
 * the counter: each thread adds in batches while it runs (at least every
 * 8192 of its iterations, and when it stops), so a host polling the counter
 * sees it advance. When the call returns, the counter has grown by exactly
 * the iterations made in this call: with a state, the sum over the seeds
 * of the growth of iterations[s]; the attempts of a Heun iteration
 * dropped by a cancel or undone by a full buffer are not counted.
 */
FLOWTRACE_API gk_status ft_trace(const ft_field *field, const ft_params *params,
                                 double *ys, double *xs, uint64_t n_seeds,
                                 uint8_t *raster, ft_state *state,
                                 const ft_paths *paths,
                                 const gk_options *options);

/*
 * ft_velocity - the field's bilinear velocity at n positions, exactly as
 * the tracers compute it.
 *   field      required; the eight planes are read only when n > 0.
 *   ys, xs     n positions (y the row, x the column coordinate), read.
 *   v, u       n entries each, written: v moves y, u moves x, the formula
 *              at the top of this header with every operation rounded on
 *              its own, so each value has the bits a tracer's lookup at
 *              that position has, on every build and processor.
 *   options    NULL: defaults (gridkernels.h).
 * The cell: along each axis floor(t), held to the existing cells
 * 0 .. n - 2 (n the axis' node count), and the fraction t minus that cell.
 * So a position inside the grid reads the cell that holds it; one on the
 * far grid lines (y = n_rows - 1 or x = n_cols - 1) reads the last cell
 * row or column with the fraction 1, as explicit_euler does; one outside
 * the grid extrapolates the nearest cell's formula (the fraction is then
 * below 0 or above 1), and an infinite coordinate gives what the formula
 * gives (an infinity or NaN). A NaN coordinate gives NaN for both v and u.
 * v and u may be ys and xs themselves (each position is read before its
 * velocity is written); any other overlap is undefined.
 * Returns GK_OK; GK_ERR_ARGUMENT (invalid options, a NULL field, or with
 * n > 0 a NULL array or plane, or fewer than 2 x 2 nodes, which have no
 * cell; sizes whose byte counts overflow 64 bits) with nothing written;
 * GK_CANCELLED when the cancel flag was set before the call (nothing
 * written) or is seen set, between blocks of 4096 positions, during it
 * (then v, u hold the velocities of a first part of the positions, and the
 * rest is untouched). The progress counter grows by the positions done, a
 * block at a time. Runs on the calling thread with portable code: the
 * threads and vector_path options are checked and otherwise unused.
 * Allocates nothing.
 */
FLOWTRACE_API gk_status ft_velocity(const ft_field *field, const double *ys,
                                    const double *xs, uint64_t n, double *v,
                                    double *u, const gk_options *options);

/* The vector path GK_PATH_AUTO selects on this processor (GK_PATH_*). */
FLOWTRACE_API int32_t ft_vector_path(void);

#ifdef __cplusplus
}
#endif

/* ft_advect: node-value fields in 2-D and 3-D, steady or unsteady. */
#include "flowtrace_fields.h"
/* ft_ftle and ft_flow_map: finite-time Lyapunov exponents of seed grids. */
#include "flowtrace_ftle.h"

#endif /* FLOWTRACE_H */
