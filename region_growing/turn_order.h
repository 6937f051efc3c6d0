// The seed order that the threads of one region-growing call keep between
// them: the next region to claim, the next turn, one thread at a time
// taking turns, a window of claims beyond the next turn, and the call's
// outcome.
#ifndef SEEDGROW_TURN_ORDER_H
#define SEEDGROW_TURN_ORDER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "call_setup.h"

namespace seedgrow_internal {

class TurnOrder {
public:
    // n regions; claims reach at most `window` regions past the next turn.
    TurnOrder(uint32_t n, uint32_t window) : n_(n), window_(window), wake_step_(window / 2) {}

    gk_status outcome() const { return outcome_.load(); }
    bool stopped() const { return outcome_.load(std::memory_order_relaxed) != GK_OK; }
    // The first reason to stop is the call's.
    void stop(gk_status why)
    {
        gk_status none = GK_OK;
        outcome_.compare_exchange_strong(none, why);
        wake_waiters();
    }

    // Sleeps until region i lies in the window (or the call has stopped).
    void wait_for_window(uint32_t i)
    {
        wait_until([&] { return in_window(i); });
    }
    // Sleeps until ready() (which must turn true only after a change that
    // wakes the waiters: the turn moving, the call stopping, or a
    // wake_waiters() of the caller's).
    template <class Ready>
    void wait_until(Ready ready)
    {
        if (ready()) return;
        std::unique_lock<std::mutex> lock(wait_mutex_);
        waiting_.fetch_add(1);
        turn_moved_.wait(lock, ready);
        waiting_.fetch_sub(1);
    }
    // Wakes the waiters. (A waiter counts itself before it looks, so either
    // it sees the change or it is counted here.)
    void wake_waiters()
    {
        if (waiting_.load() == 0) return;
        { std::lock_guard<std::mutex> lock(wait_mutex_); }
        turn_moved_.notify_all();
    }

    // Runs take_turns() for this thread and for every thread that asks
    // meanwhile: one thread at a time takes turns, and a thread that finds
    // another at it leaves its request to that one (then false). Whether a
    // take_turns() of this thread returned true.
    template <class TakeTurns>
    bool one_at_a_time(TakeTurns take_turns)
    {
        if (requests_.fetch_add(1, std::memory_order_acq_rel) != 0) return false;
        bool any = false;
        do {
            any |= take_turns();
        } while (requests_.fetch_sub(1, std::memory_order_acq_rel) != 1);
        return any;
    }
    // The next turn to take, in k; false when there is none to take now:
    // all taken, the call stopped, or the host cancelled it (the call then
    // stops, keeping the regions committed so far).
    bool turn_to_take(const gridkernels_internal::CallSetup &setup, uint32_t &k)
    {
        if (stopped()) return false;
        k = next_turn.load(std::memory_order_relaxed);
        if (k >= n_) return false;
        if (setup.cancelled()) {
            stop(GK_CANCELLED);
            return false;
        }
        return true;
    }
    // Turn k taken: the next one is k + 1. The waiters are woken as the
    // turn moves by half a window (the fence orders the turn before the
    // count of waiters, as their count comes before their look at it).
    void took_turn(uint32_t k)
    {
        next_turn.store(k + 1, std::memory_order_release);
        if ((k + 1) % wake_step_ != 0 && k + 1 != n_) return;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        wake_waiters();
    }
    // The thread taking turns grows region k itself, if no thread has
    // claimed it: then true.
    bool claim_for_turn(uint32_t k)
    {
        uint32_t unclaimed = k;
        return next_claim.compare_exchange_strong(unclaimed, k + 1, std::memory_order_relaxed);
    }

    // Each on a cache line of its own: every thread writes them.
    alignas(64) std::atomic<uint32_t> next_claim{0};  // the next region no thread has claimed
    alignas(64) std::atomic<uint32_t> next_turn{0};   // the next region to be committed

private:
    bool in_window(uint32_t i) const { return i < next_turn.load() + window_ || stopped(); }

    const uint32_t n_;
    const uint32_t window_;
    const uint32_t wake_step_;  // waiters are woken as the window moves by this
    alignas(64) std::atomic<int> requests_{0};  // threads asking to take turns
    alignas(64) std::atomic<gk_status> outcome_{GK_OK};
    alignas(64) std::atomic<int> waiting_{0};
    std::mutex wait_mutex_;
    std::condition_variable turn_moved_;
};

}  // namespace seedgrow_internal

#endif
