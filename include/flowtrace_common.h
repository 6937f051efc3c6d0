/*
 * flowtrace_common.h - what the tracer headers share: the export macro, the
 * methods and the stop reasons of both tracer families (ft_trace in
 * flowtrace.h, ft_advect in flowtrace_fields.h). Included by each of them;
 * standalone.
 */
#ifndef FLOWTRACE_COMMON_H
#define FLOWTRACE_COMMON_H

#include <stdint.h>

#include "gridkernels.h"

#ifndef FLOWTRACE_API
#  define FLOWTRACE_API GRIDKERNELS_API
#endif

/* Methods (ft_params.method). */
#define FT_EULER 0          /* explicit_euler */
#define FT_HEUN 1           /* flowtrace */
#define FT_HEUN_RASTERIZE 2 /* flowtrace_rasterize */

/* Why a seed's trace stopped (ft_state.reason). FT_RUNNING and
 * FT_BUFFER_FULL are pauses: a later call goes on with that seed. The
 * others are final: a later call skips that seed. */
#define FT_RUNNING 0     /* the call's iteration budget ran out first, or
                            the call was cancelled */
#define FT_LEFT_DOMAIN 1 /* an iteration ended outside the domain (NaN too) */
#define FT_MAX_STEPS 2   /* max_steps iterations were used */
#define FT_OUTSIDE 3     /* started outside the domain or at NaN: not traced */
#define FT_STUCK 4       /* an iteration changed neither the position nor
                            (Heun) the step size, bit for bit: a fixed
                            point, every later iteration would repeat it
                            exactly; the position is final */
#define FT_BUFFER_FULL 5 /* the seed's trajectory buffer is full */

#endif /* FLOWTRACE_COMMON_H */
