// Internal interface of region growing: the candidate queue, visible to the
// tests (which link the library's objects directly) but not exported.
#ifndef SEEDGROW_INTERNAL_H
#define SEEDGROW_INTERNAL_H

#include <cstddef>
#include <cstdint>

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
// growth routine.) A 4-ary max-heap of 8-byte keys, intensity << 56 | pixel,
// whose order is exactly that one; should a pixel index not fit in 56 bits
// the heap turns into one of 16-byte (intensity, pixel) pairs, same order.
// Storage grows to 1 element and then by doubling, and is released when the
// queue is destroyed, also when growing throws std::bad_alloc.
class CandidateQueue {
public:
    CandidateQueue() = default;
    CandidateQueue(const CandidateQueue &) = delete;
    CandidateQueue &operator=(const CandidateQueue &) = delete;
    ~CandidateQueue();

    void push(uint8_t intensity, uint64_t pixel);
    Candidate pop();  // only on a non-empty queue
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    // Asks for the neighbour row of the greatest candidate (non-empty queue).
    void prefetch_top(const uint64_t *neighbors, uint8_t n_neighbors) const
    {
        const uint64_t top = wide_ ? wide_[0].pixel : packed_[0] & packed_pixel_limit;
        const uint64_t *row = neighbors + top * n_neighbors;
        __builtin_prefetch(row);
        __builtin_prefetch(row + n_neighbors - 1);
    }

    // Widest pixel index the packed keys hold.
    static constexpr uint64_t packed_pixel_limit = (uint64_t{1} << 56) - 1;

private:
    struct Wide {
        uint64_t pixel;
        uint8_t intensity;
    };
    void grow();
    void widen();

    uint64_t *packed_ = nullptr;  // the heap, while every pixel fits
    Wide *wide_ = nullptr;        // the heap, once one does not
    size_t size_ = 0, capacity_ = 0;
};

}  // namespace seedgrow_internal

#endif
