// The intensity types of region growing (uint8, uint16, int16, float32)
// and the label types (int16, int32): for each intensity, its queue key
// (an unsigned integer whose order is the intensities' order), the exact
// running sum of a region, and whether a pixel can be examined at all.
#ifndef SEEDGROW_INTENSITY_H
#define SEEDGROW_INTENSITY_H

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace seedgrow_internal {

template <class T>
struct Intensity;

// The plain exports' type: the key is the value itself, the sum an exact
// unsigned integer.
template <>
struct Intensity<uint8_t> {
    using Key = uint8_t;
    using Sum = uint64_t;
    static constexpr unsigned key_bits = 8;
    static Key key(uint8_t v) { return v; }
    static constexpr bool examinable(uint8_t) { return true; }
};

template <>
struct Intensity<uint16_t> {
    using Key = uint16_t;
    using Sum = uint64_t;  // exact below 2^48 pixels per region
    static constexpr unsigned key_bits = 16;
    static Key key(uint16_t v) { return v; }
    static constexpr bool examinable(uint16_t) { return true; }
};

// Signed values: the key moves -32768 to 0 and 32767 to 65535; the sum is
// a signed integer, exact as the unsigned ones are.
template <>
struct Intensity<int16_t> {
    using Key = uint16_t;
    using Sum = int64_t;
    static constexpr unsigned key_bits = 16;
    static Key key(int16_t v) { return static_cast<Key>(static_cast<uint16_t>(v) ^ 0x8000u); }
    static constexpr bool examinable(int16_t) { return true; }
};

// float32: the key is the bit pattern turned so that unsigned order is
// value order (negative values: all bits flipped; others: the sign bit
// set), with -0 taken as +0 so that equal values share a key. NaN has no
// place in that order: a NaN pixel is never examined nor queued. The sum
// is a double, each value added in examination order (exact while the
// values are integers and the sum stays below 2^53).
template <>
struct Intensity<float> {
    using Key = uint32_t;
    using Sum = double;
    static constexpr unsigned key_bits = 32;
    static Key key(float v)
    {
        if (v == 0.0f) v = 0.0f;
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return bits >> 31 ? ~bits : bits | 0x80000000u;
    }
    static bool examinable(float v) { return v == v; }
};

// Labels are the seeds' 1-based positions, positive in the label image:
// at most this many regions per call.
template <class Label>
constexpr uint32_t max_regions_of = static_cast<uint32_t>(std::numeric_limits<Label>::max());

template <class Label>
inline uint32_t regions_of(uint32_t n_seeds)
{
    return n_seeds < max_regions_of<Label> ? n_seeds : max_regions_of<Label>;
}

// A label and a mask byte read as one test: both 0.
template <class Label>
inline bool free_pixel(Label label, uint8_t mask)
{
    return (static_cast<std::make_unsigned_t<Label>>(label) | mask) == 0;
}

}  // namespace seedgrow_internal

#endif
