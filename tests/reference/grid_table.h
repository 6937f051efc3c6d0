// The neighbour table of a rows x cols 4-connected grid, a missing
// neighbour listed as the pixel itself: shared by the region-growing
// tests, the fuzz targets and the bit-exact battery.
#ifndef GRIDKERNELS_REFERENCE_GRID_TABLE_H
#define GRIDKERNELS_REFERENCE_GRID_TABLE_H

#include <cstdint>
#include <vector>

inline std::vector<uint64_t> grid4_table(uint64_t rows, uint64_t cols)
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

#endif
