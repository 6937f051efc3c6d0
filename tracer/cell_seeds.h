// The seed loop's policies for cell fields (seed_loop.h): their layout,
// seeds at (ys[s], xs[s]) traced inside the tracer's domain and keyed by
// their cells along a Z-order curve, and their states: NoState for the
// plain exports, CallerState for ft_trace.
//
// Internal to the library; header only.
#ifndef FLOWTRACE_CELL_SEEDS_H
#define FLOWTRACE_CELL_SEEDS_H

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "cell_field.h"
#include "flowtrace.h"
#include "lane_feed.h"
#include "step_limit.h"
#include "windowed_curve.h"

namespace flowtrace_internal {

// The key of a position along a Z-order curve over the domain's cells, at
// most key_bits bits per axis (the cells coarsened to blocks of 2^shift a
// side where the domain is larger).
template <int KeyBits>
class CurveKey {
public:
    static constexpr int key_bits = KeyBits;

    explicit CurveKey(Domain d)
    {
        const double extent = d.y_max > d.x_max ? d.y_max : d.x_max;
        while (extent >= std::ldexp(1.0, key_bits + shift_)) ++shift_;
    }
    // A position in the domain.
    uint32_t operator()(Position p) const { return spread(block_of(p.y)) << 1 | spread(block_of(p.x)); }

private:
    uint32_t block_of(double t) const
    {
        return static_cast<uint32_t>(static_cast<uint64_t>(t) >> shift_);
    }
    // The low key_bits bits of t spread to the even bit positions.
    static uint32_t spread(uint32_t t)
    {
        t &= (uint32_t{1} << key_bits) - 1;
        t = (t | t << 8) & 0x00ff00ffu;
        t = (t | t << 4) & 0x0f0f0f0fu;
        t = (t | t << 2) & 0x33333333u;
        t = (t | t << 1) & 0x55555555u;
        return t;
    }
    int shift_ = 0;
};

// Where the seeds of a cell-field call lie: read from ys, xs, and written
// back as they end. A seed outside the domain, or any seed of a field
// without a cell (traced false), is not traced.
struct CellLayout {
    static constexpr bool windowed = true;

    double *ys, *xs;
    uint64_t n;
    Domain domain;
    bool traced_any;
    bool sorted;  // hand the seeds out in curve order
    // A call that allocates nothing (a plain export, on one thread): the
    // stack space of its curve order; NULL for the shared one.
    WindowedCurve *window;
    CurveKey<15> shared_curve;
    CurveKey<WindowedCurve::key_bits> window_curve;

    CellLayout(double *ys, double *xs, uint64_t n, Domain d, bool traced, bool sorted,
               WindowedCurve *window)
        : ys(ys), xs(xs), n(n), domain(d), traced_any(traced), sorted(sorted && traced),
          window(window), shared_curve(d), window_curve(d)
    {
    }

    Position at(uint64_t s) const { return Position{ys[s], xs[s]}; }
    bool traced(uint64_t s) const { return traced_any && in_domain(at(s), domain); }
    int key_bits() const { return 2 * decltype(shared_curve)::key_bits; }
    uint32_t key(uint64_t s) const { return shared_curve(at(s)); }
    uint32_t window_key(uint64_t s) const { return window_curve(at(s)); }
    void load(uint64_t s, Particle &p) const
    {
        p.pos[0] = ys[s];
        p.pos[1] = xs[s];
    }
    void store(uint64_t s, const Particle &p) const
    {
        ys[s] = p.pos[0];
        xs[s] = p.pos[1];
    }
    void fetch(uint64_t) const {}
};

// What a call keeps per seed beside its position (its State), through
// hooks the seed loop and the lanes call when a seed begins, after every
// move and when it ends. The plain exports keep nothing: every hook of
// NoState is empty and compiles away.
struct NoState {
    struct Seed {};
    struct Thread {};
    uint64_t max_steps;
    double step;

    void open_chunk(uint64_t, uint64_t) const {}
    bool final(uint64_t) const { return false; }
    void skipped(uint64_t) const {}
    void untraced(uint64_t) const {}
    void fetch(uint64_t) const {}
    // Every seed makes max_steps iterations of the step size.
    void begin(uint64_t, Seed &, Particle &p) const
    {
        p.left = max_steps;
        p.h = step;
    }
    void start(uint64_t, Seed &, Particle &) const {}
    bool records() const { return false; }
    bool room(const Seed &) const { return true; }
    void record(uint64_t, Seed &, const double *, double) const {}
    bool end(uint64_t, const Seed &, const Particle &, Stop, uint64_t, Thread &) const { return true; }
    void merge(Thread &) const {}
};

// ft_trace with a state: iterations, step size and reason per seed in the
// caller's arrays, and with paths the positions each trace passes.
struct CallerState {
    using Seed = SeedSteps;  // iterations, and positions written
    struct Thread {};
    StepLimit limit;         // max_steps 0: no iteration
    double step;
    uint64_t *iterations;
    double *h;  // NULL for explicit Euler, which has no step size control
    uint8_t *reason;
    double *points;  // NULL without paths
    uint64_t capacity;
    uint64_t *counts;

    // A seed no earlier call started. A seed paused by a full buffer before
    // its first iteration has started: its first position was written.
    bool fresh(uint64_t s) const { return iterations[s] == 0 && reason[s] != FT_BUFFER_FULL; }

    // Every trajectory of a chunk starts empty when the chunk is handed
    // out, so that the seeds a call skips or never reaches (after a
    // cancel) list nothing.
    void open_chunk(uint64_t first, uint64_t count) const
    {
        if (counts != nullptr) std::fill(counts + first, counts + first + count, uint64_t{0});
    }
    // A seed with a final reason is skipped (its chunk emptied its list).
    bool final(uint64_t s) const { return reason[s] != FT_RUNNING && reason[s] != FT_BUFFER_FULL; }
    void skipped(uint64_t) const {}
    void untraced(uint64_t s) const
    {
        const bool started = !fresh(s);
        reason[s] = started ? FT_LEFT_DOMAIN : FT_OUTSIDE;
        if (h != nullptr && !started) h[s] = step;
    }
    void fetch(uint64_t s) const
    {
        __builtin_prefetch(iterations + s);
        __builtin_prefetch(reason + s);
    }
    void begin(uint64_t s, Seed &seed, Particle &p) const
    {
        const bool started = !fresh(s);
        seed.done = started ? iterations[s] : 0;
        seed.count = 0;
        p.h = started && h != nullptr ? h[s] : step;
        p.left = seed.budgeted = limit.granted(seed.done);
    }
    // A fresh seed lists its start.
    void start(uint64_t s, Seed &seed, Particle &p) const
    {
        if (fresh(s)) record(s, seed, p.pos, p.t);
    }
    bool records() const { return points != nullptr; }
    bool room(const Seed &seed) const { return points == nullptr || seed.count < capacity; }
    void record(uint64_t s, Seed &seed, const double *pos, double) const
    {
        if (points == nullptr) return;
        double *at = points + 2 * (s * capacity + seed.count);
        at[0] = pos[0];
        at[1] = pos[1];
        ++seed.count;
    }
    bool end(uint64_t s, const Seed &seed, const Particle &p, Stop why, uint64_t, Thread &) const
    {
        const uint64_t done = seed.total(p.left);
        if (why == Stop::cancelled && done == 0) {
            // Cancelled before its first iteration: left as it was, so that
            // a later call starts it (and lists its start) as if this call
            // had never reached it.
            if (counts != nullptr) counts[s] = 0;
            return true;
        }
        // A cancelled seed pauses as if its budget had run out.
        const bool paused = why == Stop::running || why == Stop::cancelled;
        iterations[s] = done;
        reason[s] = !paused ? static_cast<uint8_t>(why) : limit.used_up(done) ? FT_MAX_STEPS : FT_RUNNING;
        if (h != nullptr) h[s] = p.h;
        if (counts != nullptr) counts[s] = seed.count;
        return true;
    }
    void merge(Thread &) const {}
};

}  // namespace flowtrace_internal

#endif
