/*
 * gridkernels.h - what the extended entry points of both libraries share
 *
 * Beside their plain exports, libflowtrace (flowtrace.h, prefix ft_) and
 * libseedgrow (seedgrow.h, prefix sg_) offer extended entry points that
 *  - return a status instead of throwing or aborting: no C++ exception
 *    ever crosses them;
 *  - take one options record (threads, vector path), NULL for defaults;
 *  - give, when they succeed, exactly the bits of the plain export they
 *    extend, for every thread count and vector path.
 * A C host, or any host that must survive running out of memory (Python's
 * ctypes among them), should call these.
 */
#ifndef GRIDKERNELS_H
#define GRIDKERNELS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of an extended call. */
typedef int32_t gk_status;
#define GK_OK 0              /* done */
#define GK_ERR_ARGUMENT 1    /* an argument the call checks is invalid;
                                nothing was written */
#define GK_ERR_NO_MEMORY 2   /* memory ran out; each entry point says what
                                its outputs then hold */
#define GK_ERR_THREADS 3     /* the worker threads could not be started;
                                nothing was written */
#define GK_ERR_UNSUPPORTED 4 /* the forced vector path is not available on
                                this processor or build; nothing written */

/* Vector paths (gk_options.vector_path). Every path gives the same bits;
 * forcing one is for testing and benchmarking. */
#define GK_PATH_AUTO 0    /* the widest the processor offers */
#define GK_PATH_SCALAR 1  /* portable code, on every processor */
#define GK_PATH_SSE2 2
#define GK_PATH_AVX2 3
#define GK_PATH_AVX512 4

/*
 * Options of an extended call. A zero-filled record (or a NULL pointer)
 * means the defaults: the calling thread only, the automatic vector path.
 *   threads      1 or 0: the calling thread only; N > 1: N threads (the
 *                calling thread waits); -1: one thread per online core.
 *                Other negative values are GK_ERR_ARGUMENT. Every thread
 *                is started before any work begins, so a failure to start
 *                one returns GK_ERR_THREADS with nothing written.
 *   vector_path  GK_PATH_*.
 */
typedef struct gk_options {
    int32_t threads;
    int32_t vector_path;
} gk_options;

#ifdef __cplusplus
}
#endif

#endif /* GRIDKERNELS_H */
