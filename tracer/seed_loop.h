// The seed loop: which seeds a call traces, in what order, on how many
// threads, what it keeps per seed (state, trajectories) and how it stops
// on the host's cancel flag. Independent of the field and the integrator:
// those come in as a pass, a function that advances the seeds a LaneFeed
// hands out (for the cell field: the lane passes of lane_passes.h).
//
// Seeds are independent: each one's result depends only on its own start
// position, the field and the scalars. A trace is a chain of dependent
// lookups, so instead of one seed at a time the passes keep several seeds
// in flight ("lanes") and advance them in turn; while one lane waits for
// its cell's coefficients the others compute. Every lane performs exactly
// the operations of its seed's own trace, and a lane whose seed ends takes
// the next seed, so results are those of tracing the seeds one by one.
//
// Internal to the library; header only (templates over the State).
#ifndef FLOWTRACE_SEED_LOOP_H
#define FLOWTRACE_SEED_LOOP_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>

#include "call_setup.h"
#include "cell_field.h"
#include "flowtrace.h"
#include "lane_feed.h"
#include "shared_key_sort.h"
#include "step_limit.h"
#include "stealing_feed.h"
#include "windowed_curve.h"
#include "worker_team.h"

namespace flowtrace_internal {

// What a call keeps per seed beside its position (its State), through
// hooks the lanes call when a seed starts, after every move and when it
// stops. The plain exports keep nothing: every hook of NoState is empty and
// compiles away; CallerState keeps ft_trace's state and trajectories.
struct NoState {
    struct Seed {};
    uint64_t max_steps;
    double step;

    void open_chunk(uint64_t, uint64_t) const {}
    bool final(uint64_t) const { return false; }
    void untraced(uint64_t) const {}
    // The seed's iteration count and step size; false when it has no
    // iteration left.
    bool begin(uint64_t, Position, Seed &, uint64_t &left, double &h) const
    {
        left = max_steps;
        h = step;
        return left != 0;
    }
    bool records() const { return false; }
    bool room(const Seed &) const { return true; }
    void record(uint64_t, Seed &, Position) const {}
    void end(uint64_t, const Seed &, uint64_t, double, Stop) const {}
};

// ft_trace with a state: iterations, step size and reason per seed in the
// caller's arrays, and with paths the positions each trace passes.
struct CallerState {
    using Seed = SeedSteps;  // iterations, and positions written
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
    // A seed with a final reason is skipped.
    bool final(uint64_t s) const { return reason[s] != FT_RUNNING && reason[s] != FT_BUFFER_FULL; }
    void untraced(uint64_t s) const
    {
        const bool started = !fresh(s);
        reason[s] = started ? FT_LEFT_DOMAIN : FT_OUTSIDE;
        if (h != nullptr && !started) h[s] = step;
    }
    bool begin(uint64_t s, Position p, Seed &seed, uint64_t &left, double &step_size) const
    {
        const bool started = !fresh(s);
        seed.done = started ? iterations[s] : 0;
        seed.count = 0;
        step_size = started && h != nullptr ? h[s] : step;
        if (!started) record(s, seed, p);
        left = seed.budgeted = limit.granted(seed.done);
        if (left == 0) end(s, seed, 0, step_size, Stop::running);
        return left != 0;
    }
    bool records() const { return points != nullptr; }
    bool room(const Seed &seed) const { return points == nullptr || seed.count < capacity; }
    void record(uint64_t s, Seed &seed, Position p) const
    {
        if (points == nullptr) return;
        double *at = points + 2 * (s * capacity + seed.count);
        at[0] = p.y;
        at[1] = p.x;
        ++seed.count;
    }
    void end(uint64_t s, const Seed &seed, uint64_t left, double step_size, Stop why) const
    {
        const uint64_t done = seed.total(left);
        if (why == Stop::cancelled && done == 0) {
            // Cancelled before its first iteration: left as it was, so that
            // a later call starts it (and lists its start) as if this call
            // had never reached it.
            if (counts != nullptr) counts[s] = 0;
            return;
        }
        // A cancelled seed pauses as if its budget had run out.
        const bool paused = why == Stop::running || why == Stop::cancelled;
        iterations[s] = done;
        reason[s] = !paused ? static_cast<uint8_t>(why) : limit.used_up(done) ? FT_MAX_STEPS : FT_RUNNING;
        if (h != nullptr) h[s] = step_size;
        if (counts != nullptr) counts[s] = seed.count;
    }
};

// Where the seeds of a call lie and how they are handed out.
struct SeedSpace {
    double *ys, *xs;  // read, and written back as the seeds end
    uint64_t n;
    Domain domain;    // a seed outside is not traced
    bool traced;      // false: no seed is (a field without a cell)
    bool sorted;      // hand seeds out in curve order (see CallSeeds)
    // A call that allocates nothing (a plain export, on one thread): the
    // stack space of its curve order; NULL for the shared one.
    WindowedCurve *window;
};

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

// The seeds [base, base + n) of a call as its threads take them. Seeds
// that are not traced (outside the domain, NaN, or no cell to look up) are
// written back at once; seeds the state finished earlier are skipped.
//
// For long traces through a field larger than the caches, the seeds go
// out in the order of their cells along a Z-order curve, one order of all
// of them that the threads sort together first (and that settles the
// untraced ones): seeds traced at the same time, on one thread or on
// neighbouring ones, then lie close together and share the cache lines of
// the field. A call that may not allocate (a plain export, on one thread)
// takes them in the windowed curve order of windowed_curve.h instead.
// Otherwise they go in index order. Either way they go out
// in guided chunks of that order, large ones first and down to one lane
// set at the end, into a queue per thread; a thread whose queue is empty
// when no chunk is left takes over the back half of another's.
template <class State>
class CallSeeds {
public:
    // At most StealingFeed::most seeds; threads() may be fewer than asked
    // for, when the memory for their queues could not be had.
    CallSeeds(const SeedSpace &space, uint64_t base, uint64_t n, const State &state, int threads)
        : space_(space), base_(base), state_(state), shared_curve_(space.domain),
          window_curve_(space.domain), queues_(threads)
    {
        if (space.sorted && space.traced && space.window != nullptr && queues_.threads() == 1) {
            windowed_ = space.window;
            windowed_->start(n);
        } else if (space.sorted && space.traced && space.window == nullptr) {
            sort_.emplace(n, 2 * SharedKey::key_bits);
            if (!sort_->ok()) sort_.reset();
        }
        if (!sort_ && !windowed_) start(n);
    }

    int threads() const { return queues_.threads(); }

    // Thread t's part before it takes seeds: in curve order, the sort.
    void prepare()
    {
        if (!sort_) return;
        sort_->sort([&](uint64_t first, uint64_t count, uint32_t *keys) { key_seeds(first, count, keys); },
                    [&](uint64_t traced) { start(traced); });
    }

    // Thread t's next seed and its start position; false when none is left.
    bool take(int t, uint64_t &s, Position &p)
    {
        uint64_t at;
        if (windowed_) return take_windowed(s, p);
        while (queues_.next(t, at, [&](uint64_t first, uint64_t count) { opened(first, count); })) {
            s = base_ + (sort_ ? sort_->index(at) : at);
            p = Position{space_.ys[s], space_.xs[s]};
            if (sort_ || admit(s, p)) return true;
        }
        return false;
    }

    void give_back(uint64_t s, Position p)
    {
        space_.ys[s] = p.y;
        space_.xs[s] = p.x;
    }

    // After a cancel: the chunks nobody took yet are opened and left, so
    // that their seeds list nothing.
    void drain()
    {
        if (windowed_)
            windowed_->drain([&](uint64_t first, uint64_t count) { state_.open_chunk(base_ + first, count); });
        else
            queues_.drain([&](uint64_t first, uint64_t count) { opened(first, count); });
    }

private:
    using SharedKey = CurveKey<15>;
    using WindowKey = CurveKey<WindowedCurve::key_bits>;

    bool take_windowed(uint64_t &s, Position &p)
    {
        uint64_t at;
        const auto position = [&](uint64_t a) { return Position{space_.ys[base_ + a], space_.xs[base_ + a]}; };
        if (!windowed_->next(
                at, [&](uint64_t first, uint64_t count) { state_.open_chunk(base_ + first, count); },
                [&](uint64_t a, uint32_t &key) {
                    const Position q = position(a);
                    if (!admit(base_ + a, q)) return false;
                    key = window_curve_(q);
                    return true;
                },
                [&](uint64_t a) { return window_curve_(position(a)); }))
            return false;
        s = base_ + at;
        p = position(at);
        return true;
    }

    void start(uint64_t n) { queues_.start_call(n, static_cast<uint64_t>(lane_count)); }

    // The trajectories of seeds in index order open with their chunks; in
    // curve order, as their keys are formed.
    void opened(uint64_t first, uint64_t count)
    {
        if (!sort_) state_.open_chunk(base_ + first, count);
    }

    void key_seeds(uint64_t first, uint64_t count, uint32_t *keys)
    {
        state_.open_chunk(base_ + first, count);
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t s = base_ + first + i;
            const Position p{space_.ys[s], space_.xs[s]};
            keys[i] = admit(s, p) ? shared_curve_(p) : gridkernels_internal::SharedKeySort::no_key;
        }
    }

    // Whether seed s is traced; the others are settled here.
    bool admit(uint64_t s, Position p)
    {
        if (state_.final(s)) return false;
        if (space_.traced && in_domain(p, space_.domain)) return true;
        state_.untraced(s);
        give_back(s, p);
        return false;
    }

    const SeedSpace &space_;
    const uint64_t base_;
    const State &state_;
    const SharedKey shared_curve_;
    const WindowKey window_curve_;
    gridkernels_internal::StealingFeed queues_;
    std::optional<gridkernels_internal::SharedKeySort> sort_;
    WindowedCurve *windowed_ = nullptr;
};

// One thread's view of the call's seeds.
template <class State>
class SeedSource {
public:
    SeedSource(CallSeeds<State> &seeds, int t) : seeds_(seeds), t_(t) {}
    bool take(uint64_t &s, Position &p) { return seeds_.take(t_, s, p); }
    void give_back(uint64_t s, Position p) { seeds_.give_back(s, p); }

private:
    CallSeeds<State> &seeds_;
    const int t_;
};

// A thread's seeds as the lane passes see them: its SeedSource and the
// call's State behind the calls of LaneFeed, and each lane's State::Seed.
template <class State>
class ThreadFeed final : public LaneFeed {
public:
    ThreadFeed(SeedSource<State> &seeds, const State &state, bool records)
        : LaneFeed(records), seeds_(seeds), state_(state)
    {
    }

    bool begin(int i, Position &p, uint64_t &left, double &h, bool need_room) override
    {
        while (seeds_.take(s_[i], p)) {
            if (!state_.begin(s_[i], p, seed_[i], left, h)) {
                seeds_.give_back(s_[i], p);
                continue;
            }
            if (!need_room || state_.room(seed_[i])) return true;
            end(i, p, left, h, Stop::buffer_full);
        }
        return false;
    }
    void record(int i, Position p) override { state_.record(s_[i], seed_[i], p); }
    bool room(int i) const override { return state_.room(seed_[i]); }
    void end(int i, Position p, uint64_t left, double h, Stop why) override
    {
        state_.end(s_[i], seed_[i], left, h, why);
        seeds_.give_back(s_[i], p);
    }
    void move(int from, int to) override
    {
        s_[to] = s_[from];
        seed_[to] = seed_[from];
    }

private:
    SeedSource<State> &seeds_;
    const State &state_;
    uint64_t s_[lane_count];
    typename State::Seed seed_[lane_count];
};

// Traces seeds [0, n) of one call on setup.threads threads (1: the calling
// thread only), in batches of StealingFeed::most - 1 seeds (one batch
// unless the seeds take 64 GiB). Each thread runs pass(feed, watch) on its
// own LaneFeed and Watcher; watch.seen says it stopped on the cancel flag.
// GK_ERR_THREADS when the threads could not be started (then nothing was
// written), GK_CANCELLED when a thread saw the cancel flag and stopped its
// seeds, GK_OK otherwise.
template <class State, class Pass>
gk_status trace_seeds(const SeedSpace &space, const State &state,
                      const gridkernels_internal::CallSetup &setup, const Pass &pass)
{
    const uint64_t batch = gridkernels_internal::StealingFeed::most - 1;
    for (uint64_t base = 0; base < space.n || base == 0; base += batch) {
        const uint64_t n = space.n - base < batch ? space.n - base : batch;
        // No more threads than lane sets of seeds.
        const int threads = gridkernels_internal::team_threads(setup.threads, n, lane_count);
        CallSeeds<State> seeds(space, base, n, state, threads);
        std::atomic<bool> cancelled{false};
        auto work = [&](int t) {
            seeds.prepare();
            SeedSource<State> mine(seeds, t);
            ThreadFeed<State> feed(mine, state, state.records());
            Watcher watch(setup.cancel, setup.progress);
            pass(static_cast<LaneFeed &>(feed), watch);
            if (!watch.seen) return;
            seeds.drain();
            cancelled.store(true, std::memory_order_relaxed);
        };
        if (!gridkernels_internal::run_team(seeds.threads(), work, setup.team))
            return GK_ERR_THREADS;
        if (cancelled.load(std::memory_order_relaxed)) return GK_CANCELLED;
        if (space.n - base <= batch) break;
    }
    return GK_OK;
}

}  // namespace flowtrace_internal

#endif
