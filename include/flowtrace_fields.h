/*
 * flowtrace_fields.h - advect particles through velocity given at grid
 * nodes: 2-D or 3-D, steady or a series of snapshots in time, on axes in
 * physical coordinates (included by flowtrace.h, or on its own; part of
 * libflowtrace's extended interface, see gridkernels.h).
 *
 * Axes, positions and components
 * ------------------------------
 * A field has ndim = 2 or 3 axes, in the order numpy and CF data have them:
 * (y, x) or (z, y, x). A position is given in that order, so a particle of
 * a 3-D field is three doubles (z, y, x). The velocity components are u
 * (moves x), v (moves y) and w (moves z, 3-D only), in physical units of
 * the axes per unit of time.
 *
 * Each axis has n >= 2 nodes, either uniform (node i at origin + i*spacing,
 * spacing finite and nonzero with 1/spacing finite, negative for a
 * descending axis) or at the
 * coordinates of a strictly monotone array (ascending or descending, any
 * spacing). Node values are stored as float32 or float64 (FT_FLOAT32,
 * FT_FLOAT64); every computation is in double (a float32 value converts
 * exactly).
 *
 * Snapshot layout. A snapshot of one component is addressed by a pointer to
 * its node (0, 0[, 0]) and one stride per axis, in elements (not bytes),
 * shared by all components and snapshots: the node (i, j) of a 2-D field is
 * at p[i*strides[0] + j*strides[1]], the node (i, j, k) of a 3-D field at
 * p[i*strides[0] + j*strides[1] + k*strides[2]]. Strides may be negative
 * or zero (a broadcast axis); a C-ordered (z, y, x) array has strides
 * (ny*nx, nx, 1).
 *
 * Time
 * ----
 * A steady field has n_times = 0 and one snapshot per component. An
 * unsteady field is a series of n_times >= 2 snapshots at the strictly
 * increasing finite times[0 .. n_times-1], each interval's length and its
 * inverse finite; between the two snapshots that
 * bracket a time the velocity is linear in time. The series' time range is
 * [times[0], times[n_times-1]]; nothing is ever extrapolated beyond it.
 *
 * Time interval k is [times[k], times[k+1]], k = 0 .. n_times-2. A particle
 * moving forward at time t uses the interval with times[k] <= t <
 * times[k+1]; moving backward, the one with times[k] < t <= times[k+1]. No
 * step ever crosses a snapshot time (a step that would is shortened to land
 * on it exactly), so every step reads exactly the two snapshots k and k+1 of
 * its interval and nothing else.
 *
 * Window. The caller need not hold the whole series in memory: the field
 * holds a window of window_count consecutive snapshots, window_first ..
 * window_first + window_count - 1 (pointer e of u, v, w is snapshot
 * window_first + e), while times lists the whole series. A particle whose
 * next step needs an interval the window lacks pauses with FT_NEED_WINDOW,
 * and the call reports, in the state, the snapshots that the waiting
 * particles need (ft_advect_state.need_first, need_last). Calling again
 * with the same state and a window holding them goes on where each particle
 * paused. Because a step depends only on its own interval's two snapshots
 * and on the particle's own state, the results (positions, times, reasons,
 * steps, step sizes, trajectories) are bit-identical to one call with the
 * whole series in memory, for every sequence of windows. (A call with a
 * state, no budget and no trajectories goes through a long window that way
 * itself, a few snapshots at a time, so that every particle crosses an
 * interval while its data is in cache; the results are the same bits.)
 *
 * Interpolation, to the last bit
 * ------------------------------
 * Every operation below is rounded to double on its own, in exactly the
 * grouping written (no fused multiply-add), so results are the same bit for
 * bit on every build, thread count, vector path and processor.
 *
 *   lerp(a, b, f) = a + (b - a) * f
 *
 * Locating a coordinate p on an axis of n nodes gives a cell i in
 * [0, n-2] and a fraction f:
 *   uniform axis:    g = (p - origin) * r, with r = 1.0 / spacing formed
 *                    once per call. p is inside when 0 <= g <= n-1 (NaN is
 *                    outside); i = floor(g), but n-2 when g = n-1; f = g - i.
 *   coordinate axis: c = coords. p is inside when it lies between c[0] and
 *                    c[n-1] inclusive (NaN is outside); i is the largest
 *                    index <= n-2 whose c[i] is at or before p along the
 *                    axis' direction (c[i] <= p ascending, c[i] >= p
 *                    descending); f = (p - c[i]) * (1.0 / (c[i+1] - c[i])).
 * A position is inside the domain when every coordinate is inside its axis.
 *
 * The value of a component at a located position in one snapshot, with a
 * the node values (indices relative to the cell's first node):
 *   2-D (y, x): lerp(lerp(a[0][0], a[0][1], fx), lerp(a[1][0], a[1][1], fx), fy)
 *   3-D (z, y, x): with  e(dz, dy) = lerp(a[dz][dy][0], a[dz][dy][1], fx),
 *        lerp(lerp(e(0,0), e(0,1), fy), lerp(e(1,0), e(1,1), fy), fz)
 * A NaN at any node of the cell therefore gives NaN velocity everywhere in
 * the cell (land masks are NaN).
 * Unsteady: at time tau in interval k, with s_k and s_k1 the values in
 * snapshots k and k+1,
 *   ft = (tau - times[k]) * (1.0 / (times[k+1] - times[k])),
 *   value = lerp(s_k, s_k1, ft).
 *
 * Field models
 * ------------
 * A field model (gk_options.field_model: degrees on a sphere, periodic
 * axes, coasts, depth, curvilinear grids, C-grid velocities, a cell
 * field) changes what the sections above compute, each to the last bit:
 * see flowtrace_model.h (included below), which defines ft_field_model.
 *
 * Steps
 * -----
 * A particle moves from its time t towards params->t1: forward when
 * t1 > t, backward when t1 < t (dir = +1 or -1; particles of one call may
 * go either way). A step of size h > 0 has the signed size hs = h * dir;
 * f(tau, y) is the velocity (components in position order) at time tau and
 * position y, and vector operations below are per component.
 *
 * Landing. Before each step, the next boundary is the nearest of t1 and,
 * for an unsteady field, the far end of the particle's time interval.
 * With rem = (boundary - t) * dir, a step of proposed size h that satisfies
 * rem <= h * (1 + 2^-16) is shortened (or stretched by that sliver) to land
 * exactly: h = rem, and the step's end time is the boundary itself;
 * otherwise the end time is t + hs. Rounding drift of repeated steps thus
 * never leaves a sliver step before a snapshot time or t1.
 *
 *   t_half = t + hs * 0.5        (the time of the middle stages)
 *   t_end  = the step's end time (above)
 *
 * FT_EULER   y' = y + k1 * hs, k1 = f(t, y).
 * FT_RK4     k1 = f(t, y)
 *            k2 = f(t_half, y + k1 * (hs * 0.5))
 *            k3 = f(t_half, y + k2 * (hs * 0.5))
 *            k4 = f(t_end,  y + k3 * hs)
 *            y' = y + (((k1 + (k2 + k2)) + (k3 + k3)) + k4) * (hs / 6)
 *            Euler and RK4 step with h = params->dt (before landing).
 * FT_HEUN    the library's controlled Heun step (flowtrace.h), in time:
 *            k1 = f(t, y), p = y + k1 * hs, k2 = f(t_end, p),
 *            a = (k1 + k2) * 0.5, m = y + a * (hs * 0.5), k3 = f(t_half, m),
 *            E = |a_x - k3_x|, replaced by |a_y - k3_y| if that is
 *            strictly greater, then by |a_z - k3_z| if that is strictly
 *            greater; r = tol / (E + tol / 100). The attempt (of size
 *            ha, after landing) is accepted when r > 1: y' = y + a * hs.
 *            Otherwise h = (0.9 * ha) * r, or (0.9 * ha) * 0.5 when
 *            r <= 0.5 or r is NaN, and the attempt is made again from the
 *            same point (landing is decided again). One step makes at most
 *            20 attempts; a step whose 20 attempts all fail ends without
 *            moving (it counts as a step, the time stays). h starts at
 *            params->dt and never grows: an accepted attempt keeps the h
 *            it started from (landing shortens only the attempt).
 * FT_RK45    Dormand–Prince 5(4), attempts of size ha (after landing):
 *            seven stages k1 .. k7 at times t + c_i * hs
 *            (c = 0, 1/5, 3/10, 4/5, 8/9; t_end for c6 = c7 = 1), stage i
 *            at y + ((..((a_i1 * k1 + a_i2 * k2) + a_i3 * k3)..)
 *            + a_i,i-1 * k_i-1) * hs over the nonzero a_ij; stage 7's
 *            point (the b_i, which are a_7i) is y'. k7 = f(t_end, y') is
 *            the next step's k1 when that step starts in the same interval
 *            (the same bits as computing it again). The constants are the
 *            doubles nearest the tableau's fractions. The error estimate
 *            per component is e = (sum in order of i of d_i * k_i) * hs
 *            over the nonzero d_i, d = b - b* (71/57600, -71/16695,
 *            71/1920, -17253/339200, 22/525, -1/40 for k1, k3 .. k7),
 *            scaled by sc = atol + rtol * max(|y|, |y'|); with q = e / sc,
 *            err = sqrt(((q_z * q_z + q_y * q_y) + q_x * q_x) / 3) (2-D:
 *            (q_y * q_y + q_x * q_x) / 2). The attempt is accepted when
 *            err <= 1. fac = 0.9 / root5(err) limited to [0.2, 5] (5 when
 *            err is 0, 0.2 when it is NaN). Accepted: the next h is
 *            ha * fac, but at least the h before landing when landing
 *            shortened the attempt, and at most dt_max. Rejected:
 *            h = ha * min(fac, 1) and the attempt is made again. h starts
 *            at params->dt.
 *            root5(x), a fifth root by basic operations only: x is limited
 *            to [2^-500, 2^500] (which leaves fac unchanged); with e the
 *            exponent of x (x = m' * 2^e, 1 <= m' < 2) and q = floor(e/5),
 *            m = x * 2^(-5q) (exact, 1 <= m < 32); y = 1 + (m - 1) * (1/31),
 *            then 8 times y = y * 0.8 + (m / ((y * y) * (y * y))) * 0.2;
 *            root5 = y * 2^q.
 * A step whose end time equals its start time (t + hs == t) is not taken:
 * the particle stops with FT_STEP_TOO_SMALL (every method). Heun and RK45
 * also stop so when a rejection leaves a size below dt_min; the particle
 * stays where the step would have started, and the state keeps that size.
 *
 * Stop reasons (uint8_t per particle; codes shared with ft_trace)
 * ----------------------------------------------------------------
 *   FT_REACHED_END    reached t1: the last step landed on it exactly.
 *   FT_MAX_STEPS      params->max_steps steps done (counted over calls).
 *   FT_LEFT_DOMAIN    a step needed a position outside the domain (a stage
 *                     point or its end point): the step is not taken, the
 *                     particle stays at that step's start, inside.
 *   FT_LEFT_TIME      unsteady: the particle reached the end of the series'
 *                     time range in its direction before t1 (it stands
 *                     exactly at times[0] or times[n_times-1]).
 *   FT_NAN_VELOCITY   a stage velocity had a NaN component: the step is
 *                     not taken, the particle stays at its start.
 *   FT_STEP_TOO_SMALL a step that would not advance the time, or (Heun,
 *                     RK45) a size below dt_min: see above.
 *   FT_OUTSIDE        not traced: the start position is outside the domain
 *                     (or NaN), or the start time is not finite or, for an
 *                     unsteady field, outside the series' time range.
 * Within a step the stages are evaluated in order, and the first that
 * fails (its point outside: FT_LEFT_DOMAIN; a NaN component:
 * FT_NAN_VELOCITY) gives the reason; then the end point is tested.
 * and the pauses, after which a later call with the state goes on:
 *   FT_RUNNING        the call's budget of steps ran out, or the call was
 *                     cancelled, before the particle stopped.
 *   FT_BUFFER_FULL    the trajectory buffer is full (the step that would
 *                     write is made again by the next call).
 *   FT_NEED_WINDOW    the next step needs snapshots the window lacks.
 * Checked in this order before each step: t == t1 (FT_REACHED_END), then
 * the end of the time range (FT_LEFT_TIME), then the step budget
 * (FT_MAX_STEPS, then FT_RUNNING), then the window (FT_NEED_WINDOW), then
 * the trajectory buffer (FT_BUFFER_FULL: a particle whose buffer is full
 * pauses before its next step). A
 * particle whose start time equals t1 stops at once with FT_REACHED_END
 * and zero steps (but FT_OUTSIDE first, when its position is outside).
 *
 * Each particle's sequence of steps, and so its result, depends only on its
 * own position, time and state, the field and the parameters: never on the
 * other particles, the thread count, the vector path or the window.
 *
 * ft_trace and ft_advect side by side
 * -----------------------------------
 * Both tracer families run on the library's one engine: seeds handed to
 * the same threads in the same guided chunks with work stealing (along a
 * curve over the field, where it is larger than the caches and the traces
 * are long), 32 in flight per thread, the cancel flag read once per round,
 * progress counted in steps. Three behaviours differ, per call, and callers may rely on
 * each:
 *   max_steps = 0   ft_trace: no iteration (every seed is written back
 *                   where it stands; no plane is read).
 *                   ft_advect: no limit (a call runs as many steps as dt
 *                   and t1 ask for).
 *   Heun on a       ft_trace: a seed between the attempts of an iteration
 *   cancel          drops them (they moved nothing) and keeps the step size
 *                   the iteration began with, so that a later call makes
 *                   that iteration again, exactly.
 *                   ft_advect: a particle between the attempts of a step
 *                   finishes the step (up to its accepted or 20th attempt)
 *                   before it pauses.
 *   seeds a cancel  ft_trace: their trajectory counts (paths->counts) are
 *   leaves          written 0, nothing else of theirs (in curve order, a
 *   unreached       seed that is not traced is settled as the order is
 *                   formed, as a complete call settles it).
 *                   ft_advect: nothing of theirs is written.
 */
#ifndef FLOWTRACE_FIELDS_H
#define FLOWTRACE_FIELDS_H

#include <stddef.h>
#include <stdint.h>

#include "flowtrace_common.h"
#include "flowtrace_model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Storage type of the node values (ft_node_field.dtype). */
#define FT_FLOAT64 0
#define FT_FLOAT32 1

/* Methods of ft_advect (ft_advect_params.method). FT_EULER and FT_HEUN are
 * the values of ft_trace's methods of the same name (flowtrace.h). */
#define FT_RK4 3   /* classic Runge-Kutta, fixed step */
#define FT_RK45 4  /* Dormand–Prince 5(4), adaptive */

/* Stop reasons beyond ft_trace's (FT_RUNNING 0, FT_LEFT_DOMAIN 1,
 * FT_MAX_STEPS 2, FT_OUTSIDE 3, FT_BUFFER_FULL 5; ft_advect never gives
 * FT_STUCK). */
#define FT_REACHED_END 6     /* reached t1 */
#define FT_LEFT_TIME 7       /* reached the end of the series' time range */
#define FT_NAN_VELOCITY 8    /* a stage velocity was NaN */
#define FT_STEP_TOO_SMALL 9  /* the adaptive step fell below dt_min */
#define FT_NEED_WINDOW 10    /* pause: the window lacks the next interval */

/* One axis: n nodes, uniform (coords NULL: node i at origin + i*spacing) or
 * at coords[0 .. n-1] (strictly monotone; origin and spacing ignored). */
typedef struct ft_axis {
    uint64_t n;
    double origin;
    double spacing;
    const double *coords;
} ft_axis;

/*
 * A velocity field given at grid nodes.
 *   ndim          2 (positions (y, x)) or 3 (positions (z, y, x)).
 *   dtype         FT_FLOAT64 or FT_FLOAT32: what u, v, w point to.
 *   axes          axes[0 .. ndim-1] in position order: (y, x) or (z, y, x).
 *   strides       strides[0 .. ndim-1], in elements, per axis in the same
 *                 order, shared by every component and snapshot.
 *   u, v, w       per component an array of window_count pointers (one per
 *                 snapshot of the window; steady: window_count = 1), each to
 *                 that snapshot's node (0, 0[, 0]). w is for 3-D only
 *                 (ignored, may be NULL, in 2-D).
 *   n_times       0: steady (window_first must be 0, window_count 1 and
 *                 times is not read); else the number of snapshots of the
 *                 whole series, at least 2.
 *   times         n_times strictly increasing finite times; every
 *                 interval times[i] - times[i-1] and its inverse finite.
 *   window_first, window_count
 *                 the snapshots the pointers hold: at least 1, and
 *                 window_first + window_count <= n_times. A window that is
 *                 not the whole series needs a state (ft_advect_state).
 * The caller guarantees that every node of every snapshot a pointer names
 * is readable at the offsets above; nothing else is read.
 */
typedef struct ft_node_field {
    int32_t ndim;
    int32_t dtype;
    ft_axis axes[3];
    int64_t strides[3];
    const void *const *u;
    const void *const *v;
    const void *const *w;
    uint64_t n_times;
    const double *times;
    uint64_t window_first;
    uint64_t window_count;
} ft_node_field;

/*
 * The scalars of an ft_advect call.
 *   method     FT_EULER, FT_RK4 (fixed step), FT_HEUN, FT_RK45 (adaptive).
 *   reserved   must be 0.
 *   t1         the time every particle moves towards (finite).
 *   dt         the step size (Euler, RK4) or the first step size (Heun,
 *              RK45): finite and > 0.
 *   tol        FT_HEUN: the tolerance of its step control (finite, > 0).
 *   rtol, atol FT_RK45: tolerances (finite, >= 0, not both 0).
 *   dt_min     Heun, RK45: the least step size (>= 0; 0: only a step that
 *              would not change the time stops).
 *   dt_max     RK45: the largest step size (0: no limit; else >= dt).
 *   max_steps  steps per particle over all calls; 0: no limit (a call then
 *              runs as many steps as dt and t1 ask for; the cancel flag
 *              stops it).
 * Fields a method does not use are not checked.
 */
typedef struct ft_advect_params {
    int32_t method;
    int32_t reserved;
    double t1;
    double dt;
    double tol;
    double rtol, atol;
    double dt_min, dt_max;
    uint64_t max_steps;
} ft_advect_params;

/*
 * Per-particle state that lets an advection be split over calls (a budget,
 * a cancel, full trajectory buffers, a window of snapshots), arrays of n
 * entries owned by the caller; zero-filled arrays are fresh particles.
 *   steps      steps done so far, read and written.
 *   h          the step size the next step starts with; 0 marks a particle
 *              not yet started (it starts with params->dt). Read and
 *              written.
 *   budget     at most this many steps per particle in this call; 0: no
 *              limit.
 *   need_first, need_last
 *              written by every call that succeeds or is cancelled: the
 *              lowest and the highest snapshot index that particles
 *              pausing with FT_NEED_WINDOW need (a particle in interval k
 *              needs k and k+1); both 0 when none waits.
 *   waiting    written likewise: how many particles pause with
 *              FT_NEED_WINDOW.
 * With a state, reasons are read too: a particle whose reason is not a
 * pause (FT_RUNNING, FT_BUFFER_FULL, FT_NEED_WINDOW) is skipped, none of
 * its entries written (its trajectory count is 0).
 */
typedef struct ft_advect_state {
    uint64_t *steps;
    double *h;
    uint64_t budget;
    uint64_t need_first, need_last;
    uint64_t waiting;
} ft_advect_state;

/*
 * Trajectories: every point a particle passes, in order: its start (in the
 * call that starts it, h = 0 in the state), then the point after every
 * step that moved it, with its time, exactly the doubles the advection
 * computes. A particle that is not traced (FT_OUTSIDE) lists nothing.
 * Particle s writes point i (i = 0 .. counts[s] - 1, restarting at 0 in
 * every call, so the lists of successive calls joined are the trajectory of
 * one call) at points[(s * capacity + i) * ndim + d] (d = 0 .. ndim-1 in
 * position order) and times[s * capacity + i]. A particle that would write
 * more than capacity points pauses with FT_BUFFER_FULL before its next step,
 * which the next call makes. Needs a state.
 */
typedef struct ft_advect_paths {
    double *points;     /* n * capacity * ndim doubles, written */
    double *times;      /* n * capacity doubles, written */
    uint64_t capacity;  /* points per particle, at least 1 */
    uint64_t *counts;   /* n entries, written */
} ft_advect_paths;

/*
 * ft_advect - move n particles through `field` towards params->t1.
 *   positions  n * ndim doubles, particle s at positions[s * ndim ...] in
 *              position order; read, and written with where each particle
 *              stands when it stops or pauses.
 *   times      n doubles: each particle's time, read and written likewise.
 *   reasons    n bytes, written with each particle's reason; with a state
 *              also read (see ft_advect_state).
 *   state      NULL: every particle is fresh and goes to its end in this
 *              call (then the window must be the whole series).
 *   paths      NULL: no trajectories; otherwise state is required.
 *   options    NULL: defaults (gridkernels.h). The progress counter counts
 *              steps done (the units of state->steps), each thread adding
 *              in batches while it runs (at least every 8192 of its steps,
 *              and when it stops), so that when the call returns it has
 *              grown by exactly the steps made; the cancel flag is polled
 *              between rounds of steps.
 * Written per particle: only the entries of particles the call does not
 * skip. A particle outside the domain or time range is written back
 * unchanged with FT_OUTSIDE.
 * Required pointers when n > 0: positions, times, reasons, the state's
 * steps and h, the paths' points, times and counts, and every snapshot
 * pointer (u, v, and w in 3-D, window_count each), plus coords of the
 * coordinate axes and times of an unsteady field whatever n is. field
 * is required unless the options' field model names a cell field (then
 * it must be NULL, and the eight planes are required when n > 0; see
 * flowtrace_model.h, "A cell field").
 * Returns GK_OK, GK_ERR_ARGUMENT (a required pointer NULL; ndim, dtype or
 * method unknown; an axis with n < 2 or n >= 2^53, a spacing or origin
 * not finite, a zero spacing or one whose inverse 1/spacing is not finite,
 * coords not strictly monotone or not finite, node offsets (strides times
 * node counts) reaching 2^53 elements; n_times 1, times not strictly
 * increasing or not finite, an interval between two times whose length or
 * inverse is not finite, a window outside the series
 * or one without a state that is not the whole series; params out of their
 * ranges; paths without a state or with capacity 0; byte counts that
 * overflow 64 bits; an invalid options record, or a field model in it that
 * is invalid or does not fit the field, see ft_field_model in
 * flowtrace_model.h), GK_ERR_THREADS or
 * GK_ERR_UNSUPPORTED, with nothing written; or GK_CANCELLED: every
 * particle stands at a point of its own trace between steps, with a pause
 * reason or its final one, and, with a state, a later call goes on exactly
 * as if there had been no cancel (particles not yet reached are untouched).
 * Without a state the adaptive methods would start again with dt. Threads
 * take particles as ft_trace's take seeds: guided chunks in index order
 * into a queue per thread, large ones first and down to 32, and a thread
 * that runs out takes over the back half of another's; never more threads
 * run than there are chunks of 32 particles. Allocates nothing but the
 * worker threads (without a team) and a queue per thread (short of that
 * memory, the call runs on the calling thread alone, with the same
 * results), and, on a curvilinear grid with n > 0, its cell lookup (about
 * 8 bytes per bucket and per cell listed in one; short of that memory,
 * the cells are searched without it, with the same results); each thread
 * (the calling one too) uses about 37 KiB and at most 44 KiB of its stack
 * for the particles it has in flight, as do
 * ft_node_velocity and ft_flow_map: a host's helper thread needs a stack of
 * 48 KiB or more for them (ft_trace and the plain exports of flowtrace.h
 * need at most 18 KiB).
 */
FLOWTRACE_API gk_status ft_advect(const ft_node_field *field, const ft_advect_params *params,
                                  double *positions, double *times, uint8_t *reasons,
                                  uint64_t n, ft_advect_state *state,
                                  const ft_advect_paths *paths, const gk_options *options);

/*
 * ft_node_velocity - the interpolated velocity at n points and times: the
 * f(t, y) of the steps above, with the same bits. velocities receives
 * n * ndim doubles in position order ((v, u) or (w, v, u)); a point outside
 * the domain, or (unsteady) a time outside the series' range or in an
 * interval the window lacks, gets NaN in every component. times may be NULL
 * for a steady field. Forward interval rule (times[k] <= t < times[k+1];
 * t = times[n_times-1] uses the last interval). Status and checks as
 * ft_advect; options: threads, vector_path, cancel (progress counts points).
 */
FLOWTRACE_API gk_status ft_node_velocity(const ft_node_field *field, const double *positions,
                                         const double *times, uint64_t n,
                                         double *velocities, const gk_options *options);

/* How a method of ft_advect controls its step size
 * (ft_advect_method.step_control), which says the fields of
 * ft_advect_params it reads (see "Steps"). */
#define FT_STEP_FIXED 0       /* dt throughout: FT_EULER, FT_RK4 */
#define FT_STEP_HEUN 1        /* Heun's rule: tol, dt_min; the size only shrinks */
#define FT_STEP_ERROR_NORM 2  /* an embedded pair's error norm: rtol, atol,
                                 dt_min, dt_max */

/* One method of ft_advect, as ft_advect_method_info describes it. */
typedef struct ft_advect_method {
    int32_t method;        /* its code, for ft_advect_params.method */
    int32_t step_control;  /* FT_STEP_FIXED, FT_STEP_HEUN or FT_STEP_ERROR_NORM */
    const char *name;      /* "euler", "rk4", "heun", "rk45": static, never freed */
} ft_advect_method;

/*
 * ft_advect_method_info - the methods of ft_advect this library has, one
 * per index: index 0, 1, ... (FT_EULER, FT_RK4, FT_HEUN, FT_RK45 in this
 * version), into *out, so that a caller can list them (the Python package
 * takes its methods from here). Returns GK_OK, or GK_ERR_ARGUMENT when
 * out is NULL or index is past the last method (nothing written).
 */
FLOWTRACE_API gk_status ft_advect_method_info(uint32_t index, ft_advect_method *out);

#ifdef __cplusplus
}
#endif

#endif /* FLOWTRACE_FIELDS_H */
