// The seed loop's policies for node fields (seed_loop.h): their layout,
// particles at positions[s * ndim ...] and times[s], keyed by their tile of
// nodes (particle_order.h), and ft_advect's state: steps, step size and
// reason per particle, trajectories, and the report of the snapshots the
// waiting particles need. The field's domain is the lane passes' to check
// (a particle outside ends with Stop::outside).
//
// Internal to the library; header only.
#ifndef FLOWTRACE_NODE_SEEDS_H
#define FLOWTRACE_NODE_SEEDS_H

#include <atomic>
#include <cstdint>

#include "flowtrace_fields.h"
#include "lane_feed.h"
#include "particle_order.h"
#include "step_limit.h"

namespace flowtrace_internal {

// A pause leaves a particle for a later call; other reasons are final.
inline bool is_pause(uint8_t r)
{
    return r == FT_RUNNING || r == FT_BUFFER_FULL || r == FT_NEED_WINDOW;
}

// What the waiting particles of one thread need: over all of them, and
// over those whose interval lies inside the window [lo, hi) of snapshots
// of the caller (forward ones: the lowest interval; backward ones: the
// highest). Kept per thread and merged once at its end, so that particles
// pausing by the million do not contend for shared counters.
struct WindowNeeds {
    uint64_t first = UINT64_MAX, last = 0, waiting = 0;
    uint64_t forward_first = UINT64_MAX, backward_last = 0, inside = 0;

    void add(uint64_t k, bool forward, uint64_t lo, uint64_t hi)
    {
        if (k < first) first = k;
        if (k + 1 > last) last = k + 1;
        ++waiting;
        if (k < lo || k + 2 > hi) return;
        ++inside;
        if (forward) {
            if (k < forward_first) forward_first = k;
        } else if (k + 1 > backward_last) {
            backward_last = k + 1;
        }
    }
};

// The same, gathered over the threads of a call.
struct WindowReport {
    uint64_t lo = 0, hi = 0;
    std::atomic<uint64_t> first{UINT64_MAX}, last{0}, waiting{0};
    std::atomic<uint64_t> forward_first{UINT64_MAX}, backward_last{0}, inside{0};

    static void lower(std::atomic<uint64_t> &a, uint64_t k)
    {
        uint64_t v = a.load(std::memory_order_relaxed);
        while (k < v && !a.compare_exchange_weak(v, k, std::memory_order_relaxed)) {}
    }
    static void raise(std::atomic<uint64_t> &a, uint64_t k)
    {
        uint64_t v = a.load(std::memory_order_relaxed);
        while (k > v && !a.compare_exchange_weak(v, k, std::memory_order_relaxed)) {}
    }
    void merge(const WindowNeeds &n)
    {
        if (n.waiting == 0) return;
        lower(first, n.first);
        raise(last, n.last);
        waiting.fetch_add(n.waiting, std::memory_order_relaxed);
        if (n.inside == 0) return;
        inside.fetch_add(n.inside, std::memory_order_relaxed);
        lower(forward_first, n.forward_first);
        raise(backward_last, n.backward_last);
    }
    // The report of a finished pass, as the next one starts from it.
    void take_over(const WindowReport &r)
    {
        first = r.first.load();
        last = r.last.load();
        waiting = r.waiting.load();
        forward_first = r.forward_first.load();
        backward_last = r.backward_last.load();
        inside = r.inside.load();
    }
};

// Where the particles of a node-field call lie; every one is handed to the
// passes, which check it against the field.
struct NodeLayout {
    static constexpr bool windowed = false;

    int ndim;
    double *positions, *times;
    uint64_t n;
    bool sorted;  // hand the particles out in tile order
    const TileKey &tile;

    bool traced(uint64_t) const { return true; }
    int key_bits() const { return tile.key_bits(); }
    uint32_t key(uint64_t s) const { return tile(positions + s * ndim); }
    uint32_t window_key(uint64_t s) const { return key(s); }
    void load(uint64_t s, Particle &p) const
    {
        for (int d = 0; d < ndim; ++d) p.pos[d] = positions[s * ndim + d];
        p.t = times[s];
    }
    void store(uint64_t s, const Particle &p) const
    {
        for (int d = 0; d < ndim; ++d) positions[s * ndim + d] = p.pos[d];
        times[s] = p.t;
    }
    void fetch(uint64_t s) const
    {
        __builtin_prefetch(positions + s * ndim);
        __builtin_prefetch(times + s);
    }
};

// ft_advect's record of each particle: steps and step size in the state
// (null: every particle fresh), reasons, trajectories, and what the waiting
// ones need of the series.
struct AdvectState {
    using Seed = SeedSteps;
    using Thread = WindowNeeds;
    int ndim;         // coordinates per trajectory point
    StepLimit limit;  // max_steps 0: no limit
    double dt, t1;
    uint8_t *reasons;
    ft_advect_state *state;
    const ft_advect_paths *paths;
    WindowReport *report;

    // A cancel leaves the particles no thread took untouched.
    void open_chunk(uint64_t, uint64_t) const {}
    bool final(uint64_t s) const { return state != nullptr && !is_pause(reasons[s]); }
    // A particle that ended earlier lists nothing in this call.
    void skipped(uint64_t s) const
    {
        if (paths != nullptr) paths->counts[s] = 0;
    }
    void untraced(uint64_t) const {}  // every particle is traced
    void fetch(uint64_t s) const
    {
        __builtin_prefetch(reasons + s);
        if (state == nullptr) return;
        __builtin_prefetch(state->steps + s);
        __builtin_prefetch(state->h + s);
    }
    void begin(uint64_t s, Seed &seed, Particle &p) const
    {
        seed.count = 0;
        seed.done = state != nullptr ? state->steps[s] : 0;
        p.h = state != nullptr ? state->h[s] : 0;
        p.left = seed.budgeted = limit.granted(seed.done);
    }
    // A fresh particle gets h = dt and lists its start.
    void start(uint64_t s, Seed &seed, Particle &p) const
    {
        if (p.h != 0) return;
        p.h = dt;
        record(s, seed, p.pos, p.t);
    }
    bool records() const { return paths != nullptr; }
    bool room(const Seed &seed) const { return seed.count < paths->capacity; }
    void record(uint64_t s, Seed &seed, const double *pos, double t) const
    {
        if (paths == nullptr) return;
        const uint64_t at = s * paths->capacity + seed.count;
        for (int d = 0; d < ndim; ++d) paths->points[at * ndim + d] = pos[d];
        paths->times[at] = t;
        ++seed.count;
    }
    // The particle's reason, steps and step size; false (its position left
    // as it was) for a particle outside the field.
    bool end(uint64_t s, const Seed &seed, const Particle &p, Stop why, uint64_t interval,
             Thread &needs) const
    {
        if (paths != nullptr) paths->counts[s] = seed.count;
        if (why == Stop::outside) {
            reasons[s] = FT_OUTSIDE;
            return false;
        }
        // A cancelled particle pauses at the end of its last step, as if its
        // steps had run out.
        uint8_t reason = why == Stop::cancelled ? FT_RUNNING : static_cast<uint8_t>(why);
        const uint64_t done = seed.total(p.left);
        if (reason == FT_RUNNING && limit.used_up(done)) reason = FT_MAX_STEPS;
        if (reason == FT_NEED_WINDOW) needs.add(interval, t1 >= p.t, report->lo, report->hi);
        reasons[s] = reason;
        if (state != nullptr) {
            state->steps[s] = done;
            state->h[s] = p.h;
        }
        return true;
    }
    void merge(Thread &needs) const { report->merge(needs); }
};

}  // namespace flowtrace_internal

#endif
