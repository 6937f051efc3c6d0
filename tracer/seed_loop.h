// The seed loop of both field kinds: which seeds a call traces, in what
// order, on how many threads, and how it stops on the host's cancel flag.
// Independent of the field and the integrator: those come in as a pass, a
// function that advances the seeds a SeedFeed hands out (the lane passes of
// lane_passes.h for cell fields, of node_passes.h for node fields).
//
// Seeds are independent: each one's result depends only on its own start,
// the field and the scalars. A trace is a chain of dependent lookups, so
// instead of one seed at a time the passes keep several seeds in flight
// ("lanes") and advance them in turn; while one lane waits for its cell the
// others compute. Every lane performs exactly the operations of its seed's
// own trace, and a lane whose seed ends takes the next seed, so results are
// those of tracing the seeds one by one, in any order.
//
// The loop is a template over two policies:
//  - the Layout: where the seeds lie in the caller's arrays (cell fields:
//    ys and xs; node fields: positions in position order and times), which
//    of them a field can trace at all, and the key of each along the curve
//    the call hands them out by (cell_seeds.h, node_seeds.h);
//  - the State: what a call keeps per seed beside its position (steps, step
//    size, reason, trajectory), how a seed begins, records and ends, and
//    what a cancel leaves of the seeds it never reached.
//
// Internal to the library; header only (templates over the policies).
// Included only by sources built for the baseline instruction set.
#ifndef FLOWTRACE_SEED_LOOP_H
#define FLOWTRACE_SEED_LOOP_H

#include <atomic>
#include <cstdint>
#include <optional>

#include "call_setup.h"
#include "lane_feed.h"
#include "shared_key_sort.h"
#include "stealing_feed.h"
#include "windowed_curve.h"
#include "worker_team.h"

namespace flowtrace_internal {
namespace {
#include "lane_watch.h"
}  // namespace

// The seeds [base, base + n) of a call as its threads take them. Seeds
// that are not traced (outside the layout's domain) are settled by the
// State at once; seeds the state finished earlier are skipped.
//
// Where the layout asks for it (long traces through a field larger than
// the caches), the seeds go out in the order of their keys along a Z-order
// curve, one order of all of them that the threads sort together first
// (and that settles the untraced ones): seeds traced at the same time, on
// one thread or on neighbouring ones, then lie close together and share
// the cache lines of the field. A call that may not allocate (a plain
// export, on one thread) takes them in the windowed curve order of
// windowed_curve.h instead. Otherwise they go in index order. Either way
// they go out in guided chunks of that order, large ones first and down to
// one lane set at the end, into a queue per thread; a thread whose queue is
// empty when no chunk is left takes over the back half of another's.
template <class Layout, class State>
class CallSeeds {
public:
    // At most StealingFeed::most seeds; threads() may be fewer than asked
    // for, when the memory for their queues could not be had.
    CallSeeds(const Layout &layout, uint64_t base, uint64_t n, const State &state, int threads)
        : layout_(layout), base_(base), state_(state), queues_(threads)
    {
        WindowedCurve *window = nullptr;
        if constexpr (Layout::windowed) window = layout.window;
        if (layout.sorted && window != nullptr && queues_.threads() == 1) {
            windowed_ = window;
            windowed_->start(n);
        } else if (layout.sorted && window == nullptr) {
            sort_.emplace(n, layout.key_bits());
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

    // Thread t's next seed; false when none is left.
    bool take(int t, uint64_t &s)
    {
        uint64_t at;
        if (windowed_) return take_windowed(s);
        while (queues_.next(t, at, [&](uint64_t first, uint64_t count) { opened(first, count); })) {
            if (!sort_) {
                s = base_ + at;
                if (admit(s)) return true;
                continue;
            }
            fetch_ahead(at + ahead);
            s = base_ + sort_->index(at);
            return true;
        }
        return false;
    }

    // After a cancel: the chunks nobody took yet are opened and left, so
    // that the State settles what their seeds list.
    void drain()
    {
        if (windowed_)
            windowed_->drain([&](uint64_t first, uint64_t count) { state_.open_chunk(base_ + first, count); });
        else
            queues_.drain([&](uint64_t first, uint64_t count) { opened(first, count); });
    }

private:
    bool take_windowed(uint64_t &s)
    {
        if constexpr (!Layout::windowed) return false;
        uint64_t at;
        if (!windowed_->next(
                at, [&](uint64_t first, uint64_t count) { state_.open_chunk(base_ + first, count); },
                [&](uint64_t a, uint32_t &key) {
                    if (!admit(base_ + a)) return false;
                    key = layout_.window_key(base_ + a);
                    return true;
                },
                [&](uint64_t a) { return layout_.window_key(base_ + a); }))
            return false;
        s = base_ + at;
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
            keys[i] = admit(s) ? layout_.key(s) : gridkernels_internal::SharedKeySort::no_key;
        }
    }

    // In curve order the seeds' state lies scattered in the caller's
    // arrays: the seed `ahead` places on is asked for early, so that its
    // misses overlap the steps of those before it.
    static constexpr uint64_t ahead = 8;
    void fetch_ahead(uint64_t at) const
    {
        if (at >= sort_->size()) return;
        const uint64_t s = base_ + sort_->index(at);
        layout_.fetch(s);
        state_.fetch(s);
    }

    // Whether seed s is traced; the others are settled here.
    bool admit(uint64_t s)
    {
        if (state_.final(s)) {
            state_.skipped(s);
            return false;
        }
        if (layout_.traced(s)) return true;
        state_.untraced(s);
        return false;
    }

    const Layout &layout_;
    const uint64_t base_;
    const State &state_;
    gridkernels_internal::StealingFeed queues_;
    std::optional<gridkernels_internal::SharedKeySort> sort_;
    WindowedCurve *windowed_ = nullptr;
};

// A thread's seeds as the lane passes see them: the call's seeds, read
// and written back through the Layout, each lane's State::Seed, and the
// thread's own part of the State (State::Thread, merged as it ends).
template <class Layout, class State>
class ThreadFeed final : public SeedFeed {
public:
    ThreadFeed(CallSeeds<Layout, State> &seeds, int t, const Layout &layout, const State &state,
               Watcher &watch)
        : SeedFeed(state.records()), seeds_(seeds), t_(t), layout_(layout), state_(state),
          watch_(watch)
    {
    }
    ~ThreadFeed() { state_.merge(thread_); }

    // A thread that saw the cancel flag takes no seed any more.
    bool take(int i, Particle &p) override
    {
        if (cancel_seen(watch_) || !seeds_.take(t_, s_[i])) return false;
        p = Particle{};
        layout_.load(s_[i], p);
        state_.begin(s_[i], seed_[i], p);
        return true;
    }
    void start(int i, Particle &p) override { state_.start(s_[i], seed_[i], p); }
    void record(int i, const double *pos, double t) override { state_.record(s_[i], seed_[i], pos, t); }
    bool room(int i) const override { return state_.room(seed_[i]); }
    void end(int i, const Particle &p, Stop why, uint64_t interval) override
    {
        if (state_.end(s_[i], seed_[i], p, why, interval, thread_)) layout_.store(s_[i], p);
    }
    void move(int from, int to) override
    {
        s_[to] = s_[from];
        seed_[to] = seed_[from];
    }

private:
    CallSeeds<Layout, State> &seeds_;
    const int t_;
    const Layout &layout_;
    const State &state_;
    Watcher &watch_;
    typename State::Thread thread_;
    uint64_t s_[lane_count];
    typename State::Seed seed_[lane_count];
};

// Traces seeds [0, layout.n) of one call on setup.threads threads (1: the
// calling thread only), in batches of StealingFeed::most - 1 seeds (one
// batch unless the seeds take 64 GiB). Each thread runs pass(feed, watch)
// on its own SeedFeed and Watcher; watch.seen says it stopped on the
// cancel flag. GK_ERR_THREADS when the threads could not be started (then
// nothing was written), GK_CANCELLED when a thread saw the cancel flag and
// stopped its seeds, GK_OK otherwise.
template <class Layout, class State, class Pass>
gk_status trace_seeds(const Layout &layout, const State &state,
                      const gridkernels_internal::CallSetup &setup, const Pass &pass)
{
    const uint64_t batch = gridkernels_internal::StealingFeed::most - 1;
    for (uint64_t base = 0; base < layout.n || base == 0; base += batch) {
        const uint64_t n = layout.n - base < batch ? layout.n - base : batch;
        // No more threads than lane sets of seeds.
        const int threads = gridkernels_internal::team_threads(setup.threads, n, lane_count);
        CallSeeds<Layout, State> seeds(layout, base, n, state, threads);
        std::atomic<bool> cancelled{false};
        auto work = [&](int t) {
            seeds.prepare();
            Watcher watch(setup.cancel, setup.progress);
            {
                ThreadFeed<Layout, State> feed(seeds, t, layout, state, watch);
                pass(static_cast<SeedFeed &>(feed), watch);
            }
            if (!watch.seen) return;
            seeds.drain();
            cancelled.store(true, std::memory_order_relaxed);
        };
        if (!gridkernels_internal::run_team(seeds.threads(), work, setup.team))
            return GK_ERR_THREADS;
        if (cancelled.load(std::memory_order_relaxed)) return GK_CANCELLED;
        if (layout.n - base <= batch) break;
    }
    return GK_OK;
}

}  // namespace flowtrace_internal

#endif
