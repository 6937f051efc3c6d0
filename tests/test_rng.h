// The random numbers of the tracer tests: uniform numbers from the raw
// 64-bit generator, so that the cases do not depend on the standard
// library's distributions.
#ifndef GRIDKERNELS_TEST_RNG_H
#define GRIDKERNELS_TEST_RNG_H

#include <cstddef>
#include <cstdint>
#include <random>

namespace test_support {

struct Rng {
    std::mt19937_64 gen;
    explicit Rng(uint64_t seed) : gen(seed) {}
    double unit() { return double(gen() >> 11) * 0x1p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
    uint64_t below(uint64_t n) { return gen() % n; }
    bool chance(double p) { return unit() < p; }
    template <class T, size_t N>
    T pick(const T (&values)[N]) { return values[below(N)]; }
};

}  // namespace test_support

#endif
