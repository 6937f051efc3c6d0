// Region growing on several threads (gk_options.threads > 1) against the
// serial call, bit for bit, for every thread count from 1 to more than the
// cores: many separate regions, regions that all meet, overlapping bumps
// whose regions touch their neighbours', regions larger than
// a speculative region may grow, tiny and empty inputs, seeds that end at
// once, more seeds than labels; through the table and on the grid. Run
// under ThreadSanitizer by scripts/check-sanitizers.sh.
#include "seedgrow.h"
#include "seedgrow_setting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using seedgrow_tests::grid4;
using seedgrow_tests::Result;
using seedgrow_tests::Setting;

// A setting on a rows x cols grid, with its 4-connected table.
struct GridSetting : Setting {
    uint64_t rows = 0, cols = 0;
    bool er = false;
};

Result run(const GridSetting &s, int32_t threads, bool on_grid, gk_status *status)
{
    Result r{s.labels, s.mask};
    const gk_options o{sizeof(gk_options), threads, GK_PATH_AUTO};
    const auto n = static_cast<uint32_t>(s.seeds.size());
    sg_grid grid{};
    grid.ndim = 2;
    grid.connectivity = 4;
    grid.shape[0] = s.rows;
    grid.shape[1] = s.cols;
    if (on_grid)
        *status = s.er ? sg_extract_mask_er_grid(s.image.data(), s.ref_image.data(),
                                                 r.labels.data(), r.mask.data(), s.seeds.data(),
                                                 n, &grid, s.contrast, &o)
                       : sg_extract_mask_grid(s.image.data(), r.labels.data(), r.mask.data(),
                                              s.seeds.data(), n, &grid, s.contrast, s.dark_level,
                                              &o);
    else
        *status = s.er ? sg_extract_mask_er(s.image.data(), s.ref_image.data(), r.labels.data(),
                                            r.mask.data(), s.seeds.data(), s.neighbors.data(), n,
                                            4, s.contrast, &o)
                       : sg_extract_mask(s.image.data(), r.labels.data(), r.mask.data(),
                                         s.seeds.data(), s.neighbors.data(), n, 4, s.contrast,
                                         s.dark_level, &o);
    return r;
}

// The blob image, as a grid setting.
GridSetting blobs(uint64_t side, uint64_t spacing, std::mt19937_64 &rng)
{
    GridSetting s;
    static_cast<Setting &>(s) = seedgrow_tests::blob_setting(side, spacing, rng);
    s.rows = s.cols = side;
    return s;
}

// One bright plateau with many seeds: the first region takes it all, and
// every later seed finds its pixel taken.
GridSetting one_plateau(uint64_t side, uint64_t n_seeds, std::mt19937_64 &rng)
{
    GridSetting s;
    s.rows = s.cols = side;
    for (uint64_t p = 0; p < side * side; ++p) s.image.push_back(static_cast<uint8_t>(150 + rng() % 8));
    s.ref_image = s.image;
    s.neighbors = grid4(side, side);
    s.labels.assign(side * side, 0);
    s.mask.assign(side * side, 0);
    for (uint64_t i = 0; i < n_seeds; ++i) s.seeds.push_back(rng() % (side * side));
    s.contrast = 0.0f;
    return s;
}

// Overlapping bright bumps on a dim noisy background, a seed at each
// centre: neighbouring regions touch, so a region grown ahead often reads
// tiles (and pixels) that an earlier region wrote after it began.
GridSetting touching_bumps(uint64_t side, int n_bumps, std::mt19937_64 &rng)
{
    GridSetting s;
    s.rows = s.cols = side;
    std::vector<double> level(side * side, 30.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int b = 0; b < n_bumps; ++b) {
        const double cy = unit(rng) * static_cast<double>(side - 1);
        const double cx = unit(rng) * static_cast<double>(side - 1);
        const double sigma = 2 + unit(rng) * 8, amplitude = 100 + unit(rng) * 90;
        for (uint64_t p = 0; p < side * side; ++p) {
            const double dy = static_cast<double>(p / side) - cy;
            const double dx = static_cast<double>(p % side) - cx;
            level[p] += amplitude * std::exp(-(dy * dy + dx * dx) / (2 * sigma * sigma));
        }
        s.seeds.push_back(static_cast<uint64_t>(cy) * side + static_cast<uint64_t>(cx));
    }
    for (double v : level)
        s.image.push_back(static_cast<uint8_t>(std::min(255.0, v + static_cast<double>(rng() % 21))));
    for (uint8_t v : s.image) s.ref_image.push_back(static_cast<uint8_t>(std::min(v + 3, 255)));
    s.neighbors = grid4(side, side);
    s.labels.assign(side * side, 0);
    s.mask.assign(side * side, 0);
    s.contrast = 0x1.0p-9f;
    return s;
}

std::vector<int32_t> thread_counts()
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int32_t> counts = {-1, 0};
    for (int t = 1; t <= cores + 3; ++t) counts.push_back(t);
    return counts;
}

void expect_serial_result(const GridSetting &s, const std::vector<int32_t> &counts)
{
    for (bool on_grid : {false, true}) {
        gk_status st = GK_OK;
        const Result serial = run(s, 1, on_grid, &st);
        ASSERT_EQ(st, GK_OK);
        for (int32_t t : counts) {
            SCOPED_TRACE(::testing::Message() << "threads " << t << (on_grid ? ", grid" : ", table"));
            const Result r = run(s, t, on_grid, &st);
            ASSERT_EQ(st, GK_OK);
            ASSERT_TRUE(r == serial);
        }
    }
}

class SeedgrowThreads : public ::testing::TestWithParam<bool> {};

TEST_P(SeedgrowThreads, ManySeparateRegionsGiveTheSerialResult)
{
    std::mt19937_64 rng(21);
    GridSetting s = blobs(120, 12, rng);
    s.er = GetParam();
    expect_serial_result(s, thread_counts());
}

TEST_P(SeedgrowThreads, RegionsThatAllMeetGiveTheSerialResult)
{
    std::mt19937_64 rng(22);
    GridSetting s = one_plateau(90, 300, rng);
    s.er = GetParam();
    expect_serial_result(s, thread_counts());
}

TEST_P(SeedgrowThreads, TouchingRegionsGiveTheSerialResult)
{
    std::mt19937_64 rng(23);
    for (int round = 0; round < 3; ++round) {
        GridSetting s = touching_bumps(160, 400, rng);
        s.er = GetParam();
        expect_serial_result(s, {2, 3, 4, 8, 16});
    }
}

// A region past 65536 examined pixels at its turn stops the threads
// growing ahead, has their regions start again at their turns and grows on
// alone on the serial canvas: the first seed's plateau of 90,000 pixels,
// the later seeds all over it, grown ahead meanwhile.
TEST_P(SeedgrowThreads, ARegionThatGrowsOnAloneGivesTheSerialResult)
{
    std::mt19937_64 rng(27);
    GridSetting s = one_plateau(300, 200, rng);
    s.image.assign(s.image.size(), 150);  // one value: every pixel joins
    s.ref_image = s.image;
    s.er = GetParam();
    expect_serial_result(s, {2, 3, 8, -1});
}

// Regions of more pixels than a region grown ahead may touch: they are
// grown again in their turn. Seeds alternate between two large plateaus
// and small blobs.
TEST_P(SeedgrowThreads, RegionsLargerThanTheSpeculationBudget)
{
    std::mt19937_64 rng(23);
    GridSetting s = blobs(420, 14, rng);
    s.er = GetParam();
    for (uint64_t r = 0; r < 420; ++r)
        for (uint64_t c = 0; c < 420; ++c)
            if (r < 200 || c < 60) s.image[r * 420 + c] = static_cast<uint8_t>(200 + rng() % 4);
    s.ref_image = s.image;
    s.seeds.insert(s.seeds.begin() + 5, 300 * 420 + 20);
    s.seeds.insert(s.seeds.begin() + 1, 100 * 420 + 300);
    expect_serial_result(s, {2, 3, 8, -1});
}

TEST_P(SeedgrowThreads, TinyAndEmptyInputs)
{
    std::mt19937_64 rng(24);
    for (uint64_t side : {1, 2, 3}) {
        SCOPED_TRACE(side);
        GridSetting s = one_plateau(side, 5, rng);
        s.er = GetParam();
        expect_serial_result(s, {2, 7, -1});
        s.seeds.clear();
        expect_serial_result(s, {2, 7});
        s.seeds = {0};
        expect_serial_result(s, {2, 7});
    }
}

// Seeds whose regions end at once: excluded, taken by the caller, repeated,
// or rejected (a negative contrast rejects every seed).
TEST_P(SeedgrowThreads, SeedsThatEndAtOnce)
{
    std::mt19937_64 rng(25);
    GridSetting s = blobs(60, 10, rng);
    s.er = GetParam();
    for (size_t i = 0; i < s.seeds.size(); i += 3) s.mask[s.seeds[i]] = 4;
    for (size_t i = 1; i < s.seeds.size(); i += 5) s.labels[s.seeds[i]] = 3;
    const std::vector<uint64_t> again = s.seeds;
    s.seeds.insert(s.seeds.end(), again.begin(), again.end());
    expect_serial_result(s, {2, 5, 16});
    s.contrast = -0.01f;
    expect_serial_result(s, {2, 5, 16});
}

// More seeds than labels: only the first 32767 grow, on every thread count.
TEST_P(SeedgrowThreads, MoreSeedsThanLabels)
{
    std::mt19937_64 rng(26);
    GridSetting s = blobs(400, 3, rng);
    s.er = GetParam();
    while (s.seeds.size() < 40000) s.seeds.push_back(rng() % (400 * 400));
    expect_serial_result(s, {2, 4, -1});
}

INSTANTIATE_TEST_SUITE_P(Tests, SeedgrowThreads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "extract_mask_er" : "extract_mask");
                         });

}  // namespace
