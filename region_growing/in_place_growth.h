// Region growing on several threads on an image grid, every region grown
// in the caller's arrays themselves, with the serial result.
//
// Each pixel has an owner word (PixelOwners): 0, or the region whose
// growth queued it. A region takes a free pixel by a compare-and-swap of
// its owner word from 0, and only a pixel's owner writes its label and
// mask, so they hold the serial values at every moment. Regions are
// claimed in seed order and grown at once, ahead of their turn, while
// their turns are taken strictly in seed order. When region j meets a
// pixel owned by region k:
//   - k earlier and already committed: the pixel is taken, as in the
//     serial growth;
//   - k earlier, not yet committed: taken too, since k will examine it;
//     j notes k's attempt, and is accepted at its turn only if that
//     attempt is the one committed;
//   - k later: in the serial order j comes first, so j takes the pixel:
//     k's attempt is invalidated, its pixels given back, and k is grown
//     again at its turn.
// At its turn a region grown ahead is accepted by looking at its notes
// only: nothing is copied, nothing else checked. A region grown at its
// turn (given up, invalidated, or never grown ahead) meets no earlier
// region that is not committed, so it always completes.
#ifndef SEEDGROW_IN_PLACE_GROWTH_H
#define SEEDGROW_IN_PLACE_GROWTH_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "call_setup.h"
#include "concurrent_growth.h"
#include "pixel_log.h"
#include "pixel_owners.h"
#include "serial_growth.h"
#include "turn_order.h"
#include "worker_team.h"

namespace seedgrow_internal {

// Where region k's current attempt stands (its turn is a count, next_turn).
enum AttemptState : uint8_t {
    not_started = 0,
    growing = 1,
    invalidated = 2,  // an earlier region took one of its pixels; its thread
                      // gives them all back
    complete = 3,     // grown, waiting for its turn; `Finished` describes it
    releasing = 4,    // complete, invalidated: a thread gives its pixels back
    given_back = 5,   // its pixels given back: grown again at its turn
};

// An earlier region's attempt whose pixel a region met, counting on it.
struct Dependency {
    uint32_t region, attempt;
};

// A complete attempt, for the thread that takes its turn or gives its
// pixels back.
template <class L>
struct Finished {
    PixelList pixels;  // every pixel it owns, the seed first
    L seed_label;      // the seed's label before
    const Dependency *dependencies;
    uint32_t n_dependencies;
    uint64_t examined;
};

// The watch of a region grown at its turn: the host's, which adds its
// examined pixels to the progress counter as it grows, and their count.
class TurnWatch : public HostWatch {
public:
    explicit TurnWatch(const gridkernels_internal::CallSetup &setup) : HostWatch(setup) {}
    void region_done(uint64_t n)
    {
        HostWatch::region_done(n);
        examined = n;
    }
    uint64_t examined = 0;
};

// What a region grown alone queued, added to its attempt's log.
struct LoggedUndo {
    PixelLog *log;
    void queued(uint64_t p) { log->append(p); }
};

// A region's view of the arrays while it grows in place: what the serial
// growth loop asks of a canvas, the tests and claims done by the growth.
template <class Growth>
struct OwningCanvas {
    using Label = typename Growth::Label;
    Growth *growth;
    typename Growth::Tools *tools;
    uint32_t region;
    bool at_turn;
    mutable unsigned ticks = 0;
    mutable bool alone = false;  // may grow on with no other region being grown

    // Only the owner writes; others may read the values of a pixel they do
    // not own, and a reader that sees a value written here must then see
    // the owner word written before it: release stores, acquire loads
    // (plain moves on common processors).
    void set_label(uint64_t p, Label v) const
    {
        __atomic_store_n(growth->labels + p, v, __ATOMIC_RELEASE);
    }
    void set_mask(uint64_t p, uint8_t v) const
    {
        __atomic_store_n(growth->mask + p, v, __ATOMIC_RELEASE);
    }
    // Whether p may be free for this region, read without changing
    // anything, so that a pixel's neighbours are all read first; take(p)
    // then decides, and claims it.
    bool free(uint64_t p) const { return growth->may_claim(region, p); }
    static constexpr bool tests_ahead = true;
    bool take(uint64_t p) const { return growth->claim(*tools, region, p, false); }
    // An invalidated attempt stops soon (a thread may be waiting for one of
    // its pixels); the state is looked at every few pixels only, for its
    // line is written by the threads around it. A region at its turn stops
    // here also when it may go on alone (see keeps_going).
    bool keep_going() const
    {
        return ++ticks % 64 != 0 || growth->keeps_going(region, at_turn, ticks, alone);
    }
};

template <class Neighbours, class Test, class L>
class InPlaceGrowth {
public:
    using Label = L;
    using Value = typename Test::Value;
    using TurnQueue = decltype(std::declval<Neighbours>().make_queue(
        std::declval<const Value *>()));
    using Owning = OwningCanvas<InPlaceGrowth>;
    // What each thread grows with. Its queue's drained buckets keep room
    // for 256 candidates: a thread grows region after region, and giving
    // storage back and asking again at each would cost about as much as
    // the rest of the growth (and on every thread at once, the allocator's
    // locks besides).
    // The copies of its complete attempts go to a store of its own that
    // lives as long as the call (other threads read them).
    struct Tools {
        Tools(const gridkernels_internal::CallSetup &setup, CopyStore &store_)
            : queue(256), store(store_), watch(setup)
        {
        }
        AheadQueueFor<Value> queue;
        PixelLog log;
        Buffer<Dependency> dependencies;
        CopyStore &store;
        AheadWatch watch;
        UndoRecord undo;  // of regions grown at their turn on the serial canvas
    };

    L *const labels;
    uint8_t *const mask;

    InPlaceGrowth(const CallInputs<Neighbours, Test> &g, L *labels_, uint8_t *mask_,
                  const uint64_t *seeds, uint32_t n_regions, int threads,
                  const gridkernels_internal::CallSetup &setup, TurnQueue &turn_queue)
        : labels(labels_), mask(mask_), g_(g), seeds_(seeds), n_(n_regions), setup_(setup),
          turn_queue_(turn_queue), owners_(g.neighbours.pixels()),
          order_(n_regions, 64 * static_cast<uint32_t>(threads))
    {
        state_ = static_cast<uint8_t *>(::operator new(n_));
        std::memset(state_, 0, n_);
        attempt_ = static_cast<uint32_t *>(::operator new(n_ * sizeof(uint32_t)));
        std::memset(attempt_, 0, n_ * sizeof(uint32_t));
        finished_ = static_cast<Finished<L> *>(::operator new(n_ * sizeof(Finished<L>)));
        stores_ = new CopyStore[static_cast<size_t>(threads)];
    }
    InPlaceGrowth(const InPlaceGrowth &) = delete;
    InPlaceGrowth &operator=(const InPlaceGrowth &) = delete;
    ~InPlaceGrowth()
    {
        ::operator delete(state_);
        ::operator delete(attempt_);
        ::operator delete(finished_);
        delete[] stores_;
    }

    // Each thread's part: claims regions in seed order, a few at a time
    // when they are small, and grows each at its turn if that has come,
    // otherwise ahead; no more than a window of regions are claimed beyond the
    // next turn.
    void work(int thread) noexcept
    {
        try {
            Tools tools(setup_, stores_[thread]);
            for (;;) {
                if (stopped() || tiny_.load(std::memory_order_relaxed)) break;
                const uint32_t batch = batch_size();
                const uint32_t first = order_.next_claim.fetch_add(batch, std::memory_order_relaxed);
                if (first >= n_) break;
                const uint32_t end = n_ - first < batch ? n_ : first + batch;
                order_.wait_for_window(end - 1);
                for (uint32_t i = first; i < end && !stopped(); ++i) {
                    if (i == order_.next_turn.load(std::memory_order_relaxed) &&
                        take_turns(tools, i))
                        continue;
                    grow_ahead(tools, i);
                }
                take_turns(tools, n_);
            }
            take_turns(tools, n_);
        } catch (...) {
            stop(GK_ERR_NO_MEMORY);  // the tools: no attempt was under way
        }
    }

    // After the threads, on a call that stopped: the complete attempts not
    // committed give their pixels back, so that the arrays hold the regions
    // before the first turn not taken.
    void give_back_uncommitted() noexcept
    {
        for (uint32_t k = order_.next_turn.load(); k < n_; ++k)
            if (state_of(k) == complete) release(finished_[k]);
    }

    gk_status outcome() const { return order_.outcome(); }

    // Whether pixel p is free for region j (then j owns it) or a seed
    // region j may start from. Notes the earlier attempt j counts on, takes
    // the pixel from a later region, waits for one being given back.
    // Throws std::bad_alloc with nothing claimed.
    bool claim(Tools &tools, uint32_t j, uint64_t p, bool seed)
    {
        if (!g_.examinable(p)) return false;
        uint32_t *w = owners_.word(p);
        const uint32_t me = j + 1;
        for (;;) {
            uint32_t o = __atomic_load_n(w, __ATOMIC_ACQUIRE);
            if (o == me) return false;
            if (o != 0) {
                if (meets_owned(tools, j, o - 1, w, o)) return false;
                // An invalidated attempt takes nothing more: it is ending
                // (and a wait for a pixel of another invalidated one could
                // otherwise be a wait for each other).
                if (!keeps_going(j)) return false;
                continue;
            }
            if (unowned_and_not_free(w, p, seed)) return false;
            tools.log.make_room();
            if (!__atomic_compare_exchange_n(w, &o, me, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                continue;
            if (!open_to(p, seed)) {  // the caller's: given back at once
                __atomic_store_n(w, 0u, __ATOMIC_RELEASE);
                return false;
            }
            tools.log.append(p);
            return true;
        }
    }
    // Whether the caller's values let pixel p join: a neighbour must be free
    // (label 0, mask 0), a seed not taken (its label is not positive and its
    // mask is 0).
    bool open_to(uint64_t p, bool seed) const
    {
        const L l = __atomic_load_n(labels + p, __ATOMIC_ACQUIRE);
        const uint8_t m = __atomic_load_n(mask + p, __ATOMIC_ACQUIRE);
        return seed ? l <= 0 && m == 0 : free_pixel(l, m);
    }
    // Not owned by region j: a pixel claim(j, p) is to decide on. (Values
    // that keep an unowned pixel out may be those of a claim under way,
    // read before its word: only claim() can tell.)
    bool may_claim(uint32_t j, uint64_t p) const { return owners_.owner(p) != j + 1; }
    // Called every 64 pixels of region j's growth: whether it is to go
    // on on its canvas. A region at its turn past alone_after examined
    // pixels keeps other threads from starting regions ahead and has those
    // grown ahead start again at their turns, and once none is being grown
    // ahead, it stops here to grow on alone (grow_from_seed): a large
    // region at its turn is what all others wait for, and claims cost it
    // time.
    bool keeps_going(uint32_t j, bool at_turn, unsigned ticks, bool &alone)
    {
        if (at_turn && !alone && ticks >= alone_after) {
            if (!gate_closed_.load(std::memory_order_relaxed)) {
                gate_closed_.store(true, std::memory_order_seq_cst);
                give_back_all_ahead(j);  // those growing stop soon
            }
            alone = active_ahead_.load(std::memory_order_seq_cst) == 0;
            if (alone) {
                give_back_all_ahead(j);
                return false;
            }
        }
        return keeps_going(j);
    }
    // With no region being grown ahead, every pixel a later region owns
    // belongs to a complete one: all are given back (they are grown again
    // at their turns), so that the region at its turn, j, finds only the
    // pixels of committed regions taken, and tests neighbours as the
    // serial growth does, by their values alone.
    void give_back_all_ahead(uint32_t j)
    {
        const uint32_t end = order_.next_claim.load(std::memory_order_relaxed);
        for (uint32_t k = j + 1; k < end && k < n_; ++k) invalidate(k);
    }
    bool keeps_going(uint32_t j) const { return state_of(j) == growing && !stopped(); }

private:
    // Whether an unowned pixel shows the caller's values that keep it out,
    // known without taking it: its values read while no pixel was given back
    // between two reads of its word that show no owner (a pixel's values
    // change only while it is owned, and are the caller's again when it is
    // given back). Free-looking pixels are claimed without this.
    bool unowned_and_not_free(const uint32_t *w, uint64_t p, bool seed) const
    {
        if (open_to(p, seed)) return false;
        const uint64_t before = released_.load(std::memory_order_acquire);
        if (__atomic_load_n(w, __ATOMIC_ACQUIRE) != 0 || open_to(p, seed)) return false;
        std::atomic_thread_fence(std::memory_order_acquire);
        return __atomic_load_n(w, __ATOMIC_ACQUIRE) == 0 &&
               released_.load(std::memory_order_acquire) == before;
    }

    // Region j meets pixel word w owned by region k (o = k + 1): true when
    // the pixel is taken for j, false to look again.
    bool meets_owned(Tools &tools, uint32_t j, uint32_t k, uint32_t *w, uint32_t o)
    {
        if (k > j) {  // j comes first: it takes the pixel
            invalidate(k);
            wait_until_given_back(w, o, j, k);
            return false;
        }
        // Committed: the pixel is in k's result. The word read again after
        // the turn shows k's committed attempt.
        if (k < order_.next_turn.load(std::memory_order_acquire))
            return __atomic_load_n(w, __ATOMIC_ACQUIRE) == o;
        const uint32_t attempt = __atomic_load_n(attempt_ + k, __ATOMIC_ACQUIRE);
        const uint8_t s = state_of(k);
        // Still k's after its attempt was read: that attempt owns it (or a
        // later one, and the note then fails, which only costs a regrowth).
        if (__atomic_load_n(w, __ATOMIC_ACQUIRE) != o) return false;
        if (s != growing && s != complete) {  // being given back
            wait_until_given_back(w, o, j, k);
            return false;
        }
        Buffer<Dependency> &d = tools.dependencies;
        if (d.size() == 0 || d[d.size() - 1].region != k || d[d.size() - 1].attempt != attempt)
            d.push_back(Dependency{k, attempt});
        return true;
    }
    // Every wait is for an invalidated attempt of region k, whose thread
    // gives its pixels back without waiting for anything itself. The wait
    // ends when the word changes, when region j (the waiter) is invalidated
    // itself, or when an earlier k starts again at its turn (it may take
    // the pixel again): the caller then looks again.
    void wait_until_given_back(const uint32_t *w, uint32_t o, uint32_t j, uint32_t k) const
    {
        for (unsigned spins = 0; __atomic_load_n(w, __ATOMIC_ACQUIRE) == o; ++spins) {
            if (spins < 64) continue;
            if (!keeps_going(j)) return;
            if (k < j) {
                const uint8_t s = state_of(k);
                if (s == growing || s == complete ||
                    k < order_.next_turn.load(std::memory_order_acquire))
                    return;
            }
            std::this_thread::yield();
        }
    }

    // Region k's attempt, grown or growing ahead, will not be committed.
    void invalidate(uint32_t k)
    {
        for (;;) {
            uint8_t s = state_of(k);
            if (s == growing) {
                if (set_state_if(k, s, invalidated)) return;
            } else if (s == complete) {
                if (set_state_if(k, s, releasing)) {
                    release(finished_[k]);
                    set_state(k, given_back);
                    return;
                }
            } else {
                return;  // on its way back
            }
        }
    }

    // Gives an attempt's pixels back: the caller's values, then the word.
    void release(const Finished<L> &f)
    {
        bool first = true;
        f.pixels.for_each([&](uint64_t p) {
            __atomic_store_n(labels + p, first ? f.seed_label : L{0}, __ATOMIC_RELAXED);
            __atomic_store_n(mask + p, uint8_t{0}, __ATOMIC_RELAXED);
            owners_.clear(p);
            first = false;
        });
        released_.fetch_add(1, std::memory_order_acq_rel);
    }

    // Grows region j from its seed on the canvas: whether it is complete
    // (an empty region is). The pixels it took are in tools.log.
    template <class Queue, class Watch>
    bool grow_from_seed(Tools &tools, uint32_t j, Queue &queue, Watch &watch, L &seed_label,
                        bool at_turn)
    {
        const uint64_t seed = seeds_[j];
        tools.log.begin(seed);
        tools.dependencies.clear();
        watch.examined = 0;
        seed_label = __atomic_load_n(labels + seed, __ATOMIC_RELAXED);
        if (!claim(tools, j, seed, true)) return true;
        seed_label = __atomic_load_n(labels + seed, __ATOMIC_RELAXED);
        const Owning c{this, &tools, j, at_turn};
        const auto label = static_cast<L>(j + 1);
        NoUndo none;
        RunningMean<Value> stats;
        examine(g_, c, label, seed, stats, queue, none);
        const bool done = grow_region_on(g_, c, label, queue, stats, none, watch);
        if (done || !c.alone) return done;
        // Alone: no other thread grows, and every pixel a region later than
        // j owned is given back, so the serial canvas serves: a free pixel
        // is queued without an owner word (its label -1 keeps it from every
        // later region, and it is committed with the region), its index
        // kept in the log for a call that stops.
        const Canvas<L> plain{labels, mask};
        LoggedUndo logged{&tools.log};
        return grow_region_on(g_, plain, label, queue, stats, logged, watch);
    }

    // A new attempt at region j: its number moves on before it owns a pixel.
    void begin_attempt(uint32_t j)
    {
        __atomic_store_n(attempt_ + j, __atomic_load_n(attempt_ + j, __ATOMIC_RELAXED) + 1,
                         __ATOMIC_RELEASE);
        set_state(j, growing);
    }

    // Region j grown ahead of its turn. It ends complete, or given up
    // (invalidated, out of memory, cancelled: its pixels given back).
    void grow_ahead(Tools &tools, uint32_t j) noexcept
    {
        if (!pass_gate()) {
            set_state(j, given_back);  // left to its turn
            return;
        }
        grow_ahead_counted(tools, j);
        active_ahead_.fetch_sub(1, std::memory_order_release);
    }
    // Counts the thread in among those growing ahead, once no region at
    // its turn keeps them out: then true. False once the regions are found
    // tiny (the gate then stays closed).
    bool pass_gate()
    {
        for (;;) {
            active_ahead_.fetch_add(1, std::memory_order_seq_cst);
            if (!gate_closed_.load(std::memory_order_seq_cst)) return true;
            active_ahead_.fetch_sub(1, std::memory_order_release);
            if (tiny_.load() || stopped()) return false;  // a stopped call starts none
            order_.wait_until([&] { return !gate_closed_.load() || stopped() || tiny_.load(); });
        }
    }
    void grow_ahead_counted(Tools &tools, uint32_t j) noexcept
    {
        begin_attempt(j);
        L seed_label{};
        bool ok;
        try {
            ok = grow_from_seed(tools, j, tools.queue, tools.watch, seed_label, false);
            if (ok) {
                const Buffer<Dependency> &d = tools.dependencies;
                const PixelList own = tools.log.list();
                finished_[j] = Finished<L>{
                    PixelList{static_cast<const uint8_t *>(tools.store.copy(own.bytes, own.size)),
                              own.size, own.start},
                    seed_label,
                    static_cast<const Dependency *>(
                        tools.store.copy(d.begin(), d.size() * sizeof(Dependency))),
                    static_cast<uint32_t>(d.size()), tools.watch.examined};
            }
        } catch (...) {
            ok = false;
        }
        uint8_t s = growing;
        if (ok && set_state_if(j, s, complete)) return;
        tools.queue.clear();
        release(Finished<L>{tools.log.list(), seed_label, nullptr, 0, 0});
        set_state(j, given_back);
    }

    // Region k grown at its turn (every earlier region is committed):
    // complete (then true), or given back if the call stops, before the gate
    // reopens (pixels queued alone have no owner word: a -1 looks the caller's).
    bool grow_at_turn(Tools &tools, uint32_t k) noexcept
    {
        if (serial_ || (tiny_.load() && become_serial(k))) return grow_serially(tools, k);
        begin_attempt(k);
        L seed_label{};
        bool ok = false;
        TurnWatch watch(setup_);
        try {
            ok = grow_from_seed(tools, k, turn_queue_, watch, seed_label, true);
            if (!ok) stop(GK_CANCELLED);
        } catch (...) {
            stop(gridkernels_internal::status_of_current_exception());
        }
        if (!ok) {
            turn_queue_.clear();
            release(Finished<L>{tools.log.list(), seed_label, nullptr, 0, 0});
            set_state(k, given_back);
        }
        if (gate_closed_.load(std::memory_order_relaxed) && !tiny_.load()) {
            gate_closed_.store(false, std::memory_order_seq_cst);
            order_.wake_waiters();
        }
        if (!ok) return false;
        set_state(k, complete);  // (its turn is taken next: no Finished record)
        count_turn(watch.examined, false);
        return true;
    }

    // Once the regions are tiny and no thread grows ahead any more, the
    // complete regions not yet committed are given back and every
    // remaining turn is taken by the serial growth itself.
    bool become_serial(uint32_t k)
    {
        if (active_ahead_.load(std::memory_order_seq_cst) != 0) return false;
        give_back_all_ahead(k);
        serial_ = true;
        return true;
    }
    bool grow_serially(Tools &tools, uint32_t k) noexcept
    {
        TurnWatch watch(setup_);
        bool ok = false;
        try {
            ok = grow_region_or_undo(g_, Canvas<L>{labels, mask}, seeds_, k, turn_queue_,
                                     tools.undo, watch);
            if (!ok) stop(GK_CANCELLED);
        } catch (...) {
            stop(gridkernels_internal::status_of_current_exception());
        }
        if (ok) count_turn(watch.examined, false);
        return ok;
    }

    // Takes the turns, in seed order, while the next region is complete,
    // given up, not started, or `mine` (the caller's claim, grown at its
    // turn then). One thread at a time does this; a thread that finds
    // another at it leaves its request to that one. Whether `mine` was
    // grown.
    bool take_turns(Tools &tools, uint32_t mine) noexcept
    {
        return order_.one_at_a_time([&] {
            const bool grown_mine = take_ready_turns(tools, mine);
            setup_.add_progress(progress_);
            progress_ = 0;
            return grown_mine;
        });
    }

    bool take_ready_turns(Tools &tools, uint32_t mine) noexcept
    {
        bool grown_mine = false;
        for (uint32_t k; order_.turn_to_take(setup_, k);) {
            const uint8_t s = state_of(k);
            if (s == complete) {
                if (notes_hold(finished_[k])) {
                    count_turn(finished_[k].examined, true);
                } else {
                    release(finished_[k]);
                    if (!grow_at_turn(tools, k)) return grown_mine;
                }
            } else if (s == given_back) {
                if (!grow_at_turn(tools, k)) return grown_mine;
            } else if (k == mine) {
                grown_mine = true;
                if (!grow_at_turn(tools, k)) return grown_mine;
            } else if (s == not_started) {
                if (!order_.claim_for_turn(k)) return grown_mine;  // its thread comes back
                if (!grow_at_turn(tools, k)) return grown_mine;
            } else {
                return grown_mine;  // growing, or being given back: its thread comes back
            }
            // Region k is complete and every earlier one committed: it is
            // committed, also if the call has been stopped meanwhile (the
            // arrays then hold the regions before the next turn).
            order_.took_turn(k);
        }
        return grown_mine;
    }
    // Regions claimed at once: one while the regions committed so far
    // average many pixels; up to 32 when they average a few, so that the
    // claims, turns and their shared counters cost little beside the growth.
    uint32_t batch_size() const
    {
        const uint64_t taken = turns_taken_.load(std::memory_order_relaxed);
        if (taken < 64) return 1;
        const uint64_t per_region =
            turns_examined_.load(std::memory_order_relaxed) / taken + 1;
        return per_region >= 1024 ? 1 : per_region <= 32 ? 32 : static_cast<uint32_t>(1024 / per_region);
    }
    // A turn taken: its examined pixels join the statistics, and the
    // progress counter (every few thousand) unless they are counted there.
    void count_turn(uint64_t examined, bool uncounted)
    {
        if (uncounted) progress_ += examined;
        if (progress_ >= poll_interval) {
            setup_.add_progress(progress_);
            progress_ = 0;
        }
        turns_taken_.store(turns_taken_.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
        turns_examined_.store(turns_examined_.load(std::memory_order_relaxed) + examined,
                              std::memory_order_relaxed);
        if (!tiny_.load(std::memory_order_relaxed) && regions_are_tiny()) {
            tiny_.store(true, std::memory_order_seq_cst);
            gate_closed_.store(true, std::memory_order_seq_cst);
            order_.wake_waiters();
        }
    }
    // Regions of a few pixels cost more to grow on several threads (a claim
    // for every pixel, the regions' records, their turns, a tile of owner
    // words for every few) than to grow on one: once 64 turns have been
    // taken averaging fewer than 64 examined pixels, the other threads stop,
    // and the thread taking turns grows the rest as the serial growth does.
    bool regions_are_tiny() const
    {
        const uint64_t taken = turns_taken_.load(std::memory_order_relaxed);
        return taken >= 64 && turns_examined_.load(std::memory_order_relaxed) < 64 * taken;
    }

    // Whether every earlier attempt a region counted on is the one
    // committed.
    bool notes_hold(const Finished<L> &f) const
    {
        for (uint32_t d = 0; d < f.n_dependencies; ++d)
            if (__atomic_load_n(attempt_ + f.dependencies[d].region, __ATOMIC_ACQUIRE) !=
                f.dependencies[d].attempt)
                return false;
        return true;
    }

    uint8_t state_of(uint32_t k) const { return __atomic_load_n(state_ + k, __ATOMIC_ACQUIRE); }
    void set_state(uint32_t k, uint8_t s) { __atomic_store_n(state_ + k, s, __ATOMIC_RELEASE); }
    bool set_state_if(uint32_t k, uint8_t &expected, uint8_t s)
    {
        return __atomic_compare_exchange_n(state_ + k, &expected, s, false, __ATOMIC_ACQ_REL,
                                           __ATOMIC_ACQUIRE);
    }
    bool stopped() const { return order_.stopped(); }
    void stop(gk_status why) { order_.stop(why); }

    const CallInputs<Neighbours, Test> &g_;
    const uint64_t *const seeds_;
    const uint32_t n_;
    const gridkernels_internal::CallSetup &setup_;
    // The queue of regions grown at their turn: the call's one (on a
    // grid of 8-bit values, a bit per pixel). Only the thread taking turns
    // uses it, and it is empty between regions.
    TurnQueue &turn_queue_;
    PixelOwners owners_;
    uint8_t *state_ = nullptr;      // AttemptState of each region
    uint32_t *attempt_ = nullptr;   // each region's attempts so far
    Finished<L> *finished_ = nullptr;
    CopyStore *stores_ = nullptr;  // one per thread
    static constexpr unsigned alone_after = 1u << 16;
    // What the threads write, each on a cache line of its own, away from
    // what every pixel's test reads above.
    TurnOrder order_;
    alignas(64) std::atomic<uint64_t> released_{0};  // attempts given back so far
    // Written by the thread taking turns only:
    uint64_t progress_ = 0;  // examined pixels committed, not yet counted
    std::atomic<uint64_t> turns_taken_{0}, turns_examined_{0};  // for batch_size
    alignas(64) std::atomic<bool> gate_closed_{false};  // by a region at its turn
    alignas(64) std::atomic<bool> tiny_{false};          // see regions_are_tiny
    bool serial_ = false;  // the thread taking turns grows serially (become_serial)
    alignas(64) std::atomic<int> active_ahead_{0};       // threads growing ahead
};

// The regions grown on `threads` threads (more than one) in the caller's
// arrays, the team's threads if the options give one.
template <class Neighbours, class Test, class L>
gk_status grow_in_place(const CallInputs<Neighbours, Test> &g, L *labels, uint8_t *mask,
                        const uint64_t *seeds, uint32_t n_regions, int threads,
                        const gridkernels_internal::CallSetup &setup) noexcept
{
    gk_status outcome = GK_OK;
    bool started = false;
    try {
        auto turn_queue = g.neighbours.make_queue(g.image);
        InPlaceGrowth<Neighbours, Test, L> growth(g, labels, mask, seeds, n_regions, threads,
                                                  setup, turn_queue);
        started = gridkernels_internal::run_team(threads, [&](int t) { growth.work(t); },
                                                 setup.team);
        outcome = growth.outcome();
        if (!started || outcome != GK_OK) growth.give_back_uncommitted();
    } catch (...) {
        return GK_ERR_NO_MEMORY;  // before the threads: nothing written yet
    }
    if (!started) return GK_ERR_THREADS;
    return outcome;
}

}  // namespace seedgrow_internal

#endif
