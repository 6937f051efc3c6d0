// The limits of region growing: the seed count that labels can carry, and
// running out of memory while the candidate queue grows. This binary
// replaces the global allocation functions (seedgrow_alloc_hook.cpp), so the
// library's queue allocates through a counter that can be told to fail.
#include "reference.h"
#include "candidate_queue.h"
#include "seedgrow.h"
#include "seedgrow_setting.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <random>
#include <utility>
#include <vector>

namespace {

using seedgrow_tests::grid4;
using seedgrow_tests::Result;
using seedgrow_tests::Setting;

constexpr uint32_t max_regions = 32767;

using MaskFn = void (*)(const uint8_t *, int16_t *, uint8_t *, const uint64_t *,
                        const uint64_t *, uint32_t, uint8_t, float, float);
using ErFn = void (*)(const uint8_t *, const uint8_t *, int16_t *, uint8_t *,
                      const uint64_t *, const uint64_t *, uint32_t, uint8_t, float);

void call(bool er, const Setting &s, Result &r, uint32_t n_seeds, MaskFn mask_fn = extract_mask,
          ErFn er_fn = extract_mask_er)
{
    const uint64_t *rows = s.neighbors.empty() ? nullptr : s.neighbors.data();
    if (er)
        er_fn(s.image.data(), s.ref_image.data(), r.labels.data(), r.mask.data(), s.seeds.data(),
              rows, n_seeds, s.n_neighbors, s.contrast);
    else
        mask_fn(s.image.data(), r.labels.data(), r.mask.data(), s.seeds.data(), rows, n_seeds,
                s.n_neighbors, s.contrast, s.dark_level);
}

// ---------------------------------------------------------------------------
// More seeds than labels
// ---------------------------------------------------------------------------

class SeedgrowManySeeds : public ::testing::TestWithParam<bool> {};

// One isolated pixel per seed: seed i labels its own pixel i + 1, up to the
// 32767th; pixels of later seeds are not touched.
TEST_P(SeedgrowManySeeds, OnlyTheFirst32767SeedsGrow)
{
    const bool er = GetParam();
    constexpr uint64_t n = 40000;
    Setting s;
    s.image.assign(n, 120);
    s.ref_image.assign(n, 120);
    s.seeds.resize(n);
    for (uint64_t i = 0; i < n; ++i) s.seeds[i] = i;
    s.n_neighbors = 1;
    s.neighbors = s.seeds;  // each pixel lists only itself
    for (uint32_t n_seeds : {uint32_t{32768}, uint32_t{40000}}) {
        Result r{std::vector<int16_t>(n, 0), std::vector<uint8_t>(n, 0)};
        call(er, s, r, n_seeds);
        for (uint64_t i = 0; i < n; ++i) {
            const int16_t want = i < max_regions ? static_cast<int16_t>(i + 1) : 0;
            ASSERT_EQ(r.labels[i], want) << "pixel " << i << ", n_seeds " << n_seeds;
            ASSERT_EQ(r.mask[i], 0) << "pixel " << i << ", n_seeds " << n_seeds;
        }
    }
}

// Seeds past the 32767th are not even read: they lie on a page that cannot
// be read, with n_seeds as large as it goes.
TEST_P(SeedgrowManySeeds, LaterSeedsAreNotRead)
{
    const bool er = GetParam();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t readable = (max_regions * sizeof(uint64_t) + page - 1) / page * page;
    void *region = mmap(nullptr, readable + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char *>(region) + readable, page, PROT_NONE), 0);
    // The 32767 seeds end exactly where the unreadable page begins.
    auto *seeds = reinterpret_cast<uint64_t *>(static_cast<char *>(region) + readable) -
                  max_regions;
    constexpr uint64_t n = max_regions;
    for (uint64_t i = 0; i < n; ++i) seeds[i] = n - 1 - i;
    std::vector<uint8_t> image(n, 7), mask(n, 0);
    std::vector<int16_t> labels(n, 0);
    if (er)
        extract_mask_er(image.data(), image.data(), labels.data(), mask.data(), seeds, nullptr,
                        UINT32_MAX, 0, 0.0f);
    else
        extract_mask(image.data(), labels.data(), mask.data(), seeds, nullptr, UINT32_MAX, 0,
                     0.0f, 0.0f);
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(labels[n - 1 - i], static_cast<int16_t>(i + 1));
    munmap(region, readable + page);
}

// A grid with more seeds than pixels: the same result as the transcription.
TEST_P(SeedgrowManySeeds, MatchTheTranscriptionOnAGrid)
{
    const bool er = GetParam();
    constexpr uint64_t rows = 150, cols = 150;
    std::mt19937_64 rng(99);
    Setting s;
    for (uint64_t i = 0; i < rows * cols; ++i) s.image.push_back(static_cast<uint8_t>(rng() % 256));
    s.ref_image = s.image;
    for (uint8_t &v : s.ref_image) v = static_cast<uint8_t>(v ^ (rng() % 8));
    s.neighbors = grid4(rows, cols);
    s.n_neighbors = 4;
    s.seeds.resize(50000);
    for (uint64_t &seed : s.seeds) seed = rng() % (rows * cols);
    s.contrast = 0.003f;
    s.dark_level = 100.0f;
    Result lib{std::vector<int16_t>(rows * cols, 0), std::vector<uint8_t>(rows * cols, 0)};
    Result ref = lib;
    const auto n_seeds = static_cast<uint32_t>(s.seeds.size());
    call(er, s, lib, n_seeds);
    call(er, s, ref, n_seeds, reference::extract_mask, reference::extract_mask_er);
    EXPECT_EQ(lib.labels, ref.labels);
    EXPECT_EQ(lib.mask, ref.mask);
}

INSTANTIATE_TEST_SUITE_P(Exports, SeedgrowManySeeds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "extract_mask_er" : "extract_mask");
                         });

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

// The memory tests need the counting allocator of this binary.
class SeedgrowMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!alloc_hook::active()) GTEST_SKIP() << "allocation functions replaced by a tool";
    }
};

TEST_F(SeedgrowMemory, NoSeedsAllocatesNothing)
{
    const long before = alloc_hook::made();
    extract_mask(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 4, 0.5f, 0.0f);
    extract_mask_er(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 4, 0.5f);
    EXPECT_EQ(alloc_hook::made(), before);
}

// A 30 x 30 grid with bright blobs and three seeds: growth queues hundreds
// of candidates, so the queue grows many times.
Setting growing_setting()
{
    constexpr uint64_t rows = 30, cols = 30;
    Setting s;
    std::mt19937_64 rng(5);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < cols; ++c)
            s.image.push_back(static_cast<uint8_t>(((r / 6 + c / 7) % 2 ? 200 : 60) + rng() % 30));
    s.ref_image = s.image;
    for (uint8_t &v : s.ref_image) v = static_cast<uint8_t>(v - rng() % 10);
    s.neighbors = grid4(rows, cols);
    s.n_neighbors = 4;
    s.seeds = {0, 455, 899, 0, 31};
    s.labels.assign(rows * cols, 0);
    s.mask.assign(rows * cols, 0);
    s.labels[40] = 9;   // caller-labelled
    s.labels[41] = -1;  // caller's own queue mark
    s.labels[42] = -4;
    s.mask[43] = 3;
    s.contrast = 0.002f;
    s.dark_level = 100.0f;
    return s;
}

class SeedgrowOutOfMemory : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (!alloc_hook::active()) GTEST_SKIP() << "allocation functions replaced by a tool";
    }
};

TEST_P(SeedgrowOutOfMemory, NormalCallReleasesEverything)
{
    const Setting s = growing_setting();
    Result r{s.labels, s.mask};
    const long live = alloc_hook::live(), made = alloc_hook::made();
    call(GetParam(), s, r, static_cast<uint32_t>(s.seeds.size()));
    EXPECT_GT(alloc_hook::made(), made) << "the queue's allocations are not seen";
    EXPECT_EQ(alloc_hook::live(), live);
}

// Fail the first, second, ... allocation of the call in turn, until the
// call gets through. Each failure must leave as std::bad_alloc with all of
// the queue's storage released, and labels and mask must hold a state the
// complete call passes through: examined pixels decided as in the complete
// result, queue marks only on pixels the complete call examines.
TEST_P(SeedgrowOutOfMemory, BadAllocLeavesTheCallWithChangesSoFar)
{
    const bool er = GetParam();
    const Setting s = growing_setting();
    const auto n_seeds = static_cast<uint32_t>(s.seeds.size());
    Result full{s.labels, s.mask};
    call(er, s, full, n_seeds);

    auto examined = [&](size_t i) {
        return (full.labels[i] > 0 && s.labels[i] <= 0) || (full.mask[i] == 1 && s.mask[i] == 0);
    };
    int failures = 0, failures_with_marks = 0;
    for (long k = 0;; ++k) {
        ASSERT_LT(k, 100000) << "the call never gets through";
        Result r{s.labels, s.mask};
        const long live = alloc_hook::live();
        alloc_hook::fail_at(k);
        bool threw = false;
        try {
            call(er, s, r, n_seeds);
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        alloc_hook::disarm();
        ASSERT_EQ(alloc_hook::live(), live) << "storage leaked after failing allocation " << k;
        if (!threw) {
            EXPECT_EQ(r.labels, full.labels);
            EXPECT_EQ(r.mask, full.mask);
            break;
        }
        ++failures;
        bool marks = false;
        for (size_t i = 0; i < s.image.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "failing allocation " << k << ", pixel " << i);
            const int16_t before = s.labels[i], now = r.labels[i];
            if (before > 0 || s.mask[i] != 0) {
                ASSERT_EQ(now, before);
                ASSERT_EQ(r.mask[i], s.mask[i]);
            } else if (now == -1 && before != -1) {
                marks = true;
                ASSERT_TRUE(examined(i)) << "queue mark on a pixel never examined";
                ASSERT_EQ(r.mask[i], 0);
            } else if (now > 0) {
                ASSERT_EQ(now, full.labels[i]);
                ASSERT_EQ(r.mask[i], 0);
            } else if (r.mask[i] != 0) {
                ASSERT_EQ(r.mask[i], 1);
                ASSERT_EQ(full.mask[i], 1);
                ASSERT_EQ(now, 0);
            } else {
                ASSERT_EQ(now, before);
            }
        }
        failures_with_marks += marks;
    }
    EXPECT_GE(failures, 5) << "the queue grew too few times to test much";
    EXPECT_GT(failures_with_marks, 0) << "no failure happened while candidates were queued";
}

INSTANTIATE_TEST_SUITE_P(Exports, SeedgrowOutOfMemory, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "extract_mask_er" : "extract_mask");
                         });

// A queue that cannot grow throws and still releases all its storage.
TEST_F(SeedgrowMemory, QueueThatCannotGrowReleasesItsStorage)
{
    const long live = alloc_hook::live();
    {
        seedgrow_internal::CandidateQueue q;
        uint64_t pixel = 0;
        q.push(10, pixel++);
        q.push(11, pixel++);
        while (q.size() < q.capacity()) q.push(10, pixel++);  // now full
        alloc_hook::fail_at(0);
        EXPECT_THROW(q.push(10, pixel), std::bad_alloc);
        alloc_hook::disarm();
        EXPECT_GT(alloc_hook::live(), live);
    }
    EXPECT_EQ(alloc_hook::live(), live);
}

// Fail each allocation of a push sequence in turn, with pixel indices that
// need all 64 bits arriving while small ones are queued: every failure is
// std::bad_alloc and leaves nothing behind once the queue is gone.
TEST_F(SeedgrowMemory, EveryFailingGrowthOfTheQueueReleasesItsStorage)
{
    std::vector<std::pair<uint8_t, uint64_t>> pushes;
    for (uint64_t p = 0; p < 40; ++p) pushes.emplace_back(static_cast<uint8_t>(p * 7), p);
    pushes.emplace_back(3, ~uint64_t{0});
    for (uint64_t p = 40; p < 100; ++p) pushes.emplace_back(static_cast<uint8_t>(p * 7), p);
    int failures = 0;
    for (long k = 0;; ++k) {
        ASSERT_LT(k, 1000);
        const long live = alloc_hook::live();
        bool threw = false;
        {
            seedgrow_internal::CandidateQueue q;
            alloc_hook::fail_at(k);
            try {
                for (const auto &[intensity, pixel] : pushes) q.push(intensity, pixel);
            } catch (const std::bad_alloc &) {
                threw = true;
            }
            alloc_hook::disarm();
            if (!threw) EXPECT_EQ(q.size(), pushes.size());
        }
        EXPECT_EQ(alloc_hook::live(), live) << "failing allocation " << k;
        if (!threw) break;
        ++failures;
    }
    EXPECT_GE(failures, 7);  // at least the doublings up to 101 elements
}

}  // namespace
