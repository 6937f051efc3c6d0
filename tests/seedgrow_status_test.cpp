// The status entry points of region growing with a neighbour table
// (sg_extract_mask, sg_extract_mask_er): the same bits as the plain
// exports, the arguments they check, and what running out of memory leaves.
// This binary replaces the global allocation functions
// (seedgrow_alloc_hook.cpp), so every allocation of a call can be failed in
// turn.
#include "reference.h"
#include "seedgrow.h"
#include "seedgrow_setting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using seedgrow_tests::grid4;
using seedgrow_tests::Setting;
using State = seedgrow_tests::Result;

State initial(const Setting &s) { return State{s.labels, s.mask}; }

const uint64_t *rows_of(const Setting &s)
{
    return s.neighbors.empty() ? nullptr : s.neighbors.data();
}

// The plain export, on the first n_seeds seeds.
State plain(bool er, const Setting &s, uint32_t n_seeds)
{
    State r = initial(s);
    if (er)
        extract_mask_er(s.image.data(), s.ref_image.data(), r.labels.data(), r.mask.data(),
                        s.seeds.data(), rows_of(s), n_seeds, s.n_neighbors, s.contrast);
    else
        extract_mask(s.image.data(), r.labels.data(), r.mask.data(), s.seeds.data(), rows_of(s),
                     n_seeds, s.n_neighbors, s.contrast, s.dark_level);
    return r;
}

gk_status status_call(bool er, const Setting &s, State &r, const gk_options *options = nullptr)
{
    const auto n_seeds = static_cast<uint32_t>(s.seeds.size());
    if (er)
        return sg_extract_mask_er(s.image.data(), s.ref_image.data(), r.labels.data(),
                                  r.mask.data(), s.seeds.data(), rows_of(s), n_seeds,
                                  s.n_neighbors, s.contrast, options);
    return sg_extract_mask(s.image.data(), r.labels.data(), r.mask.data(), s.seeds.data(),
                           rows_of(s), n_seeds, s.n_neighbors, s.contrast, s.dark_level,
                           options);
}

// A 40 x 40 grid of bright and dim tiles with noise, caller presets, and
// seeds in several tiles: some grow large regions, some are taken by an
// earlier region or excluded, one repeats.
Setting tiles_setting()
{
    constexpr uint64_t rows = 40, cols = 40;
    Setting s;
    std::mt19937_64 rng(11);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < cols; ++c)
            s.image.push_back(static_cast<uint8_t>(((r / 8 + c / 9) % 2 ? 190 : 70) + rng() % 40));
    s.ref_image = s.image;
    for (uint8_t &v : s.ref_image) v = static_cast<uint8_t>(v - rng() % 12);
    s.neighbors = grid4(rows, cols);
    s.n_neighbors = 4;
    s.labels.assign(rows * cols, 0);
    s.mask.assign(rows * cols, 0);
    s.labels[45] = 9;     // caller-labelled
    s.labels[46] = -1;    // caller's own queue mark
    s.labels[500] = -4;   // seed on a caller negative label
    s.mask[47] = 3;       // excluded
    s.seeds = {0, 500, 12, 47, 1599, 0, 800, 820, 45, 1200, 33};
    s.contrast = 0.002f;
    s.dark_level = 120.0f;
    return s;
}

class SeedgrowStatus : public ::testing::TestWithParam<bool> {
protected:
    bool er() const { return GetParam(); }
};

std::string export_name(const ::testing::TestParamInfo<bool> &info)
{
    return info.param ? "extract_mask_er" : "extract_mask";
}

// Random tables, presets and scalars: the status call gives the plain
// export's bits, with NULL options and with explicit defaults.
TEST_P(SeedgrowStatus, GivesThePlainExportsBits)
{
    std::mt19937_64 rng(3);
    const float contrasts[] = {0.0f, 0.001f, 0.004f, -0.001f, 0.5f};
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        Setting s;
        const uint64_t n = 1 + rng() % 300;
        s.n_neighbors = static_cast<uint8_t>(rng() % 9);
        for (uint64_t p = 0; p < n; ++p) s.image.push_back(static_cast<uint8_t>(rng()));
        s.ref_image = s.image;
        for (uint8_t &v : s.ref_image) v = static_cast<uint8_t>(v + rng() % 5 - 2);
        for (uint64_t e = 0; e < n * s.n_neighbors; ++e) s.neighbors.push_back(rng() % n);
        s.labels.assign(n, 0);
        s.mask.assign(n, 0);
        for (uint64_t p = 0; p < n; ++p) {
            const uint64_t k = rng() % 16;
            if (k == 0) s.labels[p] = static_cast<int16_t>(1 + rng() % 5);
            if (k == 1) s.labels[p] = -1;
            if (k == 2) s.mask[p] = static_cast<uint8_t>(1 + rng() % 3);
        }
        for (uint64_t i = 0, m = rng() % 12; i < m; ++i) s.seeds.push_back(rng() % n);
        s.contrast = contrasts[rng() % 5];
        s.dark_level = static_cast<float>(rng() % 256);
        const State want = plain(er(), s, static_cast<uint32_t>(s.seeds.size()));
        State got = initial(s);
        ASSERT_EQ(status_call(er(), s, got), GK_OK);
        ASSERT_TRUE(got == want);
        const gk_options defaults{sizeof(gk_options), 1, GK_PATH_AUTO};
        got = initial(s);
        ASSERT_EQ(status_call(er(), s, got, &defaults), GK_OK);
        ASSERT_TRUE(got == want);
    }
}

// What the call checks before it writes anything.
TEST_P(SeedgrowStatus, RejectsArgumentsBeforeWritingAnything)
{
    const Setting good = tiles_setting();
    struct Bad {
        const char *what;
        Setting s;
        gk_options options;
    };
    std::vector<Bad> cases;
    auto add = [&](const char *what, auto change, gk_options o = gk_options_default()) {
        Bad b{what, good, o};
        change(b.s);
        cases.push_back(b);
    };
    add("threads -2", [](Setting &) {}, gk_options{sizeof(gk_options), -2, 0});
    add("threads INT32_MIN", [](Setting &) {}, gk_options{sizeof(gk_options), INT32_MIN, 0});
    add("vector path 5", [](Setting &) {}, gk_options{sizeof(gk_options), 0, 5});
    add("vector path -1", [](Setting &) {}, gk_options{sizeof(gk_options), 0, -1});
    add("null neighbour table with neighbours", [](Setting &s) { s.neighbors.clear(); });
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.what);
        State r = initial(b.s);
        EXPECT_EQ(status_call(er(), b.s, r, &b.options), GK_ERR_ARGUMENT);
        EXPECT_TRUE(r == initial(b.s));
    }

    // A null array where the call would need it.
    const auto n_seeds = static_cast<uint32_t>(good.seeds.size());
    State r = initial(good);
    const uint8_t *image = good.image.data(), *ref = good.ref_image.data();
    int16_t *labels = r.labels.data();
    uint8_t *mask = r.mask.data();
    const uint64_t *seeds = good.seeds.data(), *rows = good.neighbors.data();
    for (int which = 0; which < 5; ++which) {
        SCOPED_TRACE(which);
        auto pick = [&](auto p, int k) { return which == k ? nullptr : p; };
        const gk_status st =
            er() ? sg_extract_mask_er(pick(image, 0), pick(ref, 1), pick(labels, 2),
                                      pick(mask, 3), pick(seeds, 4), rows, n_seeds, 4,
                                      good.contrast, nullptr)
                 : sg_extract_mask(pick(image, 0), pick(labels, 2), pick(mask, 3),
                                   pick(seeds, 4), rows, n_seeds, 4, good.contrast,
                                   good.dark_level, nullptr);
        EXPECT_EQ(st, which == 1 && !er() ? GK_OK : GK_ERR_ARGUMENT);
        if (st != GK_OK) EXPECT_TRUE(r == initial(good));
        r.labels.assign(good.labels.begin(), good.labels.end());  // same storage
        r.mask.assign(good.mask.begin(), good.mask.end());
    }

    // No seeds: nothing is read, so every array may be null.
    EXPECT_EQ(er() ? sg_extract_mask_er(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                        8, 0.5f, nullptr)
                   : sg_extract_mask(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 8, 0.5f,
                                     0.0f, nullptr),
              GK_OK);
}

// Every option value the header names runs and gives the same bits.
TEST_P(SeedgrowStatus, EveryNamedOptionGivesTheSameBits)
{
    const Setting s = tiles_setting();
    const State want = plain(er(), s, static_cast<uint32_t>(s.seeds.size()));
    for (int32_t path : {GK_PATH_AUTO, GK_PATH_SCALAR, GK_PATH_SSE2, GK_PATH_AVX2, GK_PATH_AVX512})
        for (int32_t threads : {0, 1, 2, -1}) {
            SCOPED_TRACE(::testing::Message() << "path " << path << ", threads " << threads);
            const gk_options o{sizeof(gk_options), threads, path};
            State got = initial(s);
            ASSERT_EQ(status_call(er(), s, got, &o), GK_OK);
            EXPECT_TRUE(got == want);
        }
}

// Fail the first, second, ... allocation of the call in turn until it gets
// through. Each failure returns GK_ERR_NO_MEMORY with all storage released
// and labels and mask exactly as a plain call with the seeds of the
// regions completed so far leaves them: no -1 mark, the region that ran
// out and all later ones without a trace. The completed count never falls
// as the failure comes later. The call must allocate often enough to fail
// at least `min_failures` times, in at least `min_regions` different
// regions.
template <class Call>
void check_out_of_memory(bool er, const Setting &s, Call call, int min_failures = 20,
                         int min_regions = 4)
{
    const auto n_seeds = static_cast<uint32_t>(s.seeds.size());
    std::vector<State> prefix;
    for (uint32_t m = 0; m <= n_seeds; ++m) prefix.push_back(plain(er, s, m));

    uint32_t completed = 0;
    std::vector<bool> seen(n_seeds + 1, false);
    int failures = 0;
    for (long k = 0;; ++k) {
        ASSERT_LT(k, 100000) << "the call never gets through";
        SCOPED_TRACE(::testing::Message() << "failing allocation " << k);
        State r = initial(s);
        const long live = alloc_hook::live();
        alloc_hook::fail_at(k);
        const gk_status st = call(r);
        alloc_hook::disarm();
        ASSERT_EQ(alloc_hook::live(), live) << "storage leaked";
        if (st == GK_OK) {
            EXPECT_TRUE(r == prefix[n_seeds]);
            break;
        }
        ASSERT_EQ(st, GK_ERR_NO_MEMORY);
        ++failures;
        uint32_t m = completed;
        while (m <= n_seeds && !(r == prefix[m])) ++m;
        ASSERT_LE(m, n_seeds) << "not the state of a call that completed the earlier regions";
        completed = m;
        seen[m] = true;
    }
    int distinct = 0;
    for (bool b : seen) distinct += b;
    EXPECT_GE(failures, min_failures) << "too few allocations to test much";
    EXPECT_GE(distinct, min_regions) << "failures fell in too few regions";
}

TEST_P(SeedgrowStatus, OutOfMemoryLeavesTheCompletedRegionsOnly)
{
    if (!alloc_hook::active()) GTEST_SKIP() << "allocation functions replaced by a tool";
    const Setting s = tiles_setting();
    check_out_of_memory(er(), s, [&](State &r) { return status_call(er(), s, r); });
}

// The same through the grid entry points, on the setting's 40 x 40 grid.
TEST_P(SeedgrowStatus, OutOfMemoryOnTheGridLeavesTheCompletedRegionsOnly)
{
    if (!alloc_hook::active()) GTEST_SKIP() << "allocation functions replaced by a tool";
    const Setting s = tiles_setting();
    sg_grid grid{};
    grid.ndim = 2;
    grid.connectivity = 4;
    grid.shape[0] = grid.shape[1] = 40;
    const auto n_seeds = static_cast<uint32_t>(s.seeds.size());
    // On a grid the queue takes all its storage before the first region;
    // what fails later is the undo record, which grows only in a region
    // larger than every one before it.
    check_out_of_memory(er(), s, [&](State &r) {
        return er() ? sg_extract_mask_er_grid(s.image.data(), s.ref_image.data(), r.labels.data(),
                                              r.mask.data(), s.seeds.data(), n_seeds, &grid,
                                              s.contrast, nullptr)
                    : sg_extract_mask_grid(s.image.data(), r.labels.data(), r.mask.data(),
                                           s.seeds.data(), n_seeds, &grid, s.contrast,
                                           s.dark_level, nullptr);
    }, 8, 1);
}

// On several threads the allocations come in no fixed order, and one of
// them may be a thread's: then GK_ERR_THREADS with nothing written. Out of
// memory, the state is again that of a call that completed the earlier
// regions.
TEST_P(SeedgrowStatus, OutOfMemoryOnThreadsLeavesTheCompletedRegionsOnly)
{
    if (!alloc_hook::active()) GTEST_SKIP() << "allocation functions replaced by a tool";
    const Setting s = tiles_setting();
    const auto n_seeds = static_cast<uint32_t>(s.seeds.size());
    std::vector<State> prefix;
    for (uint32_t m = 0; m <= n_seeds; ++m) prefix.push_back(plain(er(), s, m));
    int out_of_memory = 0, no_threads = 0;
    for (int32_t threads : {2, 3, 6})
        for (long k = 0;; ++k) {
            ASSERT_LT(k, 100000) << "the call never gets through";
            SCOPED_TRACE(::testing::Message() << threads << " threads, failing allocation " << k);
            State r = initial(s);
            const gk_options o{sizeof(gk_options), threads, GK_PATH_AUTO};
            const long live = alloc_hook::live();
            alloc_hook::fail_at(k);
            const gk_status st = status_call(er(), s, r, &o);
            alloc_hook::disarm();
            ASSERT_EQ(alloc_hook::live(), live) << "storage leaked";
            if (st == GK_OK) {
                EXPECT_TRUE(r == prefix[n_seeds]);
                // Later failures may fall after the call's last allocation.
                if (k > 200) break;
                continue;
            }
            if (st == GK_ERR_THREADS) {
                ++no_threads;
                ASSERT_TRUE(r == initial(s)) << "written although the threads did not start";
                continue;
            }
            ASSERT_EQ(st, GK_ERR_NO_MEMORY);
            ++out_of_memory;
            uint32_t m = 0;
            while (m <= n_seeds && !(r == prefix[m])) ++m;
            ASSERT_LE(m, n_seeds) << "not the state of a call that completed the earlier regions";
        }
    EXPECT_GT(out_of_memory, 10);
    EXPECT_GT(no_threads, 0);
}

INSTANTIATE_TEST_SUITE_P(Exports, SeedgrowStatus, ::testing::Values(false, true), export_name);

}  // namespace
