// Which region owns each pixel of a grid while threads grow regions in
// the caller's arrays (see in_place_growth.h).
#ifndef SEEDGROW_PIXEL_OWNERS_H
#define SEEDGROW_PIXEL_OWNERS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace seedgrow_internal {

// The owner word of every pixel of a grid: region k + 1, or 0 for none.
// Tiles of 4096 words are made as growth first reaches them (a call that
// examines few pixels of a large image makes few), and made by writing:
// a page first read and then written would cost every thread's core a
// TLB flush.
class PixelOwners {
public:
    static constexpr unsigned tile_bits = 12;
    // Throws std::bad_alloc.
    explicit PixelOwners(uint64_t pixels) : n_tiles_(((pixels - 1) >> tile_bits) + 1)
    {
        tiles_ = static_cast<uint32_t **>(::operator new(n_tiles_ * sizeof(uint32_t *)));
        std::memset(tiles_, 0, n_tiles_ * sizeof(uint32_t *));
    }
    PixelOwners(const PixelOwners &) = delete;
    PixelOwners &operator=(const PixelOwners &) = delete;
    ~PixelOwners()
    {
        for (size_t t = 0; t < n_tiles_; ++t) ::operator delete(tiles_[t]);
        ::operator delete(tiles_);
    }
    // Pixel p's word, its tile made if there is none. Throws std::bad_alloc.
    uint32_t *word(uint64_t p)
    {
        uint32_t **slot = tiles_ + (p >> tile_bits);
        uint32_t *tile = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        if (tile == nullptr) tile = make_tile(slot);
        return tile + (p & (tile_pixels - 1));
    }
    // Pixel p's owner, read without making its tile: 0 if there is none.
    uint32_t owner(uint64_t p) const
    {
        const uint32_t *tile = __atomic_load_n(tiles_ + (p >> tile_bits), __ATOMIC_ACQUIRE);
        return tile == nullptr ? 0 : __atomic_load_n(tile + (p & (tile_pixels - 1)), __ATOMIC_ACQUIRE);
    }
    // Gives pixel p back, if a tile holds its word.
    void clear(uint64_t p) const
    {
        uint32_t *tile = __atomic_load_n(tiles_ + (p >> tile_bits), __ATOMIC_ACQUIRE);
        if (tile != nullptr) __atomic_store_n(tile + (p & (tile_pixels - 1)), 0u, __ATOMIC_RELEASE);
    }

private:
    static constexpr size_t tile_pixels = size_t{1} << tile_bits;
    uint32_t *make_tile(uint32_t **slot)
    {
        auto *fresh = static_cast<uint32_t *>(::operator new(tile_pixels * sizeof(uint32_t)));
        std::memset(fresh, 0, tile_pixels * sizeof(uint32_t));
        uint32_t *none = nullptr;
        if (__atomic_compare_exchange_n(slot, &none, fresh, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return fresh;
        ::operator delete(fresh);  // another thread made it first
        return none;
    }

    size_t n_tiles_;
    uint32_t **tiles_;
};

}  // namespace seedgrow_internal

#endif
