// The neighbours of a pixel of an n-dimensional image grid (sg_grid),
// computed from its coordinates instead of read from a table.
#ifndef SEEDGROW_GRID_NEIGHBOURS_H
#define SEEDGROW_GRID_NEIGHBOURS_H

#include <cstdint>

#include "bit_tree_queue.h"
#include "buffer.h"
#include "wide_candidate_queue.h"
#include "seedgrow.h"

namespace seedgrow_internal {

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

    // A grid's pixels are the indices below its pixel count, and the image
    // holds their values: 8-bit candidates wait as bits, wider ones in the
    // wide heap.
    template <class T>
    auto make_queue(const T *image) const
    {
        if constexpr (std::is_same<T, uint8_t>::value)
            return BitTreeQueue(image, pixels_);
        else
            return HeapQueueFor<T>();
    }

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
