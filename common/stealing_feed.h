// Positions [0, n) handed out to the threads of a call: guided chunks into
// a queue per thread, taken from its front one position at a time, and,
// once no chunk is left, the back half of another thread's queue taken
// over (work stealing), so that a thread that lost its processor does not
// hold the end of the call. Header only, internal to the libraries.
//
// A queue is one 64-bit word (first and end position, 32 bits each): its
// owner takes from the front and a thief from the back by one
// compare-and-swap, and the owner refills it only when it is empty. A
// queue's first position leaves it only once (taken, or with everything
// after it), so a stale word never matches again.
#ifndef GRIDKERNELS_STEALING_FEED_H
#define GRIDKERNELS_STEALING_FEED_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

#include "worker_team.h"

namespace gridkernels_internal {

class StealingFeed {
public:
    // The most positions it hands out.
    static constexpr uint64_t most = uint64_t{1} << 32;

    // Queues for `threads` threads, or for one when the memory for more
    // could not be had (threads() says which).
    explicit StealingFeed(int threads)
        : threads_(threads < 1 ? 1 : threads),
          queues_(threads_ == 1 ? nullptr : new (std::nothrow) Queue[static_cast<size_t>(threads_)])
    {
        if (queues_ == nullptr) threads_ = 1;
    }

    int threads() const { return threads_; }

    // Positions [0, n), n < most, in guided chunks of a share 1/parts of
    // what is left, within [least, most_chunk]. Called once, before any
    // next(), by one thread (the others see it through whatever makes them
    // wait for it).
    void start(uint64_t n, uint64_t parts, uint64_t least, uint64_t most_chunk)
    {
        chunks_.emplace(n, parts, least, most_chunk);
    }

    // A call's positions [0, n): on several threads, chunks of a share
    // 1/(2 * threads) of what is left, down to `least` (one lane set); on
    // one thread, all of them at once.
    void start_call(uint64_t n, uint64_t least)
    {
        const uint64_t t = static_cast<uint64_t>(threads_);
        start(n, t > 1 ? 2 * t : 1, t > 1 ? least : n, n);
    }

    // Thread t's next position; false when none is left. opened(first,
    // count) is called for each chunk as it is handed out.
    template <class Opened>
    bool next(int t, uint64_t &position, const Opened &opened)
    {
        std::atomic<uint64_t> &own = queue(t);
        uint64_t r = own.load(std::memory_order_acquire);
        while (first_of(r) < end_of(r))
            if (own.compare_exchange_weak(r, r + 1, std::memory_order_acq_rel)) {
                position = first_of(r);
                return true;
            }
        uint64_t first, count;
        if (chunks_->next(first, count)) {
            opened(first, count);
            own.store(range(first + 1, first + count), std::memory_order_release);
            position = first;
            return true;
        }
        for (int k = 1; k < threads_; ++k)
            if (steal(t, (t + k) % threads_, position)) return true;
        return false;
    }

    // Takes every chunk no thread has taken yet (after a cancel), calling
    // opened() for each; the queues' positions stay where they are.
    template <class Opened>
    void drain(const Opened &opened)
    {
        uint64_t first, count;
        while (chunks_->next(first, count)) opened(first, count);
    }

private:
    struct alignas(64) Queue {
        std::atomic<uint64_t> range{0};
    };

    std::atomic<uint64_t> &queue(int t) { return queues_ == nullptr ? one_.range : queues_[t].range; }

    static uint64_t range(uint64_t first, uint64_t end) { return end << 32 | first; }
    static uint64_t first_of(uint64_t r) { return r & 0xffffffffu; }
    static uint64_t end_of(uint64_t r) { return r >> 32; }

    // The back half of thread v's queue (at least one position) into t's.
    bool steal(int t, int v, uint64_t &position)
    {
        std::atomic<uint64_t> &victim = queue(v);
        uint64_t r = victim.load(std::memory_order_acquire);
        while (first_of(r) < end_of(r)) {
            const uint64_t left = end_of(r) - first_of(r);
            const uint64_t from = end_of(r) - (left + 1) / 2;
            if (victim.compare_exchange_weak(r, range(first_of(r), from),
                                             std::memory_order_acq_rel)) {
                queue(t).store(range(from + 1, end_of(r)), std::memory_order_release);
                position = from;
                return true;
            }
        }
        return false;
    }

    int threads_;
    std::unique_ptr<Queue[]> queues_;  // null: one thread, whose queue is one_
    Queue one_;
    std::optional<GuidedChunkFeed> chunks_;
};

}  // namespace gridkernels_internal

#endif
