// The candidate queue of region growing: the waiting pixels of one
// region, brightest first.
#ifndef SEEDGROW_CANDIDATE_QUEUE_H
#define SEEDGROW_CANDIDATE_QUEUE_H

#include <cstddef>
#include <cstdint>

namespace seedgrow_internal {

struct Candidate {
    uint8_t intensity;
    uint64_t pixel;
};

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

}  // namespace seedgrow_internal

#endif
