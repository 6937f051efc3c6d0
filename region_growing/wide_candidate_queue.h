// The candidate queue of region growing for 16- and 32-bit keys (uint16,
// int16 and float32 images, see intensity.h): the bucketed heap of
// candidate_queue.h with a bucket per value of the key's high 16 bits.
// All in this header: the growth loop takes push and pop in.
#ifndef SEEDGROW_WIDE_CANDIDATE_QUEUE_H
#define SEEDGROW_WIDE_CANDIDATE_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "candidate_queue.h"
#include "intensity.h"

namespace seedgrow_internal {

// Buckets on the key's high BucketBits bits; the key bits below go into
// the heap elements. The queue of a region grown in place has 65536
// buckets (a 16-bit key is its bucket): measured on the blob image in
// 16-bit values, 4096 and 16384 buckets (records that stay in the
// second-level cache, but larger heaps) were no faster on spread values
// and slower on few. The queues of regions grown ahead hold at most a few
// thousand candidates, and there each push into one of 65536 buckets
// missed the caches (a third of the time on a million small regions): they
// have 4096.
constexpr unsigned in_place_bucket_bits = 16;
constexpr unsigned ahead_bucket_bits = 12;

// The elements of a bucket's heap: the key bits below the bucket's and
// the pixel index, packed so that unsigned order is the candidates'
// order. `Narrow` holds pixel indices below 2^narrow_pixel_bits; once one
// is pushed that needs more, every bucket turns to `Wide`, which holds
// them all (with 16-bit keys and 4 key bits in the elements, every index
// below 2^60: an image of 2^61 bytes).
template <unsigned KeyBits, unsigned BucketBits>
struct WideElements;

template <unsigned BucketBits>
struct WideElements<16, BucketBits> {
    static constexpr unsigned low_bits = 16 - BucketBits;
    using Narrow = uint32_t;
    using Wide = uint64_t;
    static constexpr unsigned narrow_pixel_bits = 32 - low_bits;
    static constexpr unsigned wide_pixel_bits = 64 - low_bits;
};

template <unsigned BucketBits>
struct WideElements<32, BucketBits> {
    static constexpr unsigned low_bits = 32 - BucketBits;
    using Narrow = uint64_t;
    using Wide = unsigned __int128;
    static constexpr unsigned narrow_pixel_bits = 64 - low_bits;
    static constexpr unsigned wide_pixel_bits = 64;
};

// The candidate of a wide queue: its key and pixel.
struct WideCandidate {
    uint32_t key;
    uint64_t pixel;
};

// Max-priority queue of the candidates of one region: the highest key
// first, among equal keys the highest pixel index. 2^BucketBits buckets
// (65536 or 4096, see above), each an 8-ary max-heap of packed elements,
// and a two-level bitmap of the occupied buckets (a bit per bucket and a
// summary bit per 64 of them). The
// buckets' storage follows the candidates queued now, as in the 8-bit
// queue, except that a bucket's first few elements lie in one block made
// with the queue (untouched until used): a bucket's first push needs no
// allocation, and buckets of near values lie near each other. Everything
// is released when the queue is destroyed.
template <unsigned KeyBits, unsigned BucketBits = in_place_bucket_bits>
class WideCandidateQueue {
    using E = WideElements<KeyBits, BucketBits>;
    using Narrow = typename E::Narrow;
    using Wide = typename E::Wide;

public:
    // kept: the storage a drained bucket keeps, in elements.
    explicit WideCandidateQueue(size_t kept = kept_capacity) : kept_(kept)
    {
        buckets_ = static_cast<Bucket *>(::operator new(sizeof(Bucket) * buckets));
        std::memset(static_cast<void *>(buckets_), 0, sizeof(Bucket) * buckets);
        try {
            slab_ = candidate_heap::allocate<Narrow>(size_t{buckets} * slab_capacity);
        } catch (...) {
            ::operator delete(buckets_);
            throw;
        }
    }
    WideCandidateQueue(const WideCandidateQueue &) = delete;
    WideCandidateQueue &operator=(const WideCandidateQueue &) = delete;
    ~WideCandidateQueue()
    {
        for (size_t b = 0; b < buckets; ++b) release_storage(buckets_[b]);
        ::operator delete(buckets_);
        ::operator delete(slab_);
    }

    // Throws std::bad_alloc with the queue as it was.
    void push(uint32_t key, uint64_t pixel)
    {
        if (!wide_ && (pixel >> 1 >> (E::narrow_pixel_bits - 1)) != 0) widen();
        const uint32_t bucket = key >> E::low_bits;
        const uint32_t low = key & ((uint32_t{1} << E::low_bits) - 1);
        Bucket &b = buckets_[bucket];
        if (wide_) {
            if (b.size == b.capacity) grow<Wide>(b);
            candidate_heap::sift_up(heap<Wide>(b), b.size, pack<Wide>(low, pixel));
        } else {
            if (b.size == b.capacity) grow<Narrow>(b);
            candidate_heap::sift_up(heap<Narrow>(b), b.size, pack<Narrow>(low, pixel));
        }
        if (b.size++ == 0) mark(bucket);
        if (size_ == 0 || bucket > top_) top_ = bucket;
        ++size_;
    }

    // The greatest candidate, taken out (only on a non-empty queue).
    WideCandidate pop()
    {
        const uint32_t bucket = top_;
        Bucket &b = buckets_[bucket];
        --b.size;
        WideCandidate c = wide_ ? unpack(bucket, candidate_heap::take_root(heap<Wide>(b), b.size))
                                : unpack(bucket, candidate_heap::take_root(heap<Narrow>(b), b.size));
        --size_;
        if (b.size == 0) {
            release_if_large(b);
            unmark(bucket);
            if (size_ != 0) top_ = highest_below(bucket);
        }
        return c;
    }

    // Empties the queue; buckets keep storage up to the kept capacity.
    void clear()
    {
        for (uint32_t w = 0; w < summary_words; ++w)
            for (uint64_t s = summary_[w]; s != 0; s &= s - 1) {
                const uint32_t word = 64 * w + static_cast<uint32_t>(__builtin_ctzll(s));
                for (uint64_t o = occupied_[word]; o != 0; o &= o - 1) {
                    Bucket &b = buckets_[64 * word + static_cast<uint32_t>(__builtin_ctzll(o))];
                    b.size = 0;
                    release_if_large(b);
                }
                occupied_[word] = 0;
            }
        std::memset(summary_, 0, sizeof summary_);
        size_ = 0;
    }
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

    // Asks for the neighbour row of the greatest candidate (non-empty
    // queue, n_neighbors > 0).
    void prefetch_row_of_greatest(const uint64_t *neighbors, uint8_t n_neighbors) const
    {
        const Bucket &b = buckets_[top_];
        const uint64_t pixel = wide_ ? unpack(top_, heap<Wide>(b)[0]).pixel
                                     : unpack(top_, heap<Narrow>(b)[0]).pixel;
        const uint64_t *row = neighbors + pixel * n_neighbors;
        __builtin_prefetch(row);
        __builtin_prefetch(row + n_neighbors - 1);
    }

private:
    static constexpr uint32_t buckets = uint32_t{1} << BucketBits;
    static constexpr uint32_t words = buckets / 64;
    static constexpr uint32_t summary_words = words / 64 == 0 ? 1 : words / 64;
    // A drained bucket keeps storage up to this many elements.
    static constexpr size_t kept_capacity = 16;
    // Narrow elements of each bucket in the common block.
    static constexpr size_t slab_capacity = 4;

    struct Bucket {
        void *storage;
        size_t size, capacity;
    };

    template <class P>
    static P *heap(const Bucket &b) { return static_cast<P *>(b.storage); }

    template <class P>
    static P pack(uint32_t low, uint64_t pixel)
    {
        if constexpr (E::low_bits == 0) {
            return static_cast<P>(pixel);
        } else {
            constexpr unsigned shift = std::is_same<P, Narrow>::value ? E::narrow_pixel_bits
                                                                      : E::wide_pixel_bits;
            return static_cast<P>(static_cast<P>(low) << shift | pixel);
        }
    }
    template <class P>
    static WideCandidate unpack(uint32_t bucket, P element)
    {
        if constexpr (E::low_bits == 0) {
            return WideCandidate{bucket, static_cast<uint64_t>(element)};
        } else {
            constexpr unsigned shift = std::is_same<P, Narrow>::value ? E::narrow_pixel_bits
                                                                      : E::wide_pixel_bits;
            const P pixel_mask = (static_cast<P>(1) << shift) - 1;
            return WideCandidate{bucket << E::low_bits | static_cast<uint32_t>(element >> shift),
                                 static_cast<uint64_t>(element & pixel_mask)};
        }
    }

    void mark(uint32_t bucket)
    {
        occupied_[bucket / 64] |= uint64_t{1} << (bucket % 64);
        summary_[bucket / 4096] |= uint64_t{1} << (bucket / 64 % 64);
    }
    void unmark(uint32_t bucket)
    {
        uint64_t &w = occupied_[bucket / 64];
        w &= ~(uint64_t{1} << (bucket % 64));
        if (w == 0) summary_[bucket / 4096] &= ~(uint64_t{1} << (bucket / 64 % 64));
    }
    // The highest occupied bucket below `bucket` (the queue holds one).
    uint32_t highest_below(uint32_t bucket) const
    {
        const uint32_t word = bucket / 64;
        if (occupied_[word] != 0) return highest_in(word);
        // Summary bits of the words below `word`, in its summary word first.
        uint32_t s = word / 64;
        uint64_t below = summary_[s] & ((uint64_t{1} << (word % 64)) - 1);
        while (below == 0) below = summary_[--s];
        return highest_in(64 * s + 63 - static_cast<uint32_t>(__builtin_clzll(below)));
    }
    uint32_t highest_in(uint32_t word) const
    {
        return 64 * word + 63 - static_cast<uint32_t>(__builtin_clzll(occupied_[word]));
    }

    bool in_slab(const void *storage) const
    {
        return storage >= static_cast<const void *>(slab_) &&
               storage < static_cast<const void *>(slab_ + size_t{buckets} * slab_capacity);
    }
    void release_storage(const Bucket &b) const
    {
        if (!in_slab(b.storage)) ::operator delete(b.storage);
    }
    void release_if_large(Bucket &b)
    {
        if (b.capacity <= kept_) return;
        release_storage(b);
        b.storage = nullptr;
        capacity_ -= b.capacity;
        b.capacity = 0;
    }

    // Growing and widening are rare: out of line.
    // A bucket without storage takes its place in the block first (narrow
    // elements only); later growth doubles as in the 8-bit queue.
    template <class P>
    __attribute__((noinline)) void grow(Bucket &b)
    {
        if (b.capacity == 0 && std::is_same<P, Narrow>::value) {
            b.storage = slab_ + (&b - buckets_) * slab_capacity;
            b.capacity = slab_capacity;
            capacity_ += slab_capacity;
            return;
        }
        candidate_heap::grow_bucket<P>(b, capacity_, !in_slab(b.storage));
    }
    // Every bucket's heap rewritten with wide elements: the order is the
    // same, so each stays a heap. All storage is made before any is
    // changed, so that std::bad_alloc leaves the queue as it was.
    __attribute__((noinline)) void widen()
    {
        size_t made = 0;
        Wide **wider = static_cast<Wide **>(::operator new(sizeof(Wide *) * buckets));
        try {
            for (; made < buckets; ++made)
                wider[made] = buckets_[made].capacity == 0
                                  ? nullptr
                                  : candidate_heap::allocate<Wide>(buckets_[made].capacity);
        } catch (...) {
            for (size_t k = 0; k < made; ++k) ::operator delete(wider[k]);
            ::operator delete(wider);
            throw;
        }
        for (uint32_t k = 0; k < buckets; ++k) {
            Bucket &b = buckets_[k];
            if (b.capacity == 0) continue;
            const Narrow *old = heap<Narrow>(b);
            for (size_t i = 0; i < b.size; ++i) {
                const WideCandidate c = unpack(k, old[i]);
                wider[k][i] = pack<Wide>(c.key & ((uint32_t{1} << E::low_bits) - 1), c.pixel);
            }
            release_storage(b);
            b.storage = wider[k];
        }
        ::operator delete(wider);
        wide_ = true;
    }

    Bucket *buckets_;
    Narrow *slab_ = nullptr;  // slab_capacity elements per bucket
    uint64_t occupied_[words] = {};        // bit b % 64 of word b / 64: bucket b is occupied
    uint64_t summary_[summary_words] = {};  // bit w % 64 of word w / 64: occupied_[w] != 0
    uint32_t top_ = 0;                      // the highest occupied bucket
    bool wide_ = false;
    size_t size_ = 0, capacity_ = 0;
    size_t kept_;
};

// The heap queue of an intensity type: the 8-bit one for uint8, the wide
// one for the others.
template <class T>
using HeapQueueFor = std::conditional_t<Intensity<T>::key_bits == 8, CandidateQueue,
                                        WideCandidateQueue<Intensity<T>::key_bits>>;
// The same for regions grown ahead, which queue few candidates.
template <class T>
using AheadQueueFor =
    std::conditional_t<Intensity<T>::key_bits == 8, CandidateQueue,
                       WideCandidateQueue<Intensity<T>::key_bits, ahead_bucket_bits>>;

}  // namespace seedgrow_internal

#endif
