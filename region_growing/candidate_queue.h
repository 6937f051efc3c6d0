// The candidate queue of region growing: the waiting pixels of one
// region, brightest first, as one 8-ary max-heap of pixel indices per
// intensity and a bitmap of the occupied intensities. All in this header:
// the growth loop takes push and pop in (see grow_region).
#ifndef SEEDGROW_CANDIDATE_QUEUE_H
#define SEEDGROW_CANDIDATE_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace seedgrow_internal {

struct Candidate {
    uint8_t intensity;
    uint64_t pixel;
};

namespace candidate_heap {

// A drained bucket keeps storage up to this many pixels (at most 16 KiB for
// all 256 together): most buckets drain and refill many times per region,
// and reallocating them each time would cost more than the rest of a pop.
constexpr size_t kept_capacity = 16;

}  // namespace candidate_heap

// Max-priority queue of the candidates of one region: the brightest first,
// among equally bright ones the highest pixel index. (The label rule of the
// full ordering is realised by growing regions one after another, see
// serial_growth.h.) One bucket per intensity, each an 8-ary max-heap of pixel
// indices, and a bitmap of the occupied buckets: pops come from the
// brightest occupied bucket, whose heap is small enough to stay in the
// first-level cache. Pixels are held in 4 bytes until one needs more, then
// every bucket turns to 8 bytes. Each bucket's storage grows to 1 element
// and then by doubling and is released when the bucket drains, so that the
// storage follows the candidates queued now; what is left is released when
// the queue is destroyed, also when growing throws std::bad_alloc.
class CandidateQueue {
public:
    CandidateQueue() = default;
    // A queue whose drained buckets keep storage up to `kept` pixels.
    explicit CandidateQueue(size_t kept) : kept_(kept) {}
    CandidateQueue(const CandidateQueue &) = delete;
    CandidateQueue &operator=(const CandidateQueue &) = delete;
    ~CandidateQueue();

    void push(uint8_t intensity, uint64_t pixel);
    Candidate pop();  // only on a non-empty queue
    // Empties the queue; buckets keep storage up to the kept capacity.
    void clear();
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    // Elements the buckets' storage holds, together.
    size_t capacity() const { return capacity_; }
    // Asks for the neighbour row of the greatest candidate (non-empty
    // queue, n_neighbors > 0).
    void prefetch_row_of_greatest(const uint64_t *neighbors, uint8_t n_neighbors) const;

private:
    struct Bucket {
        void *storage = nullptr;  // uint32_t or, once wide_, uint64_t pixels
        size_t size = 0, capacity = 0;
    };
    template <class Pixel>
    void grow(Bucket &b);
    void widen();

    Bucket buckets_[256];
    uint64_t occupied_[4] = {0, 0, 0, 0};  // bit i: bucket i holds a candidate
    uint8_t top_ = 0;                      // the brightest occupied bucket
    bool wide_ = false;
    size_t size_ = 0, capacity_ = 0;
    size_t kept_ = candidate_heap::kept_capacity;
};

// The heap of one bucket.
namespace candidate_heap {

// Children per heap node: a shallow heap, whose pops sink through few levels.
constexpr size_t arity = 8;


// Adds `pixel` at position `hole` (the heap's old size) of a max-heap.
template <class Pixel>
inline void sift_up(Pixel *heap, size_t hole, Pixel pixel)
{
    while (hole > 0) {
        const size_t parent = (hole - 1) / arity;
        if (!(heap[parent] < pixel)) break;
        heap[hole] = heap[parent];
        hole = parent;
    }
    heap[hole] = pixel;
}

template <class Pixel>
struct Child {
    size_t at;
    Pixel pixel;
};

// The greatest of the N pixels from `first` on, found as a tournament of
// pairs: a chain of log2 N comparisons instead of N - 1, each a
// conditional move.
template <size_t N, class Pixel>
inline Child<Pixel> greatest_child(const Pixel *heap, size_t first)
{
    if constexpr (N == 1) {
        return Child<Pixel>{first, heap[first]};
    } else {
        const Child<Pixel> a = greatest_child<N / 2>(heap, first);
        const Child<Pixel> b = greatest_child<N - N / 2>(heap, first + N / 2);
        const bool greater = a.pixel < b.pixel;
        return Child<Pixel>{greater ? b.at : a.at, greater ? b.pixel : a.pixel};
    }
}

// Takes out the root of a heap of n + 1 pixels; the last one fills the hole.
// The hole first sinks all the way to a leaf along the greatest children,
// then the last pixel rises from there: it almost always belongs near the
// bottom, so this needs about half the comparisons of sifting it down, and
// the choice among the children compiles to conditional moves instead of
// branches the processor cannot predict.
template <class Pixel>
inline Pixel take_root(Pixel *heap, size_t n)
{
    const Pixel top = heap[0];
    const Pixel last = heap[n];
    size_t hole = 0;
    for (;;) {
        const size_t first = arity * hole + 1;
        if (first + arity > n) break;
        const Child<Pixel> best = greatest_child<arity>(heap, first);
        heap[hole] = best.pixel;
        hole = best.at;
    }
    // A last level with fewer than `arity` children.
    const size_t first = arity * hole + 1;
    if (first < n) {
        size_t best = first;
        for (size_t c = first + 1; c < n; ++c)
            if (heap[best] < heap[c]) best = c;
        heap[hole] = heap[best];
        hole = best;
    }
    sift_up(heap, hole, last);
    return top;
}

template <class Pixel>
inline Pixel *allocate(size_t capacity)
{
    if (capacity > SIZE_MAX / sizeof(Pixel)) throw std::bad_alloc();
    return static_cast<Pixel *>(::operator new(capacity * sizeof(Pixel)));
}

// A bucket's storage (its `storage`, `size` and `capacity`) grown to 1
// element, then doubled; `total` counts the capacity of all buckets. The
// old storage is released unless it is not the bucket's own.
// Throws std::bad_alloc with the bucket as it was.
template <class Pixel, class Bucket>
inline void grow_bucket(Bucket &b, size_t &total, bool release_old = true)
{
    const size_t capacity = b.capacity == 0 ? 1 : 2 * b.capacity;
    Pixel *data = allocate<Pixel>(capacity);
    if (b.size != 0) std::memcpy(static_cast<void *>(data), b.storage, b.size * sizeof(Pixel));
    if (release_old) ::operator delete(b.storage);
    b.storage = data;
    total += capacity - b.capacity;
    b.capacity = capacity;
}

template <class Pixel>
inline Pixel *pixels_of(void *storage) { return static_cast<Pixel *>(storage); }

template <class Pixel>
inline const Pixel *pixels_of(const void *storage) { return static_cast<const Pixel *>(storage); }

}  // namespace candidate_heap

inline CandidateQueue::~CandidateQueue()
{
    for (Bucket &b : buckets_) ::operator delete(b.storage);
}

// Growing and widening are rare; they stay out of line when the growth loop
// takes in everything else.
template <class Pixel>
inline __attribute__((noinline)) void CandidateQueue::grow(Bucket &b)
{
    candidate_heap::grow_bucket<Pixel>(b, capacity_);
}

// Every bucket's heap of 4-byte pixels rewritten as 8-byte ones: the order
// is the same, so each stays a heap.
inline __attribute__((noinline)) void CandidateQueue::widen()
{
    for (Bucket &b : buckets_) {
        if (b.capacity == 0) continue;
        uint64_t *wider = candidate_heap::allocate<uint64_t>(b.capacity);
        const uint32_t *old = candidate_heap::pixels_of<uint32_t>(b.storage);
        for (size_t i = 0; i < b.size; ++i) wider[i] = old[i];
        ::operator delete(b.storage);
        b.storage = wider;
    }
    wide_ = true;
}

inline void CandidateQueue::push(uint8_t intensity, uint64_t pixel)
{
    if (pixel > UINT32_MAX && !wide_) widen();
    Bucket &b = buckets_[intensity];
    if (wide_) {
        if (b.size == b.capacity) grow<uint64_t>(b);
        candidate_heap::sift_up(candidate_heap::pixels_of<uint64_t>(b.storage), b.size, pixel);
    } else {
        if (b.size == b.capacity) grow<uint32_t>(b);
        candidate_heap::sift_up(candidate_heap::pixels_of<uint32_t>(b.storage), b.size, static_cast<uint32_t>(pixel));
    }
    ++b.size;
    occupied_[intensity / 64] |= uint64_t{1} << (intensity % 64);
    if (size_ == 0 || intensity > top_) top_ = intensity;
    ++size_;
}

inline Candidate CandidateQueue::pop()
{
    const uint8_t intensity = top_;
    Bucket &b = buckets_[intensity];
    --b.size;
    const uint64_t pixel = wide_ ? candidate_heap::take_root(candidate_heap::pixels_of<uint64_t>(b.storage), b.size)
                                 : candidate_heap::take_root(candidate_heap::pixels_of<uint32_t>(b.storage), b.size);
    --size_;
    if (b.size == 0) {
        if (b.capacity > kept_) {
            ::operator delete(b.storage);
            b.storage = nullptr;
            capacity_ -= b.capacity;
            b.capacity = 0;
        }
        // The next brightest candidates are in the highest bucket still
        // occupied, always a lower one.
        occupied_[intensity / 64] &= ~(uint64_t{1} << (intensity % 64));
        for (int w = intensity / 64; w >= 0; --w) {
            if (occupied_[w] != 0) {
                top_ = static_cast<uint8_t>(64 * w + 63 - __builtin_clzll(occupied_[w]));
                break;
            }
        }
    }
    return Candidate{intensity, pixel};
}

inline void CandidateQueue::clear()
{
    for (Bucket &b : buckets_) {
        b.size = 0;
        if (b.capacity > kept_) {
            ::operator delete(b.storage);
            b.storage = nullptr;
            capacity_ -= b.capacity;
            b.capacity = 0;
        }
    }
    for (uint64_t &w : occupied_) w = 0;
    size_ = 0;
}

inline void CandidateQueue::prefetch_row_of_greatest(const uint64_t *neighbors,
                                              uint8_t n_neighbors) const
{
    const Bucket &b = buckets_[top_];
    const uint64_t pixel = wide_ ? candidate_heap::pixels_of<uint64_t>(b.storage)[0]
                                 : candidate_heap::pixels_of<uint32_t>(b.storage)[0];
    const uint64_t *row = neighbors + pixel * n_neighbors;
    __builtin_prefetch(row);
    __builtin_prefetch(row + n_neighbors - 1);
}

}  // namespace seedgrow_internal

#endif
