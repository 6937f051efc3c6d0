// The candidate ordering (operator< on Heap_elem) and the candidate queue of
// one region.
#include "candidate_queue.h"
#include "seedgrow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <queue>
#include <random>
#include <tuple>
#include <vector>

namespace {

using seedgrow_internal::Candidate;
using seedgrow_internal::CandidateQueue;

constexpr uint64_t top_bit = uint64_t{1} << 63;

struct OrderCase {
    const char *what;
    Heap_elem greater, lesser;  // {label, intensity, pixel}
};

// Each pair differs so that exactly one rule decides it; where a later
// field points the other way, the earlier rule must win.
const OrderCase order_cases[] = {
    {"lower label first, over a brighter intensity", {1, 0, 7}, {2, 255, 0}},
    {"brighter first, over a higher pixel", {1, 200, 0}, {1, 100, 1}},
    {"higher pixel first", {1, 82, 2}, {1, 82, 1}},
    {"lower label first, over a higher pixel", {1, 82, 1}, {2, 82, 2}},
    {"labels compare unsigned", {1, 0, 0}, {65535, 0, 0}},
    {"label 32767 against 32768", {32767, 0, 0}, {32768, 255, 9}},
    {"intensities compare unsigned", {3, 128, 0}, {3, 127, 5}},
    {"intensity 255 against 0", {3, 255, 0}, {3, 0, ~uint64_t{0}}},
    {"pixels compare unsigned", {3, 9, top_bit}, {3, 9, top_bit - 1}},
    {"pixel 2^64 - 1 against 0", {3, 9, ~uint64_t{0}}, {3, 9, 0}},
};

TEST(HeapElemOrder, FirstDifferingRuleDecides)
{
    for (const OrderCase &c : order_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.lesser < c.greater);
        EXPECT_FALSE(c.greater < c.lesser);
    }
}

TEST(HeapElemOrder, EqualElementsAreNotLess)
{
    for (const OrderCase &c : order_cases) {
        EXPECT_FALSE(c.greater < c.greater) << c.what;
        EXPECT_FALSE(c.lesser < c.lesser) << c.what;
    }
}

// On random elements from small ranges (many ties on each field), the
// ordering sorts as the key (-label, intensity, pixel) does, and the
// standard heap algorithms built on it pop in that key's descending order.
TEST(HeapElemOrder, SortsByDescendingLabelThenIntensityThenPixel)
{
    std::mt19937_64 rng(20240611);
    auto key = [](const Heap_elem &e) {
        return std::make_tuple(-int{e.label}, e.intensity, e.pixel);
    };
    for (int round = 0; round < 200; ++round) {
        std::vector<Heap_elem> v(1 + rng() % 40);
        for (Heap_elem &e : v)
            e = Heap_elem{static_cast<uint16_t>(rng() % 3 == 0 ? 65535 - rng() % 2 : rng() % 4),
                          static_cast<uint8_t>(rng() % 3 == 0 ? 255 - rng() % 2 : rng() % 3),
                          rng() % 3 == 0 ? ~uint64_t{0} - rng() % 2 : rng() % 4};
        std::vector<Heap_elem> heap = v;
        std::make_heap(heap.begin(), heap.end(), [](Heap_elem a, Heap_elem b) { return a < b; });
        std::vector<Heap_elem> popped;
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), [](Heap_elem a, Heap_elem b) { return a < b; });
            popped.push_back(heap.back());
            heap.pop_back();
        }
        for (size_t i = 0; i + 1 < popped.size(); ++i)
            ASSERT_GE(key(popped[i]), key(popped[i + 1])) << "round " << round << " pop " << i;
        for (const Heap_elem &a : v)
            for (const Heap_elem &b : v)
                ASSERT_EQ(a < b, key(a) < key(b));
    }
}

// ---------------------------------------------------------------------------

std::vector<Candidate> drain(CandidateQueue &q)
{
    std::vector<Candidate> out;
    while (!q.empty()) out.push_back(q.pop());
    return out;
}

// Brightest first, then the highest pixel: the order of one label.
bool pops_before(const Candidate &a, const Candidate &b)
{
    return a.intensity != b.intensity ? a.intensity > b.intensity : a.pixel > b.pixel;
}

void expect_pops(const std::vector<Candidate> &got, std::vector<Candidate> want)
{
    std::sort(want.begin(), want.end(), pops_before);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].intensity, want[i].intensity) << "pop " << i;
        EXPECT_EQ(got[i].pixel, want[i].pixel) << "pop " << i;
    }
}

TEST(CandidateQueue, StartsEmptyWithoutStorage)
{
    CandidateQueue q;
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.capacity(), 0u);
}

TEST(CandidateQueue, PopsBrightestThenHighestPixel)
{
    const std::vector<std::vector<Candidate>> sets = {
        {{100, 1}, {200, 0}},
        {{82, 1}, {82, 2}},
        {{0, top_bit}, {0, top_bit - 1}, {0, ~uint64_t{0}}, {0, 0}},
        {{255, 0}, {0, ~uint64_t{0}}, {128, 5}, {127, 6}, {1, 7}},
        // Around 2^32, where a pixel index no longer fits in 4 bytes, and
        // 2^56, where it no longer leaves 8 spare bits.
        {{9, (uint64_t{1} << 32) - 1}, {9, 3}, {200, 2}, {9, uint64_t{1} << 32}, {255, 1},
         {9, (uint64_t{1} << 32) + 1}, {10, 0}, {8, (uint64_t{1} << 32) - 2}},
        {{7, 5}, {7, (uint64_t{1} << 56) + 3}, {7, (uint64_t{1} << 32) + 3}, {7, 4}},
        {{9, (uint64_t{1} << 56) - 1}, {9, 3}, {200, 2}, {9, uint64_t{1} << 56}, {255, 1},
         {9, (uint64_t{1} << 56) + 1}, {10, 0}, {8, ~uint64_t{0}}},
    };
    for (const auto &set : sets) {
        CandidateQueue q;
        for (const Candidate &c : set) q.push(c.intensity, c.pixel);
        EXPECT_EQ(q.size(), set.size());
        expect_pops(drain(q), set);
        EXPECT_EQ(q.size(), 0u);
    }
}

// Every push order of the same distinct candidates gives one pop sequence.
TEST(CandidateQueue, PopSequenceDoesNotDependOnPushOrder)
{
    std::vector<Candidate> set = {{82, 1}, {82, 2}, {82, 9}, {200, 0}, {100, 3},
                                  {100, 8}, {0, 4}, {255, 5}};
    std::sort(set.begin(), set.end(), [](const Candidate &a, const Candidate &b) {
        return a.pixel < b.pixel;
    });
    std::vector<Candidate> first;
    int orders = 0;
    do {
        CandidateQueue q;
        for (const Candidate &c : set) q.push(c.intensity, c.pixel);
        std::vector<Candidate> got = drain(q);
        if (orders++ == 0) {
            expect_pops(got, set);
            first = got;
            continue;
        }
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_TRUE(got[i].pixel == first[i].pixel && got[i].intensity == first[i].intensity)
                << "push order " << orders << ", pop " << i;
    } while (std::next_permutation(set.begin(), set.end(), [](const Candidate &a,
                                                              const Candidate &b) {
        return a.pixel < b.pixel;
    }));
    EXPECT_EQ(orders, 40320);
}

// No element is lost while one intensity's storage grows from nothing,
// for small pixel indices, for ones that need all 64 bits, and for a mix
// that widens the queue part way.
TEST(CandidateQueue, KeepsEveryElementAsItsStorageGrows)
{
    const uint64_t bases[] = {0, ~uint64_t{0} - 7, (uint64_t{1} << 32) - 4,
                              (uint64_t{1} << 56) - 4};
    for (uint64_t base : bases) {
        SCOPED_TRACE(::testing::Message() << "pixels from " << base);
        CandidateQueue q;
        std::vector<Candidate> pushed;
        for (size_t i = 0; i < 8; ++i) {
            const Candidate c{50, base + (i * 5) % 8};  // base + 0 5 2 7 4 1 6 3
            q.push(c.intensity, c.pixel);
            pushed.push_back(c);
            EXPECT_EQ(q.size(), i + 1);
        }
        expect_pops(drain(q), pushed);
    }
}

// Random interleavings of pushes and pops against a standard priority
// queue of Heap_elem under the exported ordering (one label throughout).
TEST(CandidateQueue, MatchesAStandardHeapOverRandomPushesAndPops)
{
    std::mt19937_64 rng(77);
    for (int round = 0; round < 100; ++round) {
        CandidateQueue q;
        std::priority_queue<Heap_elem, std::vector<Heap_elem>,
                            bool (*)(Heap_elem, Heap_elem)>
            model([](Heap_elem a, Heap_elem b) { return a < b; });
        uint64_t next_pixel = rng() % 1000;
        const unsigned bright_range = 1 + rng() % 256;  // from all ties to all distinct
        // From these operations on, some pixels need more than 24 bits and
        // later some all 64 (in a third of the rounds never), while small
        // ones are still queued.
        const int packed_from = round % 3 == 0 ? 600 : static_cast<int>(rng() % 600);
        const int wide_from = round % 3 == 1 ? 600 : packed_from + static_cast<int>(rng() % 300);
        for (int op = 0; op < 600; ++op) {
            if (model.empty() || rng() % 5 < 3) {
                // Distinct pixels, as region growth guarantees.
                next_pixel += 1 + rng() % 3;
                uint64_t pixel = next_pixel;
                if (op >= packed_from && rng() % 4 == 0) pixel |= uint64_t{1} << 40;
                if (op >= wide_from && rng() % 4 == 0) pixel |= top_bit;
                const auto intensity = static_cast<uint8_t>(rng() % bright_range);
                q.push(intensity, pixel);
                model.push(Heap_elem{1, intensity, pixel});
            } else {
                const Candidate got = q.pop();
                const Heap_elem want = model.top();
                model.pop();
                ASSERT_EQ(got.intensity, want.intensity) << "round " << round << " op " << op;
                ASSERT_EQ(got.pixel, want.pixel) << "round " << round << " op " << op;
            }
            ASSERT_EQ(q.size(), model.size());
            ASSERT_EQ(q.empty(), model.empty());
            ASSERT_GE(q.capacity(), q.size());
        }
        while (!model.empty()) {
            const Candidate got = q.pop();
            ASSERT_EQ(got.pixel, model.top().pixel);
            ASSERT_EQ(got.intensity, model.top().intensity);
            model.pop();
        }
        EXPECT_TRUE(q.empty());
    }
}

// A queue emptied and filled again (as for the next region) pops correctly.
// A drained intensity gives large storage back, so that what a region
// holds follows the candidates it has queued now; small storage stays for
// the next refill.
TEST(CandidateQueue, RefillsAfterDraining)
{
    CandidateQueue q;
    for (uint64_t p = 0; p < 40; ++p) q.push(7, p);
    for (uint64_t p = 50; p < 53; ++p) q.push(3, p);
    EXPECT_EQ(q.capacity(), 64u + 4u);
    for (int i = 0; i < 40; ++i) q.pop();
    EXPECT_EQ(q.capacity(), 4u);
    drain(q);
    EXPECT_EQ(q.capacity(), 4u);
    const std::vector<Candidate> second = {{7, 40}, {9, 1}, {7, 41}, {0, 100}, {9, 0}};
    for (const Candidate &c : second) q.push(c.intensity, c.pixel);
    expect_pops(drain(q), second);
}

}  // namespace
