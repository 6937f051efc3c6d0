// Which committed region last wrote each tile of 64 consecutive pixels (a
// touched block's pixels), so that a region grown ahead is checked only
// where regions committed after it began have written.
//
// Tiles share a mark when there are more tiles than marks (a table gives no
// pixel count; a very large grid): a mark is then that of the last region
// to write any of its tiles, which flags more tiles than needed, never
// fewer. A flagged tile is checked pixel by pixel, so the result is the
// same either way.
#ifndef SEEDGROW_TILE_MARKS_H
#define SEEDGROW_TILE_MARKS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "touched_pixels.h"

namespace seedgrow_internal {

class TileMarks {
public:
    // Marks for the tiles of `pixels` pixels (0: unknown). Throws
    // std::bad_alloc.
    explicit TileMarks(uint64_t pixels)
    {
        const uint64_t tiles = pixels == 0 ? uint64_t{1} << 16
                                           : (pixels + block_pixels - 1) / block_pixels;
        size_t n = 1;
        while (n < tiles && n < (size_t{1} << 20)) n *= 2;
        marks_ = static_cast<uint32_t *>(::operator new(n * sizeof(uint32_t)));
        std::memset(marks_, 0, n * sizeof(uint32_t));
        wrap_ = n - 1;
    }
    TileMarks(const TileMarks &) = delete;
    TileMarks &operator=(const TileMarks &) = delete;
    ~TileMarks() { ::operator delete(marks_); }

    // Region i wrote into tile `key` (regions mark in seed order, so a
    // mark only grows).
    void mark(uint64_t key, uint32_t region) const
    {
        uint32_t *m = marks_ + (key & wrap_);
        if (__atomic_load_n(m, __ATOMIC_RELAXED) != region + 1)
            __atomic_store_n(m, region + 1, __ATOMIC_RELAXED);
    }
    // Whether a region at or after `first` may have written into tile `key`.
    bool written_since(uint64_t key, uint32_t first) const
    {
        return __atomic_load_n(marks_ + (key & wrap_), __ATOMIC_RELAXED) > first;
    }

private:
    uint32_t *marks_;
    size_t wrap_;
};

// The shared arrays for a region grown in place while others are grown
// ahead: every write marks its tile.
template <class L>
struct MarkingCanvas : SharedCanvas<L> {
    const TileMarks *marks;
    uint32_t region;

    void set_label(uint64_t p, L v) const
    {
        SharedCanvas<L>::set_label(p, v);
        marks->mark(p / block_pixels, region);
    }
    void set_mask(uint64_t p, uint8_t v) const
    {
        SharedCanvas<L>::set_mask(p, v);
        marks->mark(p / block_pixels, region);
    }
};

}  // namespace seedgrow_internal

#endif
