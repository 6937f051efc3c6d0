// What the region-growing tests share: a call's inputs, its outputs, the
// 4-connected grid table, an image of many blobs, and the allocation hook's interface
// (seedgrow_alloc_hook.cpp) for the binaries linked with it.
#ifndef GRIDKERNELS_TESTS_SEEDGROW_SETTING_H
#define GRIDKERNELS_TESTS_SEEDGROW_SETTING_H

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "reference/grid_table.h"

namespace alloc_hook {
bool active();
void fail_at(long n);
void disarm();
long live();
long made();
}  // namespace alloc_hook

namespace seedgrow_tests {

// The inputs of one call of either test (ref_image for extract_mask_er,
// dark_level for extract_mask); labels and mask as before the call.
struct Setting {
    std::vector<uint8_t> image, ref_image;
    std::vector<int16_t> labels;
    std::vector<uint8_t> mask;
    std::vector<uint64_t> seeds, neighbors;
    uint8_t n_neighbors = 0;
    float contrast = 0.0f, dark_level = 0.0f;
};

// Labels and mask after a call.
struct Result {
    std::vector<int16_t> labels;
    std::vector<uint8_t> mask;
    bool operator==(const Result &o) const { return labels == o.labels && mask == o.mask; }
};

// 4-connected grid, edge pixels listing themselves for missing neighbours.
inline std::vector<uint64_t> grid4(uint64_t rows, uint64_t cols) { return grid4_table(rows, cols); }

// A side x side image of bright square blobs `spacing` apart on a dark
// noisy background, a reference image a little darker, the 4-connected
// table, caller presets scattered about (labels, masks, -1 marks), one seed
// per blob and 20 more anywhere, shuffled: many regions of a few hundred
// pixels, some seeds taken or excluded.
inline Setting blob_setting(uint64_t side, uint64_t spacing, std::mt19937_64 &rng)
{
    Setting s;
    for (uint64_t r = 0; r < side; ++r)
        for (uint64_t c = 0; c < side; ++c) {
            const bool blob = r % spacing > 1 && c % spacing > 1 && r % spacing < spacing - 1 &&
                              c % spacing < spacing - 1;
            s.image.push_back(static_cast<uint8_t>((blob ? 180 : 40) + rng() % 20));
        }
    s.ref_image = s.image;
    for (uint8_t &v : s.ref_image) v = static_cast<uint8_t>(v - rng() % 6);
    s.neighbors = grid4(side, side);
    s.n_neighbors = 4;
    s.labels.assign(side * side, 0);
    s.mask.assign(side * side, 0);
    for (uint64_t i = 0; i < side * side / 97; ++i) {
        const uint64_t p = rng() % (side * side);
        if (i % 3 == 0) s.labels[p] = static_cast<int16_t>(1 + rng() % 50);
        else if (i % 3 == 1) s.mask[p] = 2;
        else s.labels[p] = -1;
    }
    for (uint64_t r = spacing / 2; r < side; r += spacing)
        for (uint64_t c = spacing / 2; c < side; c += spacing) s.seeds.push_back(r * side + c);
    for (int i = 0; i < 20; ++i) s.seeds.push_back(rng() % (side * side));
    std::shuffle(s.seeds.begin(), s.seeds.end(), rng);
    s.contrast = 0x1.0p-9f;
    s.dark_level = 100.0f;
    return s;
}

}  // namespace seedgrow_tests

#endif
