// The indices [0, n) ordered by a 32-bit key, sorted by every thread of a
// call together: the tracers' one curve order of all seeds. Header only,
// internal to the libraries.
//
// A radix sort by the top bucket_bits bits of the keys, then each bucket
// sorted by (key, index): three phases, each split into parts that the
// threads claim one at a time, so that however many threads take part (a
// late one may find all done) the result is the same. A phase's last part
// to finish completes it (the counts' prefix sums after the first), and
// the threads that run out of parts wait for that. Indices whose key is
// `no_key` are left out.
#ifndef GRIDKERNELS_SHARED_KEY_SORT_H
#define GRIDKERNELS_SHARED_KEY_SORT_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>

namespace gridkernels_internal {

class SharedKeySort {
public:
    static constexpr uint32_t no_key = 0xffffffffu;
    // The most indices it sorts: an entry holds (key, index) in 64 bits.
    static constexpr uint64_t most = uint64_t{1} << 32;

    // Room for n < most indices with keys below 2^key_bits; ok() is false
    // when the memory could not be had.
    SharedKeySort(uint64_t n, int key_bits)
        : n_(n), shift_(key_bits > bucket_bits ? key_bits - bucket_bits : 0),
          parts_(part_count(n))
    {
        keys_.reset(new (std::nothrow) uint32_t[n == 0 ? 1 : n]);
        entries_.reset(new (std::nothrow) uint64_t[n == 0 ? 1 : n]);
        counts_.reset(new (std::nothrow) uint64_t[parts_ * buckets + buckets + 1]);
    }

    bool ok() const { return keys_ && entries_ && counts_; }

    // Takes part in the sort until it is complete. key_of(first, count,
    // keys) writes the keys of indices [first, first + count) to keys[0 ..
    // count - 1] (no_key: left out); it is called once for each index.
    // done(size()) is called once, by the thread that completes the sort,
    // before any thread returns.
    template <class KeyOf, class Done>
    void sort(const KeyOf &key_of, const Done &done)
    {
        run_phase(0, parts_, [&](uint64_t p) { count_part(p, key_of); }, [&] { prefix_sums(); });
        run_phase(1, parts_, [&](uint64_t p) { scatter_part(p); }, [] {});
        run_phase(2, bucket_groups, [&](uint64_t g) { sort_buckets(g); }, [&] { done(total_); });
    }

    // After sort(): the indices with a key, in order.
    uint64_t size() const { return total_; }
    uint64_t index(uint64_t i) const { return entries_[i] & 0xffffffffu; }

private:
    static constexpr int bucket_bits = 10;
    static constexpr uint64_t buckets = uint64_t{1} << bucket_bits;
    static constexpr uint64_t bucket_groups = 64;
    static constexpr uint64_t part_size = 8192;
    static constexpr uint64_t most_parts = 64;

    static uint64_t part_count(uint64_t n)
    {
        const uint64_t p = (n + part_size - 1) / part_size;
        return p == 0 ? 1 : (p > most_parts ? most_parts : p);
    }
    uint64_t part_first(uint64_t p) const { return n_ / parts_ * p + (p < n_ % parts_ ? p : n_ % parts_); }
    uint64_t bucket_of(uint32_t key) const { return key >> shift_; }
    uint64_t *counts_of(uint64_t p) const { return counts_.get() + p * buckets; }
    // Where each bucket starts in the entries (and, last, the total).
    uint64_t *bucket_starts() const { return counts_.get() + parts_ * buckets; }

    // Claims the phase's parts one by one; the thread that finishes the
    // last runs complete() and releases the others. Returns once the phase
    // is complete.
    template <class Part, class Complete>
    void run_phase(int phase, uint64_t parts, const Part &part, const Complete &complete)
    {
        for (;;) {
            const uint64_t p = claimed_[phase].fetch_add(1, std::memory_order_relaxed);
            if (p >= parts) break;
            part(p);
            if (finished_[phase].fetch_add(1, std::memory_order_acq_rel) + 1 == parts) {
                complete();
                complete_.store(phase + 1, std::memory_order_release);
            }
        }
        for (unsigned spins = 0; complete_.load(std::memory_order_acquire) <= phase; ++spins)
            if (spins % 64 == 63) std::this_thread::yield();
    }

    template <class KeyOf>
    void count_part(uint64_t p, const KeyOf &key_of)
    {
        const uint64_t first = part_first(p), end = part_first(p + 1);
        uint64_t *count = counts_of(p);
        std::fill(count, count + buckets, uint64_t{0});
        key_of(first, end - first, keys_.get() + first);
        for (uint64_t i = first; i < end; ++i)
            if (keys_[i] != no_key) ++count[bucket_of(keys_[i])];
    }

    // Each part's count of a bucket becomes where its entries start:
    // bucket by bucket, part by part, so that equal keys keep index order.
    void prefix_sums()
    {
        uint64_t at = 0;
        for (uint64_t b = 0; b < buckets; ++b) {
            bucket_starts()[b] = at;
            for (uint64_t p = 0; p < parts_; ++p) {
                const uint64_t c = counts_of(p)[b];
                counts_of(p)[b] = at;
                at += c;
            }
        }
        bucket_starts()[buckets] = at;
        total_ = at;
    }

    void scatter_part(uint64_t p)
    {
        uint64_t *next = counts_of(p);
        for (uint64_t i = part_first(p), end = part_first(p + 1); i < end; ++i) {
            const uint32_t key = keys_[i];
            if (key != no_key) entries_[next[bucket_of(key)]++] = uint64_t{key} << 32 | i;
        }
    }

    void sort_buckets(uint64_t g)
    {
        const uint64_t per_group = buckets / bucket_groups;
        const uint64_t *starts = bucket_starts();
        for (uint64_t b = g * per_group; b < (g + 1) * per_group; ++b)
            std::sort(entries_.get() + starts[b], entries_.get() + starts[b + 1]);
    }

    const uint64_t n_;
    const int shift_;
    const uint64_t parts_;
    std::unique_ptr<uint32_t[]> keys_;
    std::unique_ptr<uint64_t[]> entries_;
    std::unique_ptr<uint64_t[]> counts_;  // per part and bucket, then the bucket starts
    uint64_t total_ = 0;  // written when phase 0 completes, read after
    std::atomic<uint64_t> claimed_[3] = {}, finished_[3] = {};
    std::atomic<int> complete_{0};  // phases complete
};

}  // namespace gridkernels_internal

#endif
