/*
 * flowtrace_ftle.h - finite-time Lyapunov exponents (FTLE) of libflowtrace
 *
 * The FTLE of a seed X over the time span T is
 *
 *     sigma(X) = log(sqrt(lambda_max(C))) / |T|,   C = F^T F,   F = dPhi/dX,
 *
 * with Phi the flow map from t0 to t0 + T. Its ridges are the repelling
 * (T > 0) or attracting (T < 0) structures of the flow. This header adds
 * the flow map of a seed grid through a node-value field (ft_flow_map, on
 * the engine of flowtrace_fields.h) and the step from a flow map to sigma
 * (ft_ftle). Both follow the extended interface of gridkernels.h: a
 * gk_status result, one options record. Included by flowtrace.h, or on its own.
 *
 * Seed grids
 * ----------
 * Seeds are the nodes of a rectilinear grid of ndim = 2 or 3 axes, listed
 * as numpy lists them: (y, x) or (z, y, x). Axis a has shape[a] nodes at
 * the coordinates coords[a][0 .. shape[a] - 1], finite and strictly
 * monotone (ascending or descending; uneven spacing allowed). Seed
 * (k, j, i) has the flat index (k * shape[1] + j) * shape[2] + i (2-D:
 * j * shape[1] + i). Positions and flow-map values are ndim doubles per
 * particle in the same axis order.
 *
 * Definition to the last bit
 * --------------------------
 * Every operation below is one IEEE 754 double operation, rounded on its
 * own (no fused multiply-add), in the grouping written; logarithms are the
 * library's own (see "log" below), so sigma has the same bits on every
 * processor, build, thread count and vector path.
 *
 * Deformation gradient F[i][j] = d Phi_i / d X_j, i, j in axis order:
 *  - without delta (delta = 0), differences of the flow map over the seed
 *    grid. Along axis j at node n with neighbours' values f-, f0, f+ and
 *    spacings h1 = x[n] - x[n-1], h2 = x[n+1] - x[n]:
 *        h1 == h2 (interior):   (f+ - f-) / (h1 + h2)
 *        h1 != h2 (interior):   (a*f- + b*f0) + c*f+, where
 *                               a = -h2 / (h1 * (h1 + h2)),
 *                               b = (h2 - h1) / (h1 * h2),
 *                               c = h1 / (h2 * (h1 + h2))
 *                               (second order on uneven spacing; both
 *                               as numpy.gradient writes them)
 *        first node:            (f[1] - f[0]) / (x[1] - x[0])
 *        last node:             (f[n-1] - f[n-2]) / (x[n-1] - x[n-2])
 *    The edges get these one-sided first-order differences, so every seed
 *    has a value (each axis needs at least 2 nodes). The formula depends
 *    only on the three coordinates around the node, so a tile of the grid
 *    with a halo of one node gives the same bits as the whole grid.
 *  - with delta > 0, an auxiliary stencil of 2*ndim particles per seed, at
 *    the seed moved by -delta and +delta along each axis (particle 2*j is
 *    at -delta along axis j, 2*j + 1 at +delta):
 *        F[i][j] = (Phi_i(2*j + 1) - Phi_i(2*j)) / (2 * delta).
 * Cauchy-Green tensor C[j][k] = (F[0][j]*F[0][k] + F[1][j]*F[1][k])
 *    [+ F[2][j]*F[2][k]], the sum taken in index order.
 * Largest eigenvalue lambda:
 *  - 2x2 [[p, q], [q, r]]: m + sqrt(d*d + q*q), m = 0.5*(p + r),
 *    d = 0.5*(p - r) (closed form; sqrt is correctly rounded).
 *  - 3x3: six cyclic Jacobi sweeps over the planes (0,1), (0,2), (1,2), a
 *    fixed count whatever the data; a rotation whose off-diagonal entry
 *    a_pq is zero is skipped. theta = (a_qq - a_pp) / (2*a_pq),
 *    t = sign(theta) / (|theta| + sqrt(theta*theta + 1)) (|theta| > 2^500:
 *    sign(theta) * (0.5 / |theta|)), c = 1 / sqrt(t*t + 1), s = t*c;
 *    a_pp -= t*a_pq, a_qq += t*a_pq, a_pq = 0, and for the third index r
 *    a_rp = c*a_rp - s*a_rq, a_rq = s*a_rp + c*a_rq (old values on the
 *    right). lambda is the largest diagonal entry after the sweeps, NaN if
 *    one is NaN (within a few units in the last place of the exact
 *    eigenvalue).
 * sigma = (0.5 * log(lambda)) / |T|.
 * log: x = m * 2^k exactly with m in [sqrt(1/2), sqrt(2)), f = m - 1,
 *    s = f / (2 + f), z = s*s, R = z * P(z) with P the Horner polynomial
 *    of the coefficients 2/3, 2/5, ..., 2/23 (each the rounded quotient),
 *    hfsq = 0.5 * (f*f), log = k*ln2_hi + (f - (hfsq - (s*(hfsq + R) +
 *    k*ln2_lo))) with ln2_hi = 0x1.62e42feep-1, ln2_lo = 0x1.a39ef35793c76p-33;
 *    within one unit in the last place. log(0) = -inf (sigma -inf when
 *    the flow map collapses the stencil onto a point).
 * NaN (the quiet NaN 0x7ff8000000000000) where an entry of F is not
 * finite, where the result is not a number, without delta where the
 * seed's own flow-map value is not finite, and wherever a particle the
 * seed's differences use did not reach t0 + T (reached[p] == 0): without
 * delta the seed's own particle and the neighbours its differences read
 * (f- and f+ along each axis, or the two one-sided nodes at an edge);
 * with delta the seed's 2*ndim stencil particles.
 * Periodic axes. With a field model in the options (gk_options.field_model,
 * flowtrace_model.h) that makes axis i periodic, its period P =
 * model->period[i] must be given (finite, > 0: ft_ftle has no field to
 * take n * spacing from); the mesh and radius are not read. A flow map
 * wrapped into the period then differences across the seam: every value
 * f of component i that a difference reads besides the seed's own f0
 * (with delta: besides stencil particle 2*j's value, f0) is taken as
 *     f - k * P,  k = floor((f - f0) * (1.0 / P) + 0.5),
 * (f itself when k is 0) before the formulas above.
 * A rigid motion gives 0 to rounding: |sigma| is then a few units in the
 * last place of the differences, divided by |T|.
 */
#ifndef FLOWTRACE_FTLE_H
#define FLOWTRACE_FTLE_H

#include "flowtrace_fields.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A seed grid (see above). Entries past ndim are ignored. */
typedef struct ft_seed_grid {
    int32_t ndim;            /* 2 or 3 */
    int32_t reserved;        /* must be 0 */
    uint64_t shape[3];       /* nodes along each axis */
    const double *coords[3]; /* shape[a] node coordinates of each axis */
} ft_seed_grid;

/*
 * ft_ftle - the FTLE of every seed of a grid from its flow map.
 *   grid       the seed grid; n_seeds = shape[0] * ... * shape[ndim-1].
 *              Without delta every axis needs at least 2 nodes and its
 *              coordinates; with delta the coordinates are not read (may
 *              be NULL) and axes may have any length.
 *   delta      0: differences over the grid; > 0 (finite): the auxiliary
 *              stencil at +-delta.
 *   positions  the flow map, read only: without delta n_seeds * ndim
 *              doubles (seed p at positions[p * ndim]); with delta
 *              n_seeds * 2*ndim * ndim doubles (stencil particle q of
 *              seed p at positions[(p * 2*ndim + q) * ndim]).
 *   reached    NULL (every particle reached t0 + T), or one byte per
 *              particle of positions, nonzero where it reached t0 + T.
 *   duration   T, finite and nonzero; negative for a backward flow map.
 *   sigma      n_seeds doubles, written.
 *   options    NULL: defaults (gridkernels.h). The progress counter counts
 *              finished seeds.
 * Returns GK_OK; GK_ERR_ARGUMENT (nothing written) for a NULL grid, an
 * ndim other than 2 or 3, a reserved field that is not 0, a NULL array
 * that the call would read or write, coordinates that are not finite and
 * strictly monotone, an axis of fewer than 2 nodes without delta, a delta
 * that is negative or not finite, a duration that is zero or not finite,
 * sizes whose byte counts overflow 64 bits, or invalid options (a field
 * model among them: invalid, or a periodic axis without its period);
 * GK_ERR_THREADS; GK_CANCELLED (seeds of the chunks finished before the
 * flag was seen hold their sigma, the others are left as they were).
 * Seeds are handed to the threads in chunks; every seed's value depends
 * on its own stencil only. Allocates nothing but the worker threads.
 */
FLOWTRACE_API gk_status ft_ftle(const ft_seed_grid *grid, double delta, const double *positions,
                                const uint8_t *reached, double duration, double *sigma,
                                const gk_options *options);

/*
 * ft_flow_map - the flow map of a seed grid through a node-value field:
 * every particle starts at time t0 and moves towards params->t1 with
 * ft_advect (flowtrace_fields.h), no trajectories kept. The particles are
 * placed, then advected in one ft_advect call with a state, which takes
 * all of them across a few snapshots of a series before any goes on (each
 * snapshot streams from memory about once per thread, not once per chunk
 * of particles). Memory: 24 bytes per particle (its time, steps and step
 * size) besides positions and reasons.
 *   field, params  as for ft_advect; the window must be the whole series.
 *   grid       the seed grid, ndim equal to the field's, coordinates
 *              required (finite, strictly monotone; any axis length).
 *   delta      0: one particle per node, at (coords[0][k], coords[1][j],
 *              ...); > 0 (finite): the 2*ndim stencil particles of every
 *              node, particle 2*j at coords[j][n_j] - delta along axis j
 *              and 2*j + 1 at coords[j][n_j] + delta (one rounding each),
 *              the other coordinates the node's: the layout ft_ftle reads.
 *   t0         the start time of every particle (finite).
 *   positions  n_particles * ndim doubles, written: where each particle
 *              stands at its end, exactly as ft_advect leaves it.
 *   reasons    n_particles bytes, written: its stop reason (FT_REACHED_END
 *              where it reached t1; the reached argument of ft_ftle is
 *              reasons[p] == FT_REACHED_END).
 *   options    NULL: defaults. Threads take chunks of particles in seed
 *              order (to place them, and in every pass of the advection);
 *              the progress counter counts steps; the cancel flag is
 *              polled between rounds of steps.
 * Every particle's result is exactly that of ft_advect on it alone, for
 * every thread count and vector path. Returns GK_OK; GK_ERR_ARGUMENT
 * (nothing written) for what ft_advect refuses of field and params, a
 * grid, delta or t0 as above not met, NULL positions or reasons with
 * particles to write, byte counts that overflow 64 bits, invalid options;
 * GK_ERR_THREADS, GK_ERR_UNSUPPORTED (nothing written); GK_ERR_NO_MEMORY
 * (the 24 bytes per particle could not be had; nothing written);
 * GK_CANCELLED (positions and reasons of the particles not finished are
 * unspecified).
 */
FLOWTRACE_API gk_status ft_flow_map(const ft_node_field *field, const ft_advect_params *params,
                                    const ft_seed_grid *grid, double delta, double t0,
                                    double *positions, uint8_t *reasons,
                                    const gk_options *options);

#ifdef __cplusplus
}
#endif

#endif /* FLOWTRACE_FTLE_H */
