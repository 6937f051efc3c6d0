// What every extended entry point of both libraries does first and last:
// read and check the options record, and turn any exception into a status,
// so that none crosses into C. Header only, internal to the libraries.
#ifndef GRIDKERNELS_CALL_SETUP_H
#define GRIDKERNELS_CALL_SETUP_H

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "gridkernels.h"
#include "thread_team.h"

namespace gridkernels_internal {

// The options of one call, read and checked.
struct CallSetup {
    int threads = 1;                     // 1 or more
    int32_t vector_path = GK_PATH_AUTO;  // GK_PATH_*
    const int32_t *cancel = nullptr;
    uint64_t *progress = nullptr;
    gk_team *team = nullptr;             // the workers to run on, or none
    const ft_field_model *field_model = nullptr;  // node-field calls only

    // Whether the host has asked the call to stop.
    bool cancelled() const
    {
        return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0;
    }
    // Counts n more units of finished work.
    void add_progress(uint64_t n) const
    {
        if (progress != nullptr && n != 0) __atomic_fetch_add(progress, n, __ATOMIC_RELAXED);
    }
};

// The cores this process may run on (its CPU affinity set, which
// `taskset` or a container narrows), at least 1: more threads than that
// would only take turns. Where the set cannot be read, the online cores.
inline int online_cores()
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int allowed = CPU_COUNT(&set);
        if (allowed > 0) return allowed;
    }
#endif
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

// Copies a record that starts with its own size (uint32_t, at least
// `least`) into `out`, whose fields past the caller's size keep their
// values; false when the size is too small or when bytes past the fields
// this library knows are not zero (a newer caller's request must not be
// ignored silently).
template <class Record>
bool read_sized_record(const Record *in, uint32_t least, Record &out)
{
    uint32_t size;
    std::memcpy(&size, in, sizeof size);
    if (size < least) return false;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(in);
    for (uint32_t b = sizeof(Record); b < size; ++b)
        if (bytes[b] != 0) return false;
    std::memcpy(&out, in, size < sizeof out ? size : sizeof out);
    return true;
}

// Reads *options (NULL: the defaults) into `setup`. GK_ERR_ARGUMENT for a
// record smaller than its first version, unknown bytes that are not zero,
// a negative thread count other than -1, an unknown vector path, a
// reserved field that is not zero, a team that is not one or a field
// model on a call that takes none (takes_model false); GK_OK otherwise.
// With a team, the threads are at most the team's.
inline gk_status read_options(const gk_options *options, CallSetup &setup,
                              bool takes_model = false)
{
    setup = CallSetup{};
    if (options == nullptr) return GK_OK;
    gk_options o{};
    if (!read_sized_record(options, GK_OPTIONS_SIZE_1, o)) return GK_ERR_ARGUMENT;

    if (o.threads < -1 || o.reserved != 0) return GK_ERR_ARGUMENT;
    if (o.vector_path < GK_PATH_AUTO || o.vector_path > GK_PATH_AVX512) return GK_ERR_ARGUMENT;
    setup.threads = o.threads == -1 ? online_cores() : (o.threads < 1 ? 1 : o.threads);
    setup.vector_path = o.vector_path;
    setup.cancel = o.cancel;
    setup.progress = o.progress;
    if (o.team != nullptr) {
        if (o.team->magic != team_magic) return GK_ERR_ARGUMENT;
        const int32_t team_threads = o.team->ops->threads(o.team);
        if (setup.threads > team_threads) setup.threads = team_threads;
        setup.team = o.team;
    }
    if (o.field_model != nullptr && !takes_model) return GK_ERR_ARGUMENT;
    setup.field_model = o.field_model;
    return GK_OK;
}

// The status of an exception that reached an entry point: memory that ran
// out (std::bad_alloc, or std::length_error from a container that cannot
// grow) is GK_ERR_NO_MEMORY, a thread that could not be started
// (std::system_error) GK_ERR_THREADS; anything else is a resource that
// could not be had, reported as GK_ERR_NO_MEMORY.
inline gk_status status_of_current_exception() noexcept
{
    try {
        throw;
    } catch (const std::system_error &) {
        return GK_ERR_THREADS;
    } catch (...) {
        return GK_ERR_NO_MEMORY;
    }
}

// Runs body() -> gk_status with no exception leaving: the entry points'
// outermost frame.
template <class Body>
gk_status guarded_call(const Body &body) noexcept
{
    try {
        return body();
    } catch (...) {
        return status_of_current_exception();
    }
}

}  // namespace gridkernels_internal

#endif
