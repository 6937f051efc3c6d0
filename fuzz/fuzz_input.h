// Decoding of fuzz inputs into the arguments of the kernels, and the check
// macro of the fuzz targets.
//
// The input is read byte by byte; once it is used up every read yields 0,
// so every input decodes to a complete call. Scalars are drawn from tables
// that put the values where behaviour changes (NaN, infinities, signed
// zeros, the domain bounds and their neighbours one ulp away, the far grid
// lines, huge and subnormal magnitudes) beside plain random values.
#ifndef GRIDKERNELS_FUZZ_INPUT_H
#define GRIDKERNELS_FUZZ_INPUT_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

// Abort with a message when an invariant does not hold.
#define FUZZ_CHECK(cond, what)                                                \
    do {                                                                      \
        if (!(cond)) {                                                        \
            std::fprintf(stderr, "%s:%d: invariant violated: %s\n  (%s)\n",   \
                         __FILE__, __LINE__, what, #cond);                    \
            std::abort();                                                     \
        }                                                                     \
    } while (0)

namespace fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}

    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    uint16_t u16()
    {
        const uint16_t lo = byte();
        return static_cast<uint16_t>(lo | (byte() << 8));
    }
    uint32_t u32()
    {
        const uint32_t lo = u16();
        return lo | (static_cast<uint32_t>(u16()) << 16);
    }
    uint64_t u64()
    {
        const uint64_t lo = u32();
        return lo | (static_cast<uint64_t>(u32()) << 32);
    }
    // 0 .. n - 1 for 1 <= n <= 256.
    unsigned below(unsigned n) { return byte() % n; }
    // 0 .. n - 1 for any n >= 1.
    uint64_t index_below(uint64_t n) { return n <= 256 ? byte() % n : u32() % n; }
    // A fraction in [0, 1].
    double unit() { return u16() / 65535.0; }
    double raw_double()
    {
        const uint64_t bits = u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    float raw_float()
    {
        const uint32_t bits = u32();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }

private:
    const uint8_t *p_, *end_;
};

inline double nan_d() { return std::numeric_limits<double>::quiet_NaN(); }
inline double inf_d() { return std::numeric_limits<double>::infinity(); }
inline double up(double t) { return std::nextafter(t, inf_d()); }
inline double down(double t) { return std::nextafter(t, -inf_d()); }

// A coordinate along an axis of n nodes.
inline double coordinate(FuzzInput &in, uint64_t n)
{
    const double nd = static_cast<double>(n);
    switch (in.below(40)) {
    case 0: return nan_d();
    case 1: return inf_d();
    case 2: return -inf_d();
    case 3: return 0.0;
    case 4: return -0.0;
    case 5: return nd - 1;  // the far grid line, explicit_euler's bound
    case 6: return up(nd - 1);
    case 7: return down(nd - 1);
    case 8: return nd - 1.5;  // the Heun tracers' bound
    case 9: return up(nd - 1.5);
    case 10: return down(nd - 1.5);
    case 11: return nd - 0.5;      // far edge of the last node square
    case 12: return nd - 0.50001;  // far edge of the clip box
    case 13: return -0.5;
    case 14: return up(0.0);
    case 15: return down(-0.0);
    case 16: return 1e300;
    case 17: return -1e300;
    case 18: return DBL_MAX;
    case 19: return nd - 2;  // the last cell line
    case 20: return static_cast<double>(in.index_below(n + 1));
    case 21: return static_cast<double>(in.index_below(n + 1)) + 0.5;
    case 22: return in.raw_double();
    case 23: return down(-0.5);
    default: break;
    }
    const unsigned kind = in.below(4);
    const double f = in.unit();
    if (kind < 2) return (nd - 1.5) * f;  // inside the Heun domain
    if (kind == 2) return (nd - 1) * f;   // inside explicit_euler's domain
    return -1 + (nd + 2) * f;             // around the grid
}

// A coefficient of a plane.
inline double coefficient(FuzzInput &in)
{
    switch (in.below(32)) {
    case 0: return 0.0;
    case 1: return -0.0;
    case 2: return 1;
    case 3: return -1;
    case 4: return 0.5;
    case 5: return -0.5;
    case 6: return 2;
    case 7: return 3;
    case 8: return 0.25;
    case 9: return nan_d();
    case 10: return inf_d();
    case 11: return -inf_d();
    case 12: return 1e300;
    case 13: return -1e300;
    case 14: return DBL_MAX;
    case 15: return up(0.0);
    case 16: return 1e-300;
    case 17: return in.raw_double();
    case 18: return 7;
    case 19: return -9;
    default: return in.unit() * 8 - 4;
    }
}

// A small random coefficient, for fields that move seeds around the grid.
inline double gentle_coefficient(FuzzInput &in) { return in.unit() * 4 - 2; }

inline double step_value(FuzzInput &in)
{
    switch (in.below(24)) {
    case 0: return 0.0;
    case 1: return -0.0;
    case 2: return 1;
    case 3: return -1;
    case 4: return 0.5;
    case 5: return -0.5;
    case 6: return 0.25;
    case 7: return 2;
    case 8: return nan_d();
    case 9: return inf_d();
    case 10: return -inf_d();
    case 11: return 1e300;
    case 12: return up(0.0);
    case 13: return 1e-12;
    case 14: return in.raw_double();
    case 15: return 3;
    default: return in.unit() * 2 - 1;
    }
}

inline double tol_value(FuzzInput &in)
{
    switch (in.below(24)) {
    case 0: return 0.0;
    case 1: return -0.0;
    case 2: return -1e-3;
    case 3: return -1;
    case 4: return nan_d();
    case 5: return inf_d();
    case 6: return -inf_d();
    case 7: return 1e-3;
    case 8: return 0.1;
    case 9: return 1;
    case 10: return 10;
    case 11: return 1e300;
    case 12: return up(0.0);
    case 13: return in.raw_double();
    case 14: return DBL_MAX;
    default: return std::pow(10.0, -6 + 7 * in.unit());
    }
}

inline int32_t backward_value(FuzzInput &in)
{
    switch (in.below(16)) {
    case 0: case 1: case 2: return 0;
    case 3: case 4: case 5: return 1;
    case 6: return 2;
    case 7: return 128;
    case 8: return -1;
    case 9: return std::numeric_limits<int32_t>::min();
    case 10: return std::numeric_limits<int32_t>::max();
    case 11: return 127;
    case 12: return 129;
    case 13: return 255;
    case 14: return -64;
    default: return static_cast<int32_t>(in.u32());
    }
}

inline uint64_t max_steps_value(FuzzInput &in)
{
    const uint8_t b = in.byte();
    if (b < 224) return b % 17;
    static const uint64_t more[] = {0, 1, 24, 32, 48, 64};
    return more[b % 6];
}

// contrast and dark_level of region growing.
inline float float_value(FuzzInput &in)
{
    switch (in.below(28)) {
    case 0: return std::numeric_limits<float>::quiet_NaN();
    case 1: return std::numeric_limits<float>::infinity();
    case 2: return -std::numeric_limits<float>::infinity();
    case 3: return 0.0f;
    case 4: return -0.0f;
    case 5: return 0.0009765625f;  // 2^-10
    case 6: return 0.001953125f;   // 2^-9
    case 7: return 0.00390625f;
    case 8: return 0.01f;
    case 9: return 0.1f;
    case 10: return 1;
    case 11: return -1;
    case 12: return -0.0009765625f;
    case 13: return 200;
    case 14: return 100;
    case 15: return 50;
    case 16: return std::numeric_limits<float>::denorm_min();
    case 17: return FLT_MAX;
    case 18: return in.raw_float();
    case 19: return 255;
    default: return static_cast<float>(in.unit() * 0.02 - 0.005);
    }
}

// Bit-pattern comparison of doubles.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// The same bits, or both NaN (a NaN's sign and payload may differ).
inline bool same_or_nan(double a, double b)
{
    return same_bits(a, b) || (std::isnan(a) && std::isnan(b));
}

}  // namespace fuzz

#endif
