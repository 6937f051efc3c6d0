// Neighbours read from the caller's neighbour table.
#ifndef SEEDGROW_TABLE_NEIGHBOURS_H
#define SEEDGROW_TABLE_NEIGHBOURS_H

#include <cstdint>

#include "wide_candidate_queue.h"

namespace seedgrow_internal {

// Neighbours read from the caller's table.
struct TableNeighbours {
    const uint64_t *rows;
    uint8_t n;

    // A table says nothing of how many pixels there are: the candidates
    // wait in the bucketed heap.
    template <class T>
    static HeapQueueFor<T> make_queue(const T *) { return HeapQueueFor<T>(); }

    template <class Visit>
    void visit(uint64_t p, Visit &&visit) const
    {
        if (n == 0) return;  // rows may then be null
        const uint64_t *row = rows + p * n;
        for (unsigned k = 0; k < n; ++k) visit(row[k]);
    }
    // A row may list a pixel twice: each is tested after the visit of the
    // one before.
    template <class C, class Visit>
    void visit_free(uint64_t p, const C &c, Visit &&visit) const
    {
        this->visit(p, [&](uint64_t q) {
            if (c.free(q)) visit(q);
        });
    }
    // A queued pixel's row is read when it is popped, usually much later:
    // ask for it now.
    void prefetch(uint64_t p) const
    {
        if (n != 0) __builtin_prefetch(rows + p * n);
    }
    // The new greatest candidate is most likely the next to be examined:
    // start loading its row while this one is.
    template <class Queue>
    void prefetch_next(const Queue &queue) const
    {
        if (n != 0 && !queue.empty()) queue.prefetch_row_of_greatest(rows, n);
    }
};

}  // namespace seedgrow_internal

#endif
