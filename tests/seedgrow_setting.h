// What the region-growing tests share: a call's inputs, its outputs, the
// 4-connected grid table, and the allocation hook's interface
// (seedgrow_alloc_hook.cpp) for the binaries linked with it.
#ifndef GRIDKERNELS_TESTS_SEEDGROW_SETTING_H
#define GRIDKERNELS_TESTS_SEEDGROW_SETTING_H

#include <cstdint>
#include <vector>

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
inline std::vector<uint64_t> grid4(uint64_t rows, uint64_t cols)
{
    std::vector<uint64_t> t;
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < cols; ++c) {
            const uint64_t p = r * cols + c;
            t.push_back(r > 0 ? p - cols : p);
            t.push_back(c > 0 ? p - 1 : p);
            t.push_back(c + 1 < cols ? p + 1 : p);
            t.push_back(r + 1 < rows ? p + cols : p);
        }
    return t;
}

}  // namespace seedgrow_tests

#endif
