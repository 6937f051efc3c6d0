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
// growth routine.) A 4-ary max-heap of integer keys with the intensity above
// the pixel index, whose order is exactly that one: 4-byte keys while every
// pixel index fits in 24 bits, else 8-byte keys while they fit in 56 bits,
// else 16-byte (intensity, pixel) pairs; the heap turns into the wider form
// when the first pixel that does not fit arrives. Storage grows to 1
// element and then by doubling, and is released when the queue is
// destroyed, also when growing throws std::bad_alloc.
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
    // Asks for the neighbour row of the greatest candidate (non-empty
    // queue, n_neighbors > 0).
    void prefetch_row_of_greatest(const uint64_t *neighbors, uint8_t n_neighbors) const;

    // Widest pixel indices the 4-byte and the 8-byte keys hold.
    static constexpr uint64_t compact_pixel_limit = (uint64_t{1} << 24) - 1;
    static constexpr uint64_t packed_pixel_limit = (uint64_t{1} << 56) - 1;

private:
    enum class Form { compact, packed, wide };
    void grow();
    void widen(uint64_t pixel);

    void *storage_ = nullptr;
    Form form_ = Form::compact;
    uint64_t pixel_limit_ = compact_pixel_limit;  // of the current form
    size_t size_ = 0, capacity_ = 0;
};

}  // namespace seedgrow_internal

#endif
