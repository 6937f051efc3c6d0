// The curve order of the plain exports, which allocate nothing: the seeds
// [0, n) of a call, on one thread, in chunks of up to 16384 in index
// order, each handed out along a Z-order curve with a few KiB of stack.
//
// A chunk is too large to sort whole on the stack. Its seeds are counted
// per range of the curve (bucket), then handed out window by window: each
// window gathers the untaken seeds of the next buckets that fit in it and
// sorts them, so that the chunk goes out in curve order (a bucket larger
// than a window goes out in several, in index order between them). One bit
// per seed says it was taken; a seed not yet taken still holds its start
// position, so its key is the same at every scan.
//
// Internal to the library; header only.
#ifndef FLOWTRACE_WINDOWED_CURVE_H
#define FLOWTRACE_WINDOWED_CURVE_H

#include <algorithm>
#include <cstdint>

namespace flowtrace_internal {

class WindowedCurve {
public:
    static constexpr int chunk_bits = 14;
    static constexpr uint64_t chunk_capacity = uint64_t{1} << chunk_bits;
    // A window entry is a 32-bit (key, index in chunk): the keys have
    // key_bits bits per axis.
    static constexpr int key_bits = (32 - chunk_bits) / 2;

    // Positions [0, n) from the first chunk on.
    void start(uint64_t n)
    {
        n_ = n;
        first_ = chunk_size_ = window_size_ = taken_ = 0;
        next_bucket_ = n_buckets;
    }

    // The next position, false when none is left. opened(first, count) is
    // called as a chunk begins; admitted(at, key) settles a seed that is not
    // traced (false) or gives its key; key_of(at) is the key of a seed
    // admitted earlier and not yet taken.
    template <class Opened, class Admitted, class KeyOf>
    bool next(uint64_t &at, const Opened &opened, const Admitted &admitted, const KeyOf &key_of)
    {
        for (;;) {
            if (taken_ < window_size_) {
                at = first_ + (window_[taken_++] & index_mask);
                return true;
            }
            if (fill_window(key_of)) continue;
            if (first_ + chunk_size_ >= n_) return false;
            open_chunk(opened, admitted);
        }
    }

    // The chunks not begun yet (after a cancel), each passed to opened().
    template <class Opened>
    void drain(const Opened &opened)
    {
        for (uint64_t f = first_ + chunk_size_; f < n_; f += chunk_capacity)
            opened(f, std::min(chunk_capacity, n_ - f));
        first_ = n_;
        chunk_size_ = window_size_ = taken_ = 0;
        next_bucket_ = n_buckets;
    }

private:
    // 512 window entries take 2 KiB, the chunk's bits another 2 KiB.
    static constexpr uint64_t window_capacity = 512;
    static constexpr uint32_t index_mask = chunk_capacity - 1;
    // Buckets: the keys' top bucket_bits bits.
    static constexpr int bucket_bits = 8;
    static constexpr int n_buckets = 1 << bucket_bits;

    static int bucket_of(uint32_t key) { return static_cast<int>(key >> (2 * key_bits - bucket_bits)); }

    // Settles the chunk's seeds that are not traced (they count as taken)
    // and counts the others per bucket.
    template <class Opened, class Admitted>
    void open_chunk(const Opened &opened, const Admitted &admitted)
    {
        first_ += chunk_size_;
        chunk_size_ = std::min(chunk_capacity, n_ - first_);
        opened(first_, chunk_size_);
        std::fill(taken_bits_, taken_bits_ + (chunk_size_ + 63) / 64, uint64_t{0});
        std::fill(bucket_count_, bucket_count_ + n_buckets, uint16_t{0});
        for (uint64_t i = 0; i < chunk_size_; ++i) {
            uint32_t key;
            if (admitted(first_ + i, key))
                ++bucket_count_[bucket_of(key)];
            else
                taken_bits_[i / 64] |= uint64_t{1} << (i % 64);
        }
        next_bucket_ = 0;
        window_size_ = taken_ = 0;
    }

    // The next window of the chunk, sorted by key; false when every seed
    // of the chunk was taken.
    template <class KeyOf>
    bool fill_window(const KeyOf &key_of)
    {
        window_size_ = taken_ = 0;
        while (next_bucket_ < n_buckets && bucket_count_[next_bucket_] == 0) ++next_bucket_;
        if (next_bucket_ == n_buckets) return false;
        // The buckets [lo, hi) that fit together, or a part of bucket lo.
        const int lo = next_bucket_;
        int hi = lo;
        uint64_t fits = 0;
        while (hi < n_buckets && fits + bucket_count_[hi] <= window_capacity)
            fits += bucket_count_[hi++];
        if (hi == lo) {
            hi = lo + 1;
            fits = window_capacity;
        }
        // Only the untaken seeds are looked at, 64 bits of the chunk at a time.
        for (uint64_t w = 0; w * 64 < chunk_size_ && window_size_ < fits; ++w) {
            for (uint64_t open = ~taken_bits_[w]; open != 0 && window_size_ < fits;
                 open &= open - 1) {
                const uint64_t i = w * 64 + static_cast<uint64_t>(__builtin_ctzll(open));
                if (i >= chunk_size_) break;
                const uint32_t key = key_of(first_ + i);
                const int bucket = bucket_of(key);
                if (bucket < lo || bucket >= hi) continue;
                taken_bits_[w] |= uint64_t{1} << (i % 64);
                --bucket_count_[bucket];
                window_[window_size_++] = key << chunk_bits | static_cast<uint32_t>(i);
            }
        }
        std::sort(window_, window_ + window_size_);
        return true;
    }

    uint64_t n_ = 0;
    uint64_t first_ = 0, chunk_size_ = 0;
    uint64_t window_size_ = 0, taken_ = 0;
    int next_bucket_ = n_buckets;
    uint16_t bucket_count_[n_buckets];
    uint64_t taken_bits_[chunk_capacity / 64];
    uint32_t window_[window_capacity];
};

}  // namespace flowtrace_internal

#endif
