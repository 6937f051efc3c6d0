// A list of pixel indices kept compactly, for undoing what a region did:
// each index as the difference from the one before, zigzag-coded in 7-bit
// groups. A region's pixels lie near one another, mostly, so most take one
// to three bytes (8 would be needed plain). Also the per-thread store that
// keeps finished lists where other threads can read them.
#ifndef SEEDGROW_PIXEL_LOG_H
#define SEEDGROW_PIXEL_LOG_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "buffer.h"

namespace seedgrow_internal {

// The pixels of a list, read back: `start` is the index the first
// difference is taken from.
struct PixelList {
    const uint8_t *bytes = nullptr;
    size_t size = 0;
    uint64_t start = 0;

    template <class Visit>
    void for_each(Visit &&visit) const
    {
        uint64_t p = start;
        for (size_t k = 0; k < size;) {
            uint64_t z = 0;
            unsigned shift = 0;
            uint8_t byte;
            do {
                byte = bytes[k++];
                z |= static_cast<uint64_t>(byte & 0x7f) << shift;
                shift += 7;
            } while (byte & 0x80);
            p += (z >> 1) ^ (0 - (z & 1));
            visit(p);
        }
    }
};

class PixelLog {
public:
    // Empties the log; the first pixel is taken as a difference from
    // `start`. The storage stays for the next list.
    void begin(uint64_t start)
    {
        bytes_.clear();
        start_ = last_ = start;
    }
    // Room for one more pixel: throws std::bad_alloc with the log as it was.
    void make_room() { bytes_.room_at_end(max_bytes); }
    // Appends p; after make_room it cannot throw.
    void append(uint64_t p)
    {
        const uint64_t d = p - last_;
        uint64_t z = (d << 1) ^ (0 - (d >> 63));  // zigzag: small either way
        uint8_t *out = bytes_.room_at_end(max_bytes);
        size_t n = 0;
        for (; z >= 0x80; z >>= 7) out[n++] = static_cast<uint8_t>(z | 0x80);
        out[n++] = static_cast<uint8_t>(z);
        bytes_.extend(n);
        last_ = p;
    }
    PixelList list() const { return PixelList{bytes_.begin(), bytes_.size(), start_}; }

private:
    static constexpr size_t max_bytes = 10;  // of one 64-bit difference
    Buffer<uint8_t> bytes_;
    uint64_t start_ = 0, last_ = 0;
};

// Copies that stay where they are until the store goes: one thread's
// finished lists, read by others. Storage comes in blocks of at least
// 256 KiB, released together.
class CopyStore {
public:
    CopyStore() = default;
    CopyStore(const CopyStore &) = delete;
    CopyStore &operator=(const CopyStore &) = delete;
    ~CopyStore()
    {
        for (uint8_t *b : blocks_) ::operator delete(b);
    }
    // A copy of n bytes (null for none). Throws std::bad_alloc.
    const void *copy(const void *from, size_t n)
    {
        if (n == 0) return nullptr;
        const size_t taken = (n + 7) & ~size_t{7};  // copies stay 8-byte aligned
        if (room_ < taken) {
            const size_t size = taken > block_bytes ? taken : block_bytes;
            blocks_.room_at_end(1);
            auto *b = static_cast<uint8_t *>(::operator new(size));
            blocks_.push_back(b);
            next_ = b;
            room_ = size;
        }
        std::memcpy(next_, from, n);
        const void *at = next_;
        next_ += taken;
        room_ -= taken;
        return at;
    }

private:
    static constexpr size_t block_bytes = size_t{256} << 10;
    Buffer<uint8_t *> blocks_;
    uint8_t *next_ = nullptr;
    size_t room_ = 0;
};

}  // namespace seedgrow_internal

#endif
