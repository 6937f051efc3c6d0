// What a gk_team is to the code that runs on it: a header that names the
// team's own operations. A call reaches the workers only through these, so
// that a team created by one library serves the other (and a library of
// another version): the worker loop that runs is always the creator's.
// Internal to the libraries; the implementation is thread_team.cpp.
#ifndef GRIDKERNELS_THREAD_TEAM_H
#define GRIDKERNELS_THREAD_TEAM_H

#include <cstdint>

#include "gridkernels.h"

namespace gridkernels_internal {

// "gk-team1" while the team lives; cleared when it is destroyed.
constexpr uint64_t team_magic = 0x316d6165742d6b67ull;

// The largest team gk_team_create makes.
constexpr int32_t most_team_threads = 65536;

struct TeamOps {
    // The team's thread count, the calling thread of a call included.
    int32_t (*threads)(const gk_team *team);
    // Runs work(context, 0) on the calling thread and work(context, t) for
    // t = 1 .. n - 1 on the workers that join before the calling thread
    // has finished its own part (a worker that arrives later has nothing
    // to do: the work is shared out dynamically), then waits until every
    // worker that joined has returned. One call at a time: a call that
    // finds the team busy waits its turn. False, with work never called,
    // when the team cannot serve this process (a forked child).
    bool (*run)(gk_team *team, int n, void (*work)(void *context, int t), void *context);
    void (*destroy)(gk_team *team);
};

}  // namespace gridkernels_internal

struct gk_team {
    uint64_t magic;
    const gridkernels_internal::TeamOps *ops;
};

#endif
