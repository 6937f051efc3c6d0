/*
 * gridkernels.h - what the extended entry points of both libraries share
 *
 * Beside their plain exports, libflowtrace (flowtrace.h, prefix ft_) and
 * libseedgrow (seedgrow.h, prefix sg_) offer extended entry points that
 *  - return a status instead of throwing or aborting: no C++ exception
 *    ever crosses them;
 *  - take one options record (threads, vector path, cancel flag, progress
 *    counter, thread team), NULL for defaults;
 *  - give, when they succeed, exactly the bits of the plain export they
 *    extend, for every thread count and vector path.
 * A C host, or any host that must survive running out of memory (Python's
 * ctypes among them), should call these.
 *
 * Both libraries export the gk_ functions below; their copies are the same.
 */
#ifndef GRIDKERNELS_H
#define GRIDKERNELS_H

#include <stddef.h>
#include <stdint.h>

/* The export macro of both libraries (FLOWTRACE_API and SEEDGROW_API
 * stand for it): default visibility while the libraries are built
 * (GRIDKERNELS_BUILDING), nothing for their users. */
#ifndef GRIDKERNELS_API
#  ifdef GRIDKERNELS_BUILDING
#    define GRIDKERNELS_API __attribute__((visibility("default")))
#  else
#    define GRIDKERNELS_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the libraries (and of this header). */
#define GK_VERSION_MAJOR 1
#define GK_VERSION_MINOR 1
#define GK_VERSION_PATCH 0
#define GK_VERSION_NUMBER \
    (GK_VERSION_MAJOR * 10000 + GK_VERSION_MINOR * 100 + GK_VERSION_PATCH)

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
#define GK_CANCELLED 5       /* the cancel flag was seen set; each entry
                                point says what its outputs then hold */

/* Vector paths (gk_options.vector_path). Every path gives the same bits;
 * forcing one is for testing and benchmarking. An entry point with only a
 * portable path (region growing) accepts every value and runs that path. */
#define GK_PATH_AUTO 0    /* the widest the processor offers */
#define GK_PATH_SCALAR 1  /* portable code, on every processor */
#define GK_PATH_SSE2 2
#define GK_PATH_AVX2 3
#define GK_PATH_AVX512 4

/* A thread team (gk_team_create below). */
typedef struct gk_team gk_team;

/* What a node field's coordinates mean beyond flat axes (flowtrace_model.h). */
struct ft_field_model;

/*
 * Options of an extended call; NULL means the defaults. The record starts
 * with its own size, so that later versions can append fields: set it with
 * gk_options_default() (or GK_OPTIONS_INIT) and change what you need.
 *   size         sizeof(gk_options) as the caller compiled it. Less than
 *                GK_OPTIONS_SIZE_1 is GK_ERR_ARGUMENT; bytes past the
 *                fields this library knows must be zero (GK_ERR_ARGUMENT
 *                otherwise), fields past `size` take their defaults (a
 *                record of the first version, GK_OPTIONS_SIZE_1 bytes,
 *                has no team; one of the second, GK_OPTIONS_SIZE_2
 *                bytes, no field model).
 *   threads      1 or 0 (default): the calling thread only; N > 1: N
 *                threads (the calling thread works too); -1: one thread
 *                per core the process may run on (its CPU affinity set,
 *                as `taskset` or a container narrows it). Other negative values are
 *                GK_ERR_ARGUMENT. Without a team, every thread is started
 *                for the call, before any work begins, so a failure to
 *                start one returns GK_ERR_THREADS with nothing written.
 *   vector_path  GK_PATH_* (default GK_PATH_AUTO); other values are
 *                GK_ERR_ARGUMENT.
 *   reserved     must be 0.
 *   cancel       NULL (default), or a flag the host may set to nonzero
 *                from any thread while the call runs. The workers read it
 *                with relaxed atomic loads between units of work; once
 *                they see it set, they finish the unit in hand and the
 *                call returns GK_CANCELLED. Each entry point says what its
 *                outputs then hold. A flag already set before the call
 *                returns GK_CANCELLED with nothing written.
 *   progress     NULL (default), or a counter the call adds its finished
 *                work to (relaxed atomic adds; read it with an atomic
 *                load), never reset: each entry point says what it counts.
 *   team         NULL (default), or a team from gk_team_create(): the
 *                call's threads are then the calling thread and workers
 *                of the team, which are already running, instead of
 *                threads started and ended for this one call. A call asks
 *                for `threads` threads as without a team, and gets at most
 *                gk_team_threads(team) of them. The results are the same
 *                bits either way. Calls sharing a team take turns: one
 *                that finds it busy waits until the call before it ends
 *                (give each host thread that calls at the same time as
 *                others a team of its own if they must not wait). In a
 *                child process forked after the team was created, where
 *                its workers do not exist, calls start their own threads.
 *   field_model  NULL (default: flat axes), or for libflowtrace's
 *                node-field calls (ft_advect, ft_node_velocity,
 *                ft_flow_map) what the field's coordinates mean: degrees
 *                on a sphere, periodic axes (ft_field_model,
 *                flowtrace_model.h); ft_ftle reads its periodic axes. It
 *                belongs to the field (the field record has no room to
 *                grow) and changes the results; every other call takes
 *                NULL only (GK_ERR_ARGUMENT otherwise).
 */
typedef struct gk_options {
    uint32_t size;
    int32_t threads;
    int32_t vector_path;
    int32_t reserved;
    const int32_t *cancel;
    uint64_t *progress;
    gk_team *team;
    const struct ft_field_model *field_model;
} gk_options;

/* The size of the first version of the record (size ... progress). */
#define GK_OPTIONS_SIZE_1 \
    ((uint32_t)(offsetof(gk_options, progress) + sizeof(uint64_t *)))
/* The size of the second version (size ... team). */
#define GK_OPTIONS_SIZE_2 \
    ((uint32_t)(offsetof(gk_options, team) + sizeof(gk_team *)))
/* The size of the third version (size ... field_model): all the fields above. */
#define GK_OPTIONS_SIZE_3 \
    ((uint32_t)(offsetof(gk_options, field_model) + sizeof(void *)))

/* The defaults, as an initializer (C and C++). */
#define GK_OPTIONS_INIT {(uint32_t)sizeof(gk_options), 0, GK_PATH_AUTO, 0, 0, 0, 0, 0}

/* The defaults, as a function result (size set, every other field zero). */
static inline gk_options gk_options_default(void)
{
    gk_options o = GK_OPTIONS_INIT;
    return o;
}

/*
 * A thread team: worker threads that live across calls, so that a call
 * with several threads does not start and end them (the libraries keep no
 * state of their own between calls; the host holds the team and passes it
 * in gk_options.team). Both libraries run on a team created by either.
 *
 * gk_team_create(threads) starts threads - 1 workers (the calling thread
 * of each call is the team's first thread); -1 is one thread per core
 * of the process's CPU affinity set. It returns NULL when threads is 0, below -1 or above 65536, or
 * when the memory or the threads could not be had. Idle workers spin for a few tens of
 * microseconds after a call, then sleep until the next one; a team costs
 * no processor time between calls.
 *
 * gk_team_threads(team) is the team's thread count (1 for NULL).
 *
 * gk_team_destroy(team) ends the workers and frees the team; NULL is a
 * no-op. No call may be using the team, and it must be destroyed before
 * the library that created it is unloaded. In a forked child it frees
 * nothing (the workers belong to the parent).
 */
GRIDKERNELS_API gk_team *gk_team_create(int32_t threads);
GRIDKERNELS_API void gk_team_destroy(gk_team *team);
GRIDKERNELS_API int32_t gk_team_threads(const gk_team *team);

/* The name of a status, "GK_OK" ... "GK_CANCELLED"; "unknown status" for
 * any other value. A static string, never NULL. */
GRIDKERNELS_API const char *gk_status_name(gk_status status);

/* The library's version: "1.1.0" and GK_VERSION_NUMBER as it was built.
 * A host compares them with the header it was compiled against. */
GRIDKERNELS_API const char *gk_version(void);
GRIDKERNELS_API int32_t gk_version_number(void);

#ifdef __cplusplus
}
#endif

#endif /* GRIDKERNELS_H */
