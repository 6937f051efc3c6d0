// What a region grown ahead of its turn touched: the caller's arrays as
// the threads share them, and a map of the pixels the region read or wrote
// with the values it found and its own.
#ifndef SEEDGROW_TOUCHED_PIXELS_H
#define SEEDGROW_TOUCHED_PIXELS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "buffer.h"
#include "intensity.h"

namespace seedgrow_internal {

// The caller's arrays while several threads work on them: one thread at a
// time writes (in seed order), the others read to grow regions ahead.
template <class L>
struct SharedCanvas {
    using Label = L;
    L *labels;
    uint8_t *mask;

    L label(uint64_t p) const { return __atomic_load_n(labels + p, __ATOMIC_RELAXED); }
    uint8_t mask_of(uint64_t p) const { return __atomic_load_n(mask + p, __ATOMIC_RELAXED); }
    void set_label(uint64_t p, L v) const { __atomic_store_n(labels + p, v, __ATOMIC_RELAXED); }
    void set_mask(uint64_t p, uint8_t v) const { __atomic_store_n(mask + p, v, __ATOMIC_RELAXED); }
    bool taken(uint64_t p) const { return label(p) > 0 || mask_of(p) != 0; }
    bool free(uint64_t p) const { return free_pixel(label(p), mask_of(p)); }
    static constexpr bool tests_ahead = true;
    static constexpr bool take(uint64_t) { return true; }
    static constexpr bool keep_going() { return true; }
};

// The pixels a speculative region read or wrote, in blocks of 64
// consecutive pixel indices: for each, the values it found in the shared
// arrays and its own. A grid region's neighbours fall in a few blocks, so
// most look-ups end in one of the blocks used last.
// Pixels per block of a touched map (and per tile of TileMarks).
constexpr unsigned block_pixels = 64;

template <class L>
struct TouchedBlock {
    static constexpr unsigned pixels = block_pixels;
    uint64_t key;      // first pixel / 64
    uint64_t present;  // bit i: pixel key * 64 + i has an entry
    uint64_t changed;  // bit i: its entry differs from what was seen
    L seen_label[pixels], label[pixels];
    uint8_t seen_mask[pixels], mask[pixels];

    // Whether what was seen at entry i may still change before the
    // region's turn (a taken pixel stays taken).
    bool may_change(unsigned i) const { return seen_label[i] <= 0 && seen_mask[i] == 0; }
    bool differs(unsigned i) const { return label[i] != seen_label[i] || mask[i] != seen_mask[i]; }
};

template <class L>
class TouchedPixels {
public:
    using Block = TouchedBlock<L>;
    struct Entry {
        Block *block;
        unsigned i;
        L &label() const { return block->label[i]; }
        uint8_t &mask() const { return block->mask[i]; }
    };

    TouchedPixels() { forget_recent(); }
    TouchedPixels(const TouchedPixels &) = delete;
    TouchedPixels &operator=(const TouchedPixels &) = delete;
    ~TouchedPixels() { ::operator delete(table_); }

    // Empties the map for the next region.
    void clear()
    {
        blocks_.clear();
        if (table_ != nullptr) std::memset(table_, 0, capacity_ * sizeof(uint32_t));
        entries_ = 0;
        met_queued_ = false;
        forget_recent();
    }
    size_t size() const { return entries_; }
    // Whether an entry was made from a pixel queued in the shared arrays
    // (label -1): the region growing in place there will change it, so the
    // region that read it cannot pass its check.
    bool met_queued() const { return met_queued_; }
    const Buffer<Block> &blocks() const { return blocks_; }
    // Sets each block's `changed` bits, once the region is complete.
    void note_changes()
    {
        for (Block &b : blocks_) {
            b.changed = 0;
            for (uint64_t bits = b.present; bits != 0; bits &= bits - 1) {
                const auto i = static_cast<unsigned>(__builtin_ctzll(bits));
                if (b.differs(i)) b.changed |= uint64_t{1} << i;
            }
        }
    }
    // Hands the blocks over; the map is then empty, without storage for
    // blocks.
    void hand_over(Buffer<Block> &into)
    {
        into.swap(blocks_);
        clear();
    }
    // Takes another map's block storage (its blocks are dropped) and gives
    // back its own.
    void adopt(Buffer<Block> &from)
    {
        blocks_.swap(from);
        from.release();
        clear();
    }
    // Room for n blocks. Throws std::bad_alloc with the map as it was.
    void reserve(size_t n) { blocks_.reserve(n); }

    // The entry of pixel p, made from the shared arrays' values the first
    // time. Throws std::bad_alloc with the map as it was.
    Entry at(uint64_t p, const SharedCanvas<L> &shared)
    {
        const uint64_t key = p / Block::pixels;
        const auto i = static_cast<unsigned>(p % Block::pixels);
        Recent &r = recent_[(key * 0x9e3779b97f4a7c15ull) >> 59];
        if (r.key != key) r = Recent{key, block_of(key)};
        Block &b = blocks_[r.index];
        if ((b.present >> i & 1) == 0) {
            b.seen_label[i] = b.label[i] = shared.label(p);
            met_queued_ |= b.seen_label[i] < 0;
            b.seen_mask[i] = b.mask[i] = shared.mask_of(p);
            b.present |= uint64_t{1} << i;
            ++entries_;
        }
        return Entry{&b, i};
    }
    // The same for a pixel that has an entry or is not taken in the shared
    // arrays; for a taken pixel without an entry, no entry (block null) and
    // nothing made.
    Entry at_unless_taken(uint64_t p, const SharedCanvas<L> &shared)
    {
        const uint64_t key = p / Block::pixels;
        const auto i = static_cast<unsigned>(p % Block::pixels);
        Recent &r = recent_[(key * 0x9e3779b97f4a7c15ull) >> 59];
        if (r.key != key) {
            uint32_t index = 0;
            if (!find_block(key, index)) {
                if (shared.taken(p)) return Entry{nullptr, 0};
                index = block_of(key);
            }
            r = Recent{key, index};
        }
        Block &b = blocks_[r.index];
        if ((b.present >> i & 1) == 0) {
            const L l = shared.label(p);
            const uint8_t m = shared.mask_of(p);
            if (l > 0 || m != 0) return Entry{nullptr, 0};
            b.seen_label[i] = b.label[i] = l;
            met_queued_ |= l < 0;
            b.seen_mask[i] = b.mask[i] = m;
            b.present |= uint64_t{1} << i;
            ++entries_;
        }
        return Entry{&b, i};
    }

private:
    struct Recent {
        uint64_t key;
        uint32_t index;
    };
    void forget_recent()
    {
        for (Recent &r : recent_) r = Recent{~uint64_t{0}, 0};
    }
    size_t slot_of(uint64_t key) const
    {
        return static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> (64 - shift_));
    }
    bool find_block(uint64_t key, uint32_t &index) const
    {
        if (capacity_ == 0) return false;
        for (size_t h = slot_of(key); table_[h] != 0; h = (h + 1) & (capacity_ - 1))
            if (blocks_[table_[h] - 1].key == key) {
                index = table_[h] - 1;
                return true;
            }
        return false;
    }
    // The index of key's block, made empty if it has none.
    uint32_t block_of(uint64_t key)
    {
        if (2 * (blocks_.size() + 1) > capacity_) rehash(capacity_ == 0 ? 256 : 2 * capacity_);
        size_t h = slot_of(key);
        for (; table_[h] != 0; h = (h + 1) & (capacity_ - 1))
            if (blocks_[table_[h] - 1].key == key) return table_[h] - 1;
        Block fresh;
        fresh.key = key;
        fresh.present = 0;
        fresh.changed = 0;
        blocks_.push_back(fresh);
        table_[h] = static_cast<uint32_t>(blocks_.size());
        return table_[h] - 1;
    }
    void rehash(size_t capacity)
    {
        auto *table = static_cast<uint32_t *>(::operator new(capacity * sizeof(uint32_t)));
        std::memset(table, 0, capacity * sizeof(uint32_t));
        ::operator delete(table_);
        table_ = table;
        capacity_ = capacity;
        shift_ = static_cast<unsigned>(__builtin_ctzll(capacity));
        for (size_t k = 0; k < blocks_.size(); ++k) {
            size_t h = slot_of(blocks_[k].key);
            while (table_[h] != 0) h = (h + 1) & (capacity_ - 1);
            table_[h] = static_cast<uint32_t>(k + 1);
        }
    }

    Buffer<Block> blocks_;
    uint32_t *table_ = nullptr;  // block index + 1, or 0
    size_t capacity_ = 0;
    unsigned shift_ = 0;
    size_t entries_ = 0;
    bool met_queued_ = false;
    Recent recent_[32];
};

}  // namespace seedgrow_internal

#endif
