// Region growing on several threads, with the serial result.
//
// A region's growth is a function of the labels and mask values it reads
// (the images never change). So a later region can be grown ahead of its
// turn on private state: every pixel it reads is looked up once in the
// shared arrays and kept, with what it writes, in a small hash map. When
// the regions before it are all committed, it is accepted if every value
// it read that could still change is unchanged, and its writes are copied
// in; otherwise it is grown again in place. Values that cannot change are
// those of taken pixels (a positive label or a nonzero mask stays taken).
// The region whose turn it is grows in place at once. Regions are
// committed strictly in seed order by one thread at a time, so the result
// is the serial one for every thread count.
//
// Committing a region grown ahead costs little: only the tiles that
// regions committed since it began wrote into (TileMarks) are checked pixel
// by pixel, and its writes are copied in afterwards by whichever thread is
// free, while the committing thread goes on. A region grown in place, or
// checked pixel by pixel, first waits until every earlier region is in the
// arrays, copying some itself meanwhile.
#ifndef SEEDGROW_CONCURRENT_GROWTH_H
#define SEEDGROW_CONCURRENT_GROWTH_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "call_setup.h"
#include "wide_candidate_queue.h"
#include "serial_growth.h"
#include "tile_marks.h"
#include "turn_order.h"
#include "touched_pixels.h"
#include "worker_team.h"

namespace seedgrow_internal {

// A speculative region gives up past this many touched pixels, or blocks
// of them (400 bytes each, whatever the number of pixels in them).
constexpr size_t speculation_budget = 8192;
constexpr size_t speculation_blocks = 512;

// A speculative region's view: the shared arrays as first seen, under its
// own writes. A pixel without an entry that the shared arrays show taken
// is taken in this view too, and gets none: taken stays taken. The view gives
// up when it has touched more than `budget` pixels (a large region is
// grown in place when its turn comes), when it has read a pixel that the
// region growing in place has queued (it would fail its check), or when the
// seed has changed in the shared arrays (an earlier region took it).
template <class L>
struct SpeculativeCanvas {
    using Label = L;
    SharedCanvas<L> shared;
    TouchedPixels<L> *touched;
    uint64_t seed;
    size_t budget;
    L seed_label;  // the seed as first seen
    uint8_t seed_mask;
    mutable unsigned ticks = 0;

    L label(uint64_t p) const { return touched->at(p, shared).label(); }
    void set_label(uint64_t p, L v) const { touched->at(p, shared).label() = v; }
    void set_mask(uint64_t p, uint8_t v) const { touched->at(p, shared).mask() = v; }
    bool taken(uint64_t p) const
    {
        const typename TouchedPixels<L>::Entry e = touched->at_unless_taken(p, shared);
        return e.block == nullptr || e.label() > 0 || e.mask() != 0;
    }
    bool free(uint64_t p) const
    {
        const typename TouchedPixels<L>::Entry e = touched->at_unless_taken(p, shared);
        return e.block != nullptr && e.label() == 0 && e.mask() == 0;
    }
    // Each test may make an entry: test only what the growth asks.
    static constexpr bool tests_ahead = false;
    static constexpr bool take(uint64_t) { return true; }
    bool keep_going() const
    {
        if (touched->size() > budget || touched->blocks().size() > speculation_blocks ||
            touched->met_queued())
            return false;
        if (++ticks % 256 != 0) return true;
        return shared.label(seed) == seed_label && shared.mask_of(seed) == seed_mask;
    }
};

// Where region i stands.
enum RegionState : int {
    unclaimed_or_growing = 0,  // not yet grown ahead, or being grown ahead
    grown_ahead = 1,           // grown ahead completely: `touched` holds it
    given_up = 2,              // grown ahead partly: to be grown in place
    committed = 3,             // done and in the arrays; `touched` still
                               // holds the storage of what it touched, for
                               // its thread to reuse
    checked = 4,               // committed, its writes not yet copied in
};

template <class L>
struct RegionSlot {
    std::atomic<int> state{unclaimed_or_growing};
    Buffer<TouchedBlock<L>> touched;
    uint64_t examined = 0;  // pixels it examined, once grown ahead
    uint32_t snapshot = 0;  // regions in the arrays when it began ahead
};

// A region grown ahead: counts the pixels it examines (they join the
// progress counter only when the region is committed) and reads the
// cancel flag every poll_interval of them, so that the threads stop soon.
class AheadWatch {
public:
    explicit AheadWatch(const gridkernels_internal::CallSetup &setup) : setup_(setup) {}
    bool stop_after(uint64_t examined) const
    {
        return examined % poll_interval == 0 && setup_.cancelled();
    }
    void region_done(uint64_t n) { examined = n; }
    uint64_t examined = 0;  // once the region is complete

private:
    const gridkernels_internal::CallSetup &setup_;
};

// What each thread grows with. A region grown ahead stops within the
// speculation budget: its candidates wait in the bucketed heap, which holds
// only what is queued.
template <class T, class L>
struct WorkerTools {
    explicit WorkerTools(const gridkernels_internal::CallSetup &setup) : watch(setup) {}
    AheadQueueFor<T> queue;
    TouchedPixels<L> touched;
    size_t last_blocks = 0;  // blocks the last region grown ahead touched
    UndoRecord undo;
    HostWatch watch;  // of the regions it grows in place
    // The regions this thread handed over, oldest first, whose storage it
    // takes back once they are committed (freeing it on the thread that
    // committed them would cost that thread, which all others wait for).
    static constexpr unsigned kept = 512;
    uint32_t handed[kept];
    unsigned first = 0, count = 0;
};

template <class Neighbours, class Test, class L>
class ConcurrentGrowth {
public:
    using Queue = decltype(std::declval<Neighbours>().make_queue(
        std::declval<const typename Test::Value *>()));
    using Slot = RegionSlot<L>;
    using Tools = WorkerTools<typename Test::Value, L>;
    using Block = TouchedBlock<L>;

    ConcurrentGrowth(const CallInputs<Neighbours, Test> &g, SharedCanvas<L> canvas,
                     const uint64_t *seeds, uint32_t n_regions, Slot *slots, int threads,
                     const gridkernels_internal::CallSetup &setup, Queue &turn_queue,
                     const TileMarks &marks)
        : g_(g), canvas_(canvas), seeds_(seeds), n_(n_regions), slots_(slots), setup_(setup),
          turn_queue_(turn_queue), marks_(marks),
          order_(n_regions, 32 * static_cast<uint32_t>(threads))
    {
    }

    // Each thread's part. Claims regions in seed order and grows each one
    // ahead, or in place when its turn has come; no more than a window of
    // regions are claimed beyond the next one to be committed.
    void work() noexcept
    {
        Tools tools(setup_);
        for (;;) {
            if (stopped() || ahead_is_not_worth_it()) break;
            copy_pending();
            const uint32_t i = order_.next_claim.fetch_add(1, std::memory_order_relaxed);
            if (i >= n_) break;
            order_.wait_for_window(i);
            if (commit_in_order(tools, i)) continue;
            grow_ahead(tools, i);
            commit_in_order(tools, n_);
        }
        commit_in_order(tools, n_);
        copy_pending();
    }

    // After the threads: the writes of committed regions not yet copied in
    // (the call stopped before a thread came to them).
    void finish_copies() noexcept
    {
        for (uint32_t k = 0; k < n_; ++k)
            if (slots_[k].state.load() == checked) copy_in(slots_[k]);
    }

    // GK_OK, or why the call stopped: GK_ERR_NO_MEMORY or GK_CANCELLED.
    gk_status outcome() const { return order_.outcome(); }

private:
    // The storage of the oldest region this thread handed over, if it is
    // committed by now, becomes the map's for the next region.
    void take_back_storage(Tools &tools) noexcept
    {
        if (tools.count == 0) return;
        Slot &old = slots_[tools.handed[tools.first]];
        if (old.state.load(std::memory_order_acquire) != committed) return;
        tools.touched.adopt(old.touched);
        tools.first = (tools.first + 1) % Tools::kept;
        --tools.count;
    }

    // Region i grown on the thread's private state. It ends in the slot as
    // grown_ahead, or given_up (too large, out of memory, cancelled, or its
    // seed was taken meanwhile).
    void grow_ahead(Tools &tools, uint32_t i) noexcept
    {
        Slot &slot = slots_[i];
        take_back_storage(tools);
        bool complete = grow_on_snapshot(tools, i);
        // A region that read values earlier regions have changed since
        // would fail its check: it is grown again here on the arrays as they
        // are now, rather than in place by the committing thread, while
        // more regions are in the arrays than when it began.
        for (int again = 0; complete && again < 2 && stale(tools.touched, slot.snapshot); ++again)
            complete = grow_on_snapshot(tools, i);
        tools.last_blocks = tools.touched.blocks().size();
        if (complete) {
            tools.touched.note_changes();
            tools.touched.hand_over(slot.touched);
            // (Past `kept` regions ahead the storage stays with the slot,
            // released when the call ends.)
            if (tools.count < Tools::kept)
                tools.handed[(tools.first + tools.count++) % Tools::kept] = i;
            slot.state.store(grown_ahead, std::memory_order_release);
        } else {
            tools.queue.clear();
            slot.state.store(given_up, std::memory_order_release);
        }
    }

    // Region i grown on the thread's map from the arrays as they are now:
    // whether it is complete.
    bool grow_on_snapshot(Tools &tools, uint32_t i) noexcept
    {
        Slot &slot = slots_[i];
        tools.touched.clear();
        const uint64_t seed = seeds_[i];
        // Everything read from here on shows at least these regions.
        slot.snapshot = in_arrays_.load();
        try {
            // Blocks handed over with the last region leave none: make room
            // for as many at once.
            tools.touched.reserve(tools.last_blocks);
            // The seed is read first: if it is taken, so is the region's
            // whole result (nothing), and that cannot change.
            const typename TouchedPixels<L>::Entry e = tools.touched.at(seed, canvas_);
            const SpeculativeCanvas<L> c{canvas_, &tools.touched, seed, speculation_budget,
                                      e.block->seen_label[e.i], e.block->seen_mask[e.i]};
            NoUndo none;
            AheadWatch watch(setup_);
            const bool complete = c.taken(seed) || !g_.examinable(seed) ||
                                  grow_region(g_, c, static_cast<L>(i + 1),
                                                               seed, tools.queue, none, watch);
            slot.examined = watch.examined;
            return complete;
        } catch (...) {
            return false;
        }
    }
    // Whether regions have reached the arrays since `snapshot` and a value
    // the map read has changed already (a guess while copies go on: the
    // check at the region's turn decides).
    bool stale(const TouchedPixels<L> &touched, uint32_t snapshot) const
    {
        if (in_arrays_.load() <= snapshot) return false;
        for (const Block &b : touched.blocks())
            if (marks_.written_since(b.key, snapshot) && !block_unchanged(b)) return true;
        return false;
    }

    // Commits regions in seed order, while the next one is ready,
    // given up, unclaimed, or `mine` (the caller's claimed region, grown in
    // place then). One thread at a time does this: a thread that finds
    // another one at it leaves its request to that one. Returns whether
    // `mine` was grown.
    bool commit_in_order(Tools &tools, uint32_t mine) noexcept
    {
        return order_.one_at_a_time([&] { return commit_ready_regions(tools, mine); });
    }

    bool commit_ready_regions(Tools &tools, uint32_t mine) noexcept
    {
        bool grown_mine = false;
        // (A cancelled call keeps the regions committed so far, and drops
        // those grown ahead.)
        for (uint32_t k; order_.turn_to_take(setup_, k);) {
            Slot &slot = slots_[k];
            const int state = slot.state.load(std::memory_order_acquire);
            if (state == grown_ahead) {
                if (unchanged_since_snapshot(slot, k)) {
                    setup_.add_progress(slot.examined);
                    note_committed_ahead(slot.examined);
                    slot.state.store(checked, std::memory_order_release);
                } else {
                    grow_at_turn(tools, k);
                }
            } else if (state == given_up) {
                grow_at_turn(tools, k);
            } else if (k == mine) {
                grow_at_turn(tools, k);
                grown_mine = true;
            } else {
                if (!order_.claim_for_turn(k))
                    return grown_mine;  // being grown ahead: its thread comes back
                grow_at_turn(tools, k);
            }
            if (stopped()) return grown_mine;
            order_.took_turn(k);
        }
        return grown_mine;
    }

    // Whether region k, grown ahead, read nothing that has changed since:
    // tiles no region committed after its snapshot wrote into are as it saw
    // them; the others are checked pixel by pixel, once every earlier
    // region is in the arrays. If so, its writes mark their tiles. All is
    // checked before anything is marked or copied: a value copied in and
    // taken back would break what regions grown ahead rely on, that a pixel
    // seen taken stays taken.
    bool unchanged_since_snapshot(const Slot &slot, uint32_t k)
    {
        bool flagged = false;
        for (const Block &b : slot.touched)
            flagged |= marks_.written_since(b.key, slot.snapshot);
        if (flagged) {
            wait_until_in_arrays(k);
            for (const Block &b : slot.touched)
                if (marks_.written_since(b.key, slot.snapshot) && !block_unchanged(b)) return false;
        }
        for (const Block &b : slot.touched)
            if (b.changed != 0) marks_.mark(b.key, k);
        return true;
    }
    bool block_unchanged(const Block &b) const
    {
        for (uint64_t bits = b.present; bits != 0; bits &= bits - 1) {
            const auto i = static_cast<unsigned>(__builtin_ctzll(bits));
            const uint64_t p = b.key * block_pixels + i;
            if (b.may_change(i) &&
                (canvas_.label(p) != b.seen_label[i] || canvas_.mask_of(p) != b.seen_mask[i]))
                return false;
        }
        return true;
    }

    // A checked region's writes, copied into the arrays; it is then
    // committed.
    void copy_in(Slot &slot) const
    {
        for (const Block &b : slot.touched)
            for (uint64_t bits = b.changed; bits != 0; bits &= bits - 1) {
                const auto i = static_cast<unsigned>(__builtin_ctzll(bits));
                const uint64_t p = b.key * block_pixels + i;
                if (b.label[i] != b.seen_label[i]) canvas_.set_label(p, b.label[i]);
                if (b.mask[i] != b.seen_mask[i]) canvas_.set_mask(p, b.mask[i]);
            }
        slot.state.store(committed);
    }

    // Copies in the next committed region's writes, if any is waiting to
    // be claimed: then true.
    bool copy_one() noexcept
    {
        uint32_t c = next_copy_.load();
        do {
            if (c >= order_.next_turn.load()) return false;
        } while (!next_copy_.compare_exchange_weak(c, c + 1));
        Slot &slot = slots_[c];
        if (slot.state.load() == checked) copy_in(slot);
        advance_in_arrays();
        return true;
    }
    void copy_pending() noexcept
    {
        while (copy_one()) {
        }
    }
    // Moves the count of regions in the arrays past those committed.
    void advance_in_arrays() noexcept
    {
        uint32_t w = in_arrays_.load();
        while (w < n_ && slots_[w].state.load() == committed)
            if (in_arrays_.compare_exchange_weak(w, w + 1)) ++w;
    }
    // Until regions 0 to k - 1 are all in the arrays (they are committed:
    // the wait ends once their copies are done, some by this thread).
    void wait_until_in_arrays(uint32_t k) noexcept
    {
        while (in_arrays_.load() < k)
            if (!copy_one()) std::this_thread::yield();
    }

    // Region k grown in place at its turn; out of memory or cancelled, it
    // is undone and the call stops.
    // Every earlier region is in the arrays first; the region's writes mark
    // their tiles, and it is committed.
    void grow_at_turn(Tools &tools, uint32_t k) noexcept
    {
        wait_until_in_arrays(k);
        const MarkingCanvas<L> c{canvas_, &marks_, k};
        try {
            if (!grow_region_or_undo(g_, c, seeds_, k, turn_queue_, tools.undo, tools.watch))
                stop(GK_CANCELLED);
        } catch (...) {
            stop(gridkernels_internal::status_of_current_exception());
        }
        if (stopped()) return;
        slots_[k].state.store(committed);
        advance_in_arrays();
    }

    bool stopped() const { return order_.stopped(); }

    // Growing a region ahead and committing it costs more than growing it
    // in place by a fixed amount per region (its map, its check, its copy,
    // the hand-over between threads), so regions of a few pixels are
    // grown faster by the committing thread alone: once the regions grown
    // ahead and committed so far average fewer than this many examined
    // pixels, the other threads stop claiming regions, and those left are
    // grown in place in seed order (the result is the same either way).
    static constexpr uint64_t worth_ahead_pixels = 64;
    static constexpr uint64_t judged_after_regions = 64;
    void note_committed_ahead(uint64_t examined)
    {
        // Only the committing thread writes these.
        ahead_regions_.store(ahead_regions_.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
        ahead_examined_.store(ahead_examined_.load(std::memory_order_relaxed) + examined,
                              std::memory_order_relaxed);
    }
    bool ahead_is_not_worth_it() const
    {
        const uint64_t regions = ahead_regions_.load(std::memory_order_relaxed);
        return regions >= judged_after_regions &&
               ahead_examined_.load(std::memory_order_relaxed) < worth_ahead_pixels * regions;
    }
    void stop(gk_status why) { order_.stop(why); }

    const CallInputs<Neighbours, Test> &g_;
    const SharedCanvas<L> canvas_;
    const uint64_t *const seeds_;
    const uint32_t n_;
    Slot *const slots_;
    const gridkernels_internal::CallSetup &setup_;
    // The queue of the regions grown in place at their turn, any size: the
    // call's one (on a grid, the bits of every pixel). Only the thread
    // committing regions uses it, one thread at a time (commit_in_order),
    // and it is empty between regions.
    Queue &turn_queue_;
    const TileMarks &marks_;
    TurnOrder order_;
    std::atomic<uint32_t> next_copy_{0};   // the next committed region no thread
                                           // has claimed to copy in
    std::atomic<uint32_t> in_arrays_{0};   // regions 0 to this - 1 are in the arrays
    std::atomic<uint64_t> ahead_regions_{0};   // grown ahead and committed
    std::atomic<uint64_t> ahead_examined_{0};  // their examined pixels
};

// The pixel count of a grid; 0 for a table, which gives none.
template <class Neighbours>
auto pixel_count_of(const Neighbours &n, int) -> decltype(uint64_t{n.pixels()})
{
    return n.pixels();
}
template <class Neighbours>
uint64_t pixel_count_of(const Neighbours &, long)
{
    return 0;
}

// The regions grown on `threads` threads (more than one), the team's if
// the options give one.
template <class Neighbours, class Test, class L>
gk_status grow_concurrently(const CallInputs<Neighbours, Test> &g, const SharedCanvas<L> &canvas,
                            const uint64_t *seeds, uint32_t n_regions, int threads,
                            const gridkernels_internal::CallSetup &setup) noexcept
{
    RegionSlot<L> *slots = new (std::nothrow) RegionSlot<L>[n_regions];
    if (slots == nullptr) return GK_ERR_NO_MEMORY;
    bool started = false;
    gk_status outcome = GK_OK;
    try {
        auto turn_queue = g.neighbours.make_queue(g.image);
        const TileMarks marks(pixel_count_of(g.neighbours, 0));
        ConcurrentGrowth<Neighbours, Test, L> growth(g, canvas, seeds, n_regions, slots, threads,
                                                  setup, turn_queue, marks);
        started = gridkernels_internal::run_team(threads, [&](int) { growth.work(); },
                                                 setup.team);
        growth.finish_copies();
        outcome = growth.outcome();
    } catch (...) {
        delete[] slots;
        return GK_ERR_NO_MEMORY;  // the queue: nothing written yet
    }
    delete[] slots;
    if (!started) return GK_ERR_THREADS;
    return outcome;
}

}  // namespace seedgrow_internal

#endif
