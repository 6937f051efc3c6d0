// The pieces a team shares its seeds with: the key sort that every thread
// of a call takes part in (the order of a serial stable sort, whatever
// number of threads comes, each key asked for once), and the stealing feed
// (every position handed out once, chunks opened once, and a stalled
// thread's queue finished by the others).
#include "shared_key_sort.h"
#include "stealing_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "test_rng.h"

namespace {

using gridkernels_internal::SharedKeySort;
using gridkernels_internal::StealingFeed;
using test_support::Rng;

// Keys below 2^key_bits, about one in `untraced` without a key, many equal.
std::vector<uint32_t> random_keys(uint64_t n, int key_bits, uint64_t untraced, uint64_t seed)
{
    Rng rng(seed);
    std::vector<uint32_t> keys(n);
    const uint64_t distinct = rng.below(3) == 0 ? 7 : (uint64_t{1} << key_bits);
    for (uint32_t &k : keys) {
        const uint64_t r = rng.below(distinct);
        k = static_cast<uint32_t>(distinct == 7 ? r << (key_bits - 3) : r);
        if (untraced != 0 && rng.below(untraced) == 0) k = SharedKeySort::no_key;
    }
    return keys;
}

TEST(SharedKeySort, GivesTheSerialStableOrderOnAnyNumberOfThreads)
{
    const struct {
        uint64_t n;
        int key_bits, threads;
        uint64_t untraced;
    } rows[] = {{0, 18, 1, 0},     {1, 18, 3, 0},      {5, 4, 2, 2},        {1000, 10, 4, 0},
                {1000, 3, 4, 5},   {20000, 18, 1, 9},  {20000, 18, 6, 9},   {150000, 30, 8, 0},
                {150000, 18, 15, 50}, {600000, 22, 5, 3}};
    for (const auto &row : rows) {
        SCOPED_TRACE("n " + std::to_string(row.n) + ", threads " + std::to_string(row.threads));
        const std::vector<uint32_t> keys = random_keys(row.n, row.key_bits, row.untraced, row.n + 1);
        std::vector<std::pair<uint32_t, uint64_t>> want;
        for (uint64_t i = 0; i < row.n; ++i)
            if (keys[i] != SharedKeySort::no_key) want.push_back({keys[i], i});
        std::sort(want.begin(), want.end());

        SharedKeySort sort(row.n, row.key_bits);
        ASSERT_TRUE(sort.ok());
        std::vector<std::atomic<int>> asked(row.n);
        auto key_of = [&](uint64_t first, uint64_t count, uint32_t *out) {
            for (uint64_t i = 0; i < count; ++i) {
                asked[first + i].fetch_add(1);
                out[i] = keys[first + i];
            }
        };
        std::atomic<int> done{0};
        std::atomic<uint64_t> done_size{0};
        auto sorted = [&](uint64_t size) {
            done.fetch_add(1);
            done_size.store(size);
        };
        std::vector<std::thread> team;
        for (int t = 0; t < row.threads; ++t)
            team.emplace_back([&] {
                sort.sort(key_of, sorted);
                EXPECT_EQ(done.load(), 1) << "a thread returned before the sort was done";
            });
        for (std::thread &t : team) t.join();
        sort.sort(key_of, sorted);  // a thread that comes when all is done
        EXPECT_EQ(done.load(), 1);
        EXPECT_EQ(done_size.load(), want.size());

        ASSERT_EQ(sort.size(), want.size());
        for (uint64_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(sort.index(i), want[i].second) << "at " << i;
        for (uint64_t i = 0; i < row.n; ++i) ASSERT_EQ(asked[i].load(), 1) << "index " << i;
    }
}

// Takes positions on `threads` threads until none is left; returns each
// thread's positions and checks the chunks opened.
std::vector<std::vector<uint64_t>> drain_feed(StealingFeed &feed, uint64_t n, int threads,
                                              std::vector<std::atomic<int>> &opened)
{
    auto open = [&](uint64_t first, uint64_t count) {
        for (uint64_t i = first; i < first + count; ++i) opened[i].fetch_add(1);
    };
    std::vector<std::vector<uint64_t>> taken(threads);
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t)
        team.emplace_back([&, t] {
            uint64_t p;
            while (feed.next(t, p, open)) {
                EXPECT_GE(opened[p].load(), 1) << "position " << p << " before its chunk opened";
                taken[t].push_back(p);
            }
        });
    for (std::thread &t : team) t.join();
    (void)n;
    return taken;
}

TEST(StealingFeed, HandsOutEveryPositionOnce)
{
    const struct {
        uint64_t n;
        int threads;
        uint64_t parts, least, most;
    } rows[] = {{0, 1, 1, 1, 1},       {1, 4, 8, 32, 1024},   {100, 1, 2, 32, 100},
                {5000, 3, 6, 32, 4096}, {20000, 8, 16, 32, 16384}, {777, 5, 10, 1, 5}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.n);
        StealingFeed feed(row.threads);
        ASSERT_EQ(feed.threads(), row.threads);
        feed.start(row.n, row.parts, row.least, row.most);
        std::vector<std::atomic<int>> opened(row.n);
        const auto taken = drain_feed(feed, row.n, row.threads, opened);
        std::vector<int> times(row.n, 0);
        for (const auto &positions : taken)
            for (uint64_t p : positions) ++times[p];
        for (uint64_t p = 0; p < row.n; ++p) {
            ASSERT_EQ(times[p], 1) << "position " << p;
            ASSERT_EQ(opened[p].load(), 1) << "position " << p;
        }
    }
}

TEST(StealingFeed, OthersFinishTheQueueOfAStalledThread)
{
    // One chunk of 4096 for thread 0, which takes one position and stalls:
    // the other threads take the rest of its queue.
    const uint64_t n = 4096;
    StealingFeed feed(4);
    feed.start(n, 1, n, n);
    auto none = [](uint64_t, uint64_t) {};
    uint64_t p;
    ASSERT_TRUE(feed.next(0, p, none));
    EXPECT_EQ(p, 0u);
    std::atomic<uint64_t> others{0};
    std::vector<std::thread> team;
    for (int t = 1; t < 4; ++t)
        team.emplace_back([&, t] {
            uint64_t q;
            while (feed.next(t, q, none)) others.fetch_add(1);
        });
    for (std::thread &t : team) t.join();
    EXPECT_EQ(others.load(), n - 1);
    EXPECT_FALSE(feed.next(0, p, none));
}

}  // namespace
