// Image grids: the exact division by a fixed divisor, the grid check and
// the offset lists.
#include "grid_neighbours.h"

#include <cstdint>

namespace seedgrow_internal {

Divider::Divider(uint64_t d)
{
    shift_ = static_cast<unsigned>(63 - __builtin_clzll(d));  // floor(log2 d)
    if ((d & (d - 1)) == 0) return;                              // magic_ 0: shift only
    // m = floor(2^(64 + shift) / d) fits in 64 bits, since d > 2^shift.
    const unsigned __int128 power = static_cast<unsigned __int128>(1) << (64 + shift_);
    const auto m = static_cast<uint64_t>(power / d);
    const auto r = static_cast<uint64_t>(power % d);
    if (d - r < (uint64_t{1} << shift_)) {
        magic_ = m + 1;  // (m + 1) / 2^(64 + shift) errs by less than 1 / 2^64 per unit
        return;
    }
    // One more bit of precision: the 65-bit magic 2m + 1 (+1), its top bit
    // added back in quotient().
    uint64_t twice = m + m;
    const uint64_t twice_r = r + r;
    if (twice_r >= d || twice_r < r) twice += 1;
    magic_ = twice + 1;
    add_ = true;
}

namespace {

// Offsets with 1 to r nonzero components in n dimensions.
uint64_t neighbour_count(uint32_t n, uint32_t r)
{
    uint64_t count = 0, binomial = 1;  // C(n, k)
    for (uint32_t k = 1; k <= r; ++k) {
        binomial = binomial * (n - k + 1) / k;
        count += binomial << k;
    }
    return count;
}

}  // namespace

bool GridNeighbours::check(const sg_grid &grid, uint64_t &pixels, uint32_t &radius)
{
    if (grid.ndim < 1 || grid.ndim > SG_MAX_DIMS) return false;
    uint64_t n = 1;
    for (uint32_t d = 0; d < grid.ndim; ++d)
        if (__builtin_mul_overflow(n, grid.shape[d], &n)) return false;
    for (uint32_t r = 1; r <= grid.ndim; ++r)
        if (neighbour_count(grid.ndim, r) == grid.connectivity) {
            pixels = n;
            radius = r;
            return true;
        }
    return false;
}

GridNeighbours::GridNeighbours(const sg_grid &grid, uint32_t radius) : ndim_(grid.ndim)
{
    uint64_t stride[SG_MAX_DIMS];
    pixels_ = 1;
    for (uint32_t d = ndim_; d-- > 0;) {
        shape_[d] = grid.shape[d];
        stride[d] = pixels_;
        pixels_ *= shape_[d];
        if (d > 0 && shape_[d] > 0) divider_[d] = Divider(shape_[d]);
    }
    // Every offset in {-1, 0, 1}^ndim, as ndim base-3 digits (0: -1, 1: 0,
    // 2: +1), that has 1 to radius nonzero components.
    uint64_t combinations = 1;
    for (uint32_t d = 0; d < ndim_; ++d) combinations *= 3;
    offsets_.reserve(neighbour_count(ndim_, radius));
    steps_.reserve(neighbour_count(ndim_, radius));
    for (uint64_t k = 0; k < combinations; ++k) {
        Offset o{0, 0, 0};
        uint32_t nonzero = 0;
        uint64_t digits = k;
        for (uint32_t d = 0; d < ndim_; ++d, digits /= 3) {
            if (digits % 3 == 0) {
                o.step -= stride[d];
                o.down |= 1u << d;
            } else if (digits % 3 == 2) {
                o.step += stride[d];
                o.up |= 1u << d;
            }
            nonzero += digits % 3 != 1;
        }
        if (nonzero == 0 || nonzero > radius) continue;
        offsets_.push_back(o);
        steps_.push_back(o.step);
    }
}

}  // namespace seedgrow_internal
