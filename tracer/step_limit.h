// The steps a call grants each seed and what a seed's end makes of them,
// for both tracer families, with the one per-call difference between them
// that callers rely on (flowtrace_fields.h, "ft_trace and ft_advect side by
// side"): max_steps = 0 is no iteration for ft_trace and no limit for
// ft_advect. Used by the seed loop's states (cell_seeds.h, node_seeds.h)
// only.
#ifndef FLOWTRACE_STEP_LIMIT_H
#define FLOWTRACE_STEP_LIMIT_H

#include <cstdint>

namespace flowtrace_internal {

// What zero max_steps means in a call.
enum class ZeroSteps { none, unlimited };

// The limits of one call: max_steps over all calls of a seed, and the
// call's own budget (0: none).
struct StepLimit {
    uint64_t max_steps;
    ZeroSteps zero;
    uint64_t budget;

    bool unlimited() const { return max_steps == 0 && zero == ZeroSteps::unlimited; }

    // The steps granted to a seed that made `done` in earlier calls.
    uint64_t granted(uint64_t done) const
    {
        uint64_t left = UINT64_MAX;
        if (!unlimited()) left = done < max_steps ? max_steps - done : 0;
        if (budget != 0 && budget < left) left = budget;
        return left;
    }

    // Whether a seed that paused after `done` steps in all has used them
    // up: FT_MAX_STEPS rather than FT_RUNNING.
    bool used_up(uint64_t done) const { return !unlimited() && done >= max_steps; }
};

// One seed's steps in a call: those of earlier calls, those granted, and the
// points its trajectory took in this call.
struct SeedSteps {
    uint64_t done;      // steps of earlier calls
    uint64_t budgeted;  // steps granted in this call
    uint64_t count;     // trajectory points written in this call

    // Its steps in all, with `left` of those granted unused.
    uint64_t total(uint64_t left) const { return done + (budgeted - left); }
};

}  // namespace flowtrace_internal

#endif
