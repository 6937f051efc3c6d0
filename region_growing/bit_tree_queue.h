// The candidate queue of region growing on an image grid: the pops of the
// bucketed heap (brightest first, among equally bright pixels the highest
// index), kept as bits.
//
// On a grid the pixels are the indices 0 .. pixels - 1 and a candidate's
// intensity is its value in the image, so one bit per pixel says whether it
// is queued, whatever its intensity. The pixels are cut into groups of 64
// consecutive indices (a stretch of one image row). For each intensity a
// 64-ary tree of bits says which groups hold a queued pixel of that
// intensity: level 0 has one bit per group, each level above one bit per
// word of the level below, up to a single word. The brightest queued
// candidate is then in the highest group of the top intensity's tree, and
// among that group's queued pixels (its 64 queued bits masked by the
// image's values equal to the intensity) it is the highest bit.
//
// Growth pops many pixels in a row from one group, and pushes neighbours
// into the group it is popping from. So the group popped last is held in a
// cursor: its intensity, its index and its queued bits of that intensity,
// taken out of the trees. A pop takes the cursor's highest bit, a push into
// the cursor's group sets one, and only when the cursor runs empty is it
// refilled from the trees. Every pixel left in the trees lies below the
// cursor in the order (a lower intensity, or the same in a lower group): a
// push above it puts the cursor's bits back into the trees and starts a new
// cursor on its own group, which the trees cannot hold anything of. So a
// refill at the cursor's intensity takes the next lower group of its tree,
// found up from the old group's word (most often that word itself); at a
// lower intensity, the highest group, down from the top word.
//
// Measured on grid growths and dropped: groups of 128 and 256 pixels
// (fewer refills, but each compares more of the image, and more pushes land
// outside the cursor's group) and pushes without branches (each then writes
// the trees, while 87 % of pushes go below the cursor, a branch the
// processor predicts well).
//
// Memory, allocated once per queue, for N pixels: the queued bits (N / 8
// bytes) and the trees (256 intensities of N / 4096 level-0 words, plus
// 1/64 of that for the levels above): about 0.63 N bytes, against the 4 N
// bytes of the caller's image, labels and mask. None of it is zeroed up
// front, so pages that growth never reaches are never touched: the queued
// bits of 64 groups (4096 pixels) and their level-0 words of every intensity
// are zeroed when a push first reaches them, as a bitmap of N / 32768 bytes
// records; a word of a level above (but not the top) counts only while its
// bit in the level above it is set, and is written whole when that bit is
// set. A push into a group whose level-0 word already had a bit set is then
// two writes (its queued bit, its group's bit): the levels above hold that
// word already.
#ifndef SEEDGROW_BIT_TREE_QUEUE_H
#define SEEDGROW_BIT_TREE_QUEUE_H

#include "candidate_queue.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace seedgrow_internal {

class BitTreeQueue {
public:
    // The queue of the pixels 0 .. pixels - 1 of `image`, whose values it
    // reads (only of the pixels pushed and those in their groups). Throws
    // std::bad_alloc.
    BitTreeQueue(const uint8_t *image, uint64_t pixels) : image_(image), pixels_(pixels)
    {
        groups_ = pixels / group_pixels + (pixels % group_pixels != 0);
        if (groups_ > max_groups) throw std::bad_alloc();
        // Levels: words of level k per intensity, down from one word.
        uint64_t words = groups_ / 64 + (groups_ % 64 != 0);
        levels_ = 1;
        while (words > 1) {
            words = words / 64 + (words % 64 != 0);
            ++levels_;
        }
        const uint64_t chunks = groups_ / chunk_words + (groups_ % chunk_words != 0);
        zeroed_words_ = chunks / 64 + (chunks % 64 != 0);
        size_t total = 0;
        uint64_t level_words = groups_;
        for (unsigned k = 0; k < levels_; ++k) {
            level_words = level_words / 64 + (level_words % 64 != 0);
            if (level_words == 0) level_words = 1;  // no pixels: an empty top word
            offset_[k] = total;
            total += level_words * intensities;
        }
        storage_ = Storage(groups_ + zeroed_words_ + total);
        queued_ = storage_.words;
        zeroed_ = queued_ + groups_;
        tree_ = zeroed_ + zeroed_words_;
        std::memset(zeroed_, 0, zeroed_words_ * sizeof(uint64_t));
        std::memset(top(0), 0, intensities * sizeof(uint64_t));
    }
    BitTreeQueue(const BitTreeQueue &) = delete;
    BitTreeQueue &operator=(const BitTreeQueue &) = delete;

    // Queues `pixel` (< pixels, not queued now) of value `intensity`
    // (= image[pixel]).
    void push(uint8_t intensity, uint64_t pixel)
    {
        const uint64_t group = pixel / group_pixels;
        const uint64_t bit = uint64_t{1} << (pixel % group_pixels);
        const uint64_t key = key_of(intensity, group);
        ++size_;
        if (key == cursor_key_) {
            cursor_bits_ |= bit;
            return;
        }
        if (key > cursor_key_) {
            return_cursor();
            cursor_in_tree_ = false;
            cursor_key_ = key;
            cursor_bits_ = bit;
            return;
        }
        add_to_trees(intensity, group, bit);
    }

    // The brightest queued candidate, the highest pixel among equals,
    // taken out (only on a non-empty queue).
    Candidate pop()
    {
        if (cursor_bits_ == 0) refill();
        const unsigned i = 63 - static_cast<unsigned>(__builtin_clzll(cursor_bits_));
        cursor_bits_ &= ~(uint64_t{1} << i);
        --size_;
        return Candidate{static_cast<uint8_t>(cursor_key_ >> group_key_bits),
                         (cursor_key_ & group_mask) * group_pixels + i};
    }

    // Empties the queue, in time proportional to what it holds.
    void clear()
    {
        while (!empty()) pop();
    }
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }

private:
    static constexpr unsigned intensities = 256;
    static constexpr uint64_t group_pixels = 64;
    // The queued bits are zeroed this many words at a time.
    static constexpr uint64_t chunk_words = 64;
    // A key is intensity * 2^56 + group: the order of the keys is that of
    // the candidates' groups. (2^56 groups would take 2^59 bytes of queued
    // bits alone.)
    static constexpr unsigned group_key_bits = 56;
    static constexpr uint64_t group_mask = (uint64_t{1} << group_key_bits) - 1;
    static constexpr uint64_t max_groups = group_mask;
    // Levels of a tree over at most 2^56 groups.
    static constexpr unsigned max_levels = 10;

    static uint64_t key_of(uint8_t intensity, uint64_t group)
    {
        return uint64_t{intensity} << group_key_bits | group;
    }

    // The words of the queue, uninitialised.
    struct Storage {
        uint64_t *words = nullptr;
        Storage() = default;
        explicit Storage(size_t n)
        {
            if (n > SIZE_MAX / sizeof(uint64_t)) throw std::bad_alloc();
            words = static_cast<uint64_t *>(::operator new(n * sizeof(uint64_t)));
        }
        Storage &operator=(Storage &&o) noexcept
        {
            std::swap(words, o.words);
            return *this;
        }
        ~Storage() { ::operator delete(words); }
    };

    // Word `index` of level k of intensity v's tree.
    uint64_t *word(unsigned k, uint64_t index, unsigned v)
    {
        return tree_ + offset_[k] + index * intensities + v;
    }
    uint64_t *top(unsigned v) { return tree_ + offset_[levels_ - 1] + v; }

    // The cursor's bits, put back into the queued bits and the trees.
    void return_cursor()
    {
        if (cursor_bits_ == 0) return;
        const uint64_t group = cursor_key_ & group_mask;
        add_to_trees(static_cast<uint8_t>(cursor_key_ >> group_key_bits), group, cursor_bits_);
        cursor_bits_ = 0;
    }

    // Queues `bits` of `group`, of intensity v. Down from the top word, a
    // word counts if the bit above it was set in a word that counts; one
    // that does not is written whole.
    void add_to_trees(uint8_t v, uint64_t group, uint64_t bits)
    {
        zero_chunk_once(group);
        queued_[group] |= bits;
        uint64_t *w0 = word(0, group / 64, v);
        const uint64_t old = *w0;
        *w0 = old | uint64_t{1} << (group % 64);
        if (old != 0) return;  // the levels above hold its word already
        uint64_t counts = ~uint64_t{0};  // the top word always counts
        for (unsigned k = levels_; k-- > 1;) {
            const uint64_t index = group >> (6 * k);  // of the bit on level k
            uint64_t *w = word(k, index / 64, v);
            const uint64_t above = *w & counts;
            *w = above | uint64_t{1} << (index % 64);
            counts = 0 - (above >> (index % 64) & 1);
        }
        occupied_[v / 64] |= uint64_t{1} << (v % 64);
    }

    // The queued bits of 64 groups and their level-0 words of every
    // intensity, zeroed when a push first reaches them.
    void zero_chunk_once(uint64_t group)
    {
        const uint64_t chunk = group / chunk_words;
        uint64_t &z = zeroed_[chunk / 64];
        const uint64_t bit = uint64_t{1} << (chunk % 64);
        if (z & bit) return;
        z |= bit;
        const uint64_t first = chunk * chunk_words;
        const uint64_t n = groups_ - first < chunk_words ? groups_ - first : chunk_words;
        std::memset(queued_ + first, 0, n * sizeof(uint64_t));
        if (levels_ > 1) std::memset(word(0, chunk, 0), 0, intensities * sizeof(uint64_t));
    }

    // The cursor on the highest group of the brightest intensity, its bits
    // taken out of the trees (the queue holds a candidate).
    void refill()
    {
        unsigned w = 3;
        while (occupied_[w] == 0) --w;
        const unsigned v = 64 * w + 63 - static_cast<unsigned>(__builtin_clzll(occupied_[w]));
        const uint64_t group = cursor_in_tree_ && v == cursor_key_ >> group_key_bits
                                   ? group_below(v, cursor_key_ & group_mask)
                                   : highest_group(v);
        const uint64_t bits = queued_[group] & pixels_of_value(group, static_cast<uint8_t>(v));
        queued_[group] &= ~bits;
        remove_from_trees(v, group);
        cursor_key_ = key_of(static_cast<uint8_t>(v), group);
        cursor_bits_ = bits;
        cursor_in_tree_ = true;
    }

    // The highest group in v's tree, down from the top word.
    uint64_t highest_group(unsigned v)
    {
        return highest_below(v, levels_, 0);
    }
    // The highest group under bit `index` of level k (set) of v's tree.
    uint64_t highest_below(unsigned v, unsigned k, uint64_t index)
    {
        for (; k-- > 0;)
            index = 64 * index + 63 - static_cast<unsigned>(__builtin_clzll(*word(k, index, v)));
        return index;
    }
    // The highest group of v's tree below `group`, which was in it (the
    // cursor's, when every group left in v's tree lies below it): up from
    // its word on level 0 to the first word with a set bit below its path,
    // then down. Its level-0 word counts always; those above on its path
    // were all written when that word last turned non-zero, and one that no
    // longer counts was emptied when it stopped counting.
    uint64_t group_below(unsigned v, uint64_t group)
    {
        uint64_t index = group;
        for (unsigned k = 0;; ++k) {
            const uint64_t below = *word(k, index / 64, v) & ((uint64_t{1} << (index % 64)) - 1);
            if (below != 0)
                return highest_below(v, k, index / 64 * 64 + 63 -
                                              static_cast<unsigned>(__builtin_clzll(below)));
            index /= 64;
        }
    }

    // Group `group` of intensity v taken out of v's tree, each level's bit
    // cleared while the word below it is empty.
    void remove_from_trees(unsigned v, uint64_t group)
    {
        uint64_t index = group;
        for (unsigned k = 0; k < levels_; ++k) {
            uint64_t *w = word(k, index / 64, v);
            *w &= ~(uint64_t{1} << (index % 64));
            if (*w != 0) return;
            index /= 64;
        }
        occupied_[v / 64] &= ~(uint64_t{1} << (v % 64));
    }

    // Bit i: pixel group * 64 + i exists and has value v.
    uint64_t pixels_of_value(uint64_t group, uint8_t v) const
    {
        const uint8_t *at = image_ + group * group_pixels;
        const uint64_t n = pixels_ - group * group_pixels;
        if (n < group_pixels) {
            uint64_t bits = 0;
            for (uint64_t i = 0; i < n; ++i) bits |= uint64_t{at[i] == v} << i;
            return bits;
        }
#if defined(__SSE2__)
        const __m128i value = _mm_set1_epi8(static_cast<char>(v));
        uint64_t bits = 0;
        for (unsigned k = 0; k < 4; ++k) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 16 * k));
            const auto equal = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, value)));
            bits |= uint64_t{equal} << (16 * k);
        }
        return bits;
#else
        uint64_t bits = 0;
        for (unsigned i = 0; i < group_pixels; ++i) bits |= uint64_t{at[i] == v} << i;
        return bits;
#endif
    }

    const uint8_t *image_;
    uint64_t pixels_, groups_ = 0;
    unsigned levels_ = 0;
    size_t offset_[max_levels] = {};
    uint64_t zeroed_words_ = 0;
    Storage storage_;
    uint64_t *queued_ = nullptr;  // bit i of word g: pixel 64 g + i is queued
    uint64_t *zeroed_ = nullptr;  // bit c: words 64 c .. 64 c + 63 of queued_ are zeroed
    uint64_t *tree_ = nullptr;    // the levels, each [word index][intensity]
    uint64_t occupied_[4] = {0, 0, 0, 0};  // bit v: v's tree holds a group
    uint64_t cursor_key_ = 0;              // key_of(the cursor's intensity, group)
    uint64_t cursor_bits_ = 0;             // its queued pixels, not in the trees
    bool cursor_in_tree_ = false;          // its group was in the trees
    size_t size_ = 0;
};

}  // namespace seedgrow_internal

#endif
