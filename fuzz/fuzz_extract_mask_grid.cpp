// Fuzz target: both tests on 1-D to 4-D image grids through the grid entry
// points and sg_grow, compared with the table exports given the grid's table (a pixel
// lists itself where a neighbour lies outside). Now and then a seed lies
// outside the grid: then the call must refuse and write nothing.
#include "region_case.h"

using namespace fuzz;

namespace {

// Offsets in {-1, 0, 1}^ndim with 1..radius nonzero components, in
// enumeration order.
std::vector<std::vector<int>> offsets_of(uint32_t ndim, uint32_t radius)
{
    std::vector<std::vector<int>> all;
    std::vector<int> o(ndim, -1);
    for (;;) {
        uint32_t nonzero = 0;
        for (int v : o) nonzero += v != 0;
        if (nonzero >= 1 && nonzero <= radius) all.push_back(o);
        uint32_t d = 0;
        while (d < ndim && o[d] == 1) o[d++] = -1;
        if (d == ndim) return all;
        ++o[d];
    }
}

// The grid's table, row after row.
std::vector<uint64_t> table_of(const sg_grid &g, const std::vector<std::vector<int>> &offsets,
                               uint64_t pixels)
{
    std::vector<uint64_t> table;
    for (uint64_t p = 0; p < pixels; ++p) {
        int64_t coord[SG_MAX_DIMS];
        uint64_t rest = p;
        for (uint32_t d = g.ndim; d-- > 0;) {
            coord[d] = static_cast<int64_t>(rest % g.shape[d]);
            rest /= g.shape[d];
        }
        for (const auto &o : offsets) {
            uint64_t q = 0;
            bool inside = true;
            for (uint32_t d = 0; d < g.ndim; ++d) {
                const int64_t c = coord[d] + o[d];
                inside = inside && c >= 0 && c < static_cast<int64_t>(g.shape[d]);
                q = q * g.shape[d] + static_cast<uint64_t>(c);
            }
            table.push_back(inside ? q : p);
        }
    }
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const Grower grower = in.below(2) == 0 ? Grower::mask : Grower::mask_er;
    sg_grid grid{};
    grid.ndim = 1 + in.below(4);
    uint64_t pixels = 1;
    for (uint32_t d = 0; d < grid.ndim; ++d) {
        grid.shape[d] = 1 + in.below(grid.ndim == 1 ? 40 : grid.ndim == 2 ? 9 : 4);
        pixels *= grid.shape[d];
    }
    const uint32_t radius = 1 + in.below(grid.ndim);
    const auto offsets = offsets_of(grid.ndim, radius);
    grid.connectivity = static_cast<uint32_t>(offsets.size());

    // Image, presets, seeds and scalars as for the table targets, with the
    // grid's table in place of theirs.
    RegionCase c = decode_region(in);
    c.image.resize(pixels, c.image.empty() ? 0 : c.image[0]);
    c.ref_image.resize(pixels, 90);
    c.labels.resize(pixels, 0);
    c.mask.resize(pixels, 0);
    for (uint64_t &seed : c.seeds) seed %= pixels;
    c.neighbors = table_of(grid, offsets, pixels);
    c.n_neighbors = static_cast<uint8_t>(offsets.size());
    c.null_neighbors = false;

    static RegionRunner runner;
    // 0 to 3 threads; one with 32767 seeds and more, which the thread tests
    // cover (threads cost much more than these calls under the sanitizers).
    const int32_t n_threads = static_cast<int32_t>(in.below(4));
    const gk_options threads{sizeof(gk_options), c.n_seeds() > max_regions ? 1 : n_threads, GK_PATH_AUTO};
    const RegionResult want = check_region_calls(runner, c, grower);
    FUZZ_CHECK(runner.run(c, grower, c.n_seeds(), Entry{true, threads, &grid}) == want,
               "the grid entry point grows the table exports' regions");
    FUZZ_CHECK(runner.run(c, grower, c.n_seeds(), Entry{true, threads, &grid, GK_OK, true}) == want,
               "sg_grow on the grid grows the table exports' regions");

    // A seed outside the grid (among those that grow a region): refused,
    // nothing written.
    if (!c.seeds.empty() && in.below(4) == 0) {
        RegionCase outside = c;
        outside.seeds[in.index_below(c.regions())] = pixels + in.below(3);
        const bool through_grow = in.below(2) == 0;
        const RegionResult r = runner.run(outside, grower, c.n_seeds(),
                                          Entry{true, threads, &grid, GK_ERR_ARGUMENT, through_grow});
        FUZZ_CHECK(r.labels == c.labels && r.mask == c.mask,
                   "a seed outside the grid: nothing written");
    }
    return 0;
}
