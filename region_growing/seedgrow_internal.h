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
// growth routine.) One binary max-heap of pixel indices per intensity, so
// each queued candidate costs 8 bytes; each heap's storage grows to 1 and
// then by doubling, and all of it is released when the queue is destroyed,
// also when growing throws std::bad_alloc.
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
    size_t capacity() const;  // elements the storage holds, all heaps

private:
    struct Heap {
        uint64_t *data = nullptr;
        size_t size = 0, capacity = 0;
    };
    void grow(Heap &heap);
    int brightest() const;

    Heap heaps_[256];
    uint64_t occupied_[4] = {0, 0, 0, 0};  // bit i: heap i is not empty
    size_t size_ = 0;
};

}  // namespace seedgrow_internal

#endif
