// Internal interface of region growing: the candidate queue and the image
// grid's neighbours, visible to the tests (which link the library's objects
// directly) but not exported.
#ifndef SEEDGROW_INTERNAL_H
#define SEEDGROW_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#define SEEDGROW_API __attribute__((visibility("default")))
#include "seedgrow.h"

namespace seedgrow_internal {

struct Candidate {
    uint8_t intensity;
    uint64_t pixel;
};

// Max-priority queue of the candidates of one region: the brightest first,
// among equally bright ones the highest pixel index. (The label rule of the
// full ordering is realised by growing regions one after another, see the
// growth routine.) One bucket per intensity, each an 8-ary max-heap of pixel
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
};

// A growing array of trivially copyable elements, doubling its storage.
// (The library uses no std containers: their template code would be
// exported beside the documented symbols.)
template <class T>
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { ::operator delete(data_); }

    // Throws std::bad_alloc, leaving the buffer as it was.
    void push_back(const T &value)
    {
        if (size_ == capacity_) grow(capacity_ == 0 ? 16 : 2 * capacity_);
        data_[size_++] = value;
    }
    void reserve(size_t capacity)
    {
        if (capacity > capacity_) grow(capacity);
    }
    // Room for n more elements at the end, to be written there and then
    // added with extend (at most n), which cannot throw.
    T *room_at_end(size_t n)
    {
        if (capacity_ - size_ < n) grow(size_ + n > 2 * capacity_ ? size_ + n : 2 * capacity_);
        return data_ + size_;
    }
    void extend(size_t n) { size_ += n; }
    void clear() { size_ = 0; }
    // Gives the storage back.
    void release()
    {
        ::operator delete(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    void swap(Buffer &o)
    {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(capacity_, o.capacity_);
    }
    size_t size() const { return size_; }
    T *begin() { return data_; }
    T *end() { return data_ + size_; }
    const T *begin() const { return data_; }
    const T *end() const { return data_ + size_; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }

private:
    void grow(size_t capacity)
    {
        if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        T *data = static_cast<T *>(::operator new(capacity * sizeof(T)));
        if (size_ != 0) std::memcpy(static_cast<void *>(data), data_, size_ * sizeof(T));
        ::operator delete(data_);
        data_ = data;
        capacity_ = capacity;
    }

    T *data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

// Division by a divisor fixed in advance, as a multiplication and shifts
// (the round-up method), exact for every 64-bit dividend: finding a grid
// pixel's coordinates takes a few cycles instead of a division's tens.
class Divider {
public:
    Divider() = default;
    explicit Divider(uint64_t d);  // d >= 1
    uint64_t quotient(uint64_t n) const
    {
        if (magic_ == 0) return n >> shift_;  // a power of two
        const auto q = static_cast<uint64_t>((static_cast<unsigned __int128>(magic_) * n) >> 64);
        if (!add_) return q >> shift_;
        return (((n - q) >> 1) + q) >> shift_;
    }

private:
    uint64_t magic_ = 0;
    unsigned shift_ = 0;
    bool add_ = false;
};

// The neighbours of a pixel of an image grid (sg_grid), computed: the
// offsets in {-1, 0, 1}^ndim with 1 to `radius` nonzero components that
// stay inside the grid. An interior pixel of a 2-D or 3-D grid takes the
// precomputed flat steps; other pixels test each offset against the faces
// they lie on.
class GridNeighbours {
public:
    // Whether the grid is valid, and then its pixel count and the radius
    // its connectivity stands for.
    static bool check(const sg_grid &grid, uint64_t &pixels, uint32_t &radius);
    // A checked grid. Allocates the offset lists (std::bad_alloc).
    GridNeighbours(const sg_grid &grid, uint32_t radius);

    uint64_t pixels() const { return pixels_; }

    template <class Visit>
    void visit(uint64_t p, Visit &&visit) const
    {
        if (interior(p)) {
            for (uint64_t step : steps_) visit(p + step);
            return;
        }
        visit_border(p, visit);
    }
    // The neighbours of p that canvas c shows free, each visited once (a
    // visit may change what c shows of the pixel visited, never of another
    // neighbour). On a canvas that reads the caller's arrays as they are
    // (C::tests_ahead), an interior pixel's neighbours are all tested first,
    // into a bit set, without a branch per neighbour: whether a neighbour
    // is free is what the processor cannot predict.
    template <class C, class Visit>
    void visit_free(uint64_t p, const C &c, Visit &&visit) const
    {
        if constexpr (C::tests_ahead) {
            if (interior(p)) {
                switch (steps_.size()) {
                case 4: return visit_free_steps<4>(p, c, visit);
                case 6: return visit_free_steps<6>(p, c, visit);
                case 8: return visit_free_steps<8>(p, c, visit);
                case 18: return visit_free_steps<18>(p, c, visit);
                default: return visit_free_steps<26>(p, c, visit);
                }
            }
            visit_border(p, [&](uint64_t n) {
                if (c.free(n)) visit(n);
            });
        } else {
            this->visit(p, [&](uint64_t n) {
                if (c.free(n)) visit(n);
            });
        }
    }
    // Nothing to load ahead: there is no table.
    void prefetch(uint64_t) const {}
    template <class Queue>
    void prefetch_next(const Queue &) const {}

private:
    // One offset: its flat step (modulo 2^64) and, as bit d, the axes on
    // which it steps down and up.
    struct Offset {
        uint64_t step;
        uint32_t down, up;
    };

    // Whether p is an interior pixel of a 2-D or 3-D grid, whose neighbours
    // are the flat steps (only those grids have them).
    bool interior(uint64_t p) const
    {
        if (ndim_ == 2) {
            const uint64_t row = divider_[1].quotient(p), col = p - row * shape_[1];
            return row - 1 < shape_[0] - 2 && col - 1 < shape_[1] - 2;
        }
        if (ndim_ == 3) {
            const uint64_t q = divider_[2].quotient(p), x = p - q * shape_[2];
            const uint64_t z = divider_[1].quotient(q), y = q - z * shape_[1];
            return z - 1 < shape_[0] - 2 && y - 1 < shape_[1] - 2 && x - 1 < shape_[2] - 2;
        }
        return false;
    }

    // An interior pixel's N (= steps_.size()) neighbours, tested ahead.
    template <unsigned N, class C, class Visit>
    void visit_free_steps(uint64_t p, const C &c, Visit &visit) const
    {
        const uint64_t *steps = steps_.begin();
        uint32_t free = 0;
#pragma GCC unroll 26
        for (unsigned k = 0; k < N; ++k) free |= static_cast<uint32_t>(c.free(p + steps[k])) << k;
        for (; free != 0; free &= free - 1) visit(p + steps[__builtin_ctz(free)]);
    }

    template <class Visit>
    void visit_border(uint64_t p, Visit &&visit) const
    {
        // The faces p lies on: bit d of `low` when its coordinate d is 0,
        // of `high` when it is the last.
        uint32_t low = 0, high = 0;
        uint64_t rest = p;
        for (uint32_t d = ndim_ - 1; d > 0; --d) {
            const uint64_t q = divider_[d].quotient(rest), c = rest - q * shape_[d];
            rest = q;
            low |= static_cast<uint32_t>(c == 0) << d;
            high |= static_cast<uint32_t>(c == shape_[d] - 1) << d;
        }
        low |= static_cast<uint32_t>(rest == 0);
        high |= static_cast<uint32_t>(rest == shape_[0] - 1);
        for (const Offset &o : offsets_)
            if ((o.down & low) == 0 && (o.up & high) == 0) visit(p + o.step);
    }

    uint32_t ndim_ = 0;
    uint64_t pixels_ = 0;
    uint64_t shape_[SG_MAX_DIMS] = {};
    Divider divider_[SG_MAX_DIMS];  // by shape_[d], for d >= 1
    Buffer<Offset> offsets_;
    Buffer<uint64_t> steps_;  // offsets_' steps, for interior pixels
};

}  // namespace seedgrow_internal

#endif
