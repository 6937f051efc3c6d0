// The bit-tree candidate queue of grid growth against the bucketed heap:
// the same pops, in the same order, for every sequence of pushes and pops.
#include "bit_tree_queue.h"
#include "candidate_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

// Every allocation of this test binary comes back filled with ones, so that
// a queue that read a word it never wrote (its storage is not zeroed up
// front) pops garbage here instead of passing on fresh zero pages.
void *operator new(std::size_t n)
{
    void *p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0xff, n);
    return p;
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

using seedgrow_internal::BitTreeQueue;
using seedgrow_internal::Candidate;
using seedgrow_internal::CandidateQueue;

// Both queues fed the same operations; every pop is compared.
class Pair {
public:
    Pair(const std::vector<uint8_t> &image) : image_(image), bits_(image.data(), image.size()) {}

    void push(uint64_t p)
    {
        heap_.push(image_[p], p);
        bits_.push(image_[p], p);
        queued_.resize(image_.size());
        queued_[p] = true;
    }
    bool queued(uint64_t p) const { return p < queued_.size() && queued_[p]; }
    // The pixel popped, after checking that both popped it.
    uint64_t pop()
    {
        const Candidate want = heap_.pop();
        const Candidate got = bits_.pop();
        EXPECT_EQ(got.intensity, want.intensity);
        EXPECT_EQ(got.pixel, want.pixel);
        if (want.pixel < queued_.size()) queued_[want.pixel] = false;
        EXPECT_EQ(bits_.size(), heap_.size());
        return want.pixel;
    }
    void clear()
    {
        heap_.clear();
        bits_.clear();
        queued_.assign(image_.size(), false);
        EXPECT_TRUE(bits_.empty());
    }
    bool empty() const
    {
        EXPECT_EQ(bits_.empty(), heap_.empty());
        return heap_.empty();
    }

private:
    const std::vector<uint8_t> &image_;
    CandidateQueue heap_;
    BitTreeQueue bits_;
    std::vector<bool> queued_;
};

// Fixed cases, drained at the end: the pops must be those of the heap.
struct Case {
    const char *what;
    uint64_t pixels;
    std::vector<uint8_t> values;  // repeated over the image
    std::vector<int64_t> ops;     // >= 0: push that pixel; -1: pop
};

const Case cases[] = {
    {"one pixel", 1, {7}, {0, -1}},
    {"brightest first, then the highest pixel", 8, {5, 9, 5, 9, 0, 255, 5, 0},
     {0, 1, 2, 3, 4, 5, 6, 7}},
    {"group edges: 63 and 64 in different groups", 130, {3}, {63, 64, 0, 127, 128, 129, -1, 65}},
    {"a last group of one pixel", 65, {1, 2}, {64, 0, 63, -1, -1, 1}},
    {"push above the cursor moves it, the old group returns", 300, {10, 20, 30},
     {0, 3, 6, -1, 2, 5, -1, 299, 1, -1}},
    {"push into the cursor's group, above and below its next bit", 256, {4},
     {10, 20, -1, 30, 5, 15, -1, -1}},
    {"push into an emptied cursor's group", 256, {4}, {10, -1, 11, 3, -1}},
    {"push below the cursor, same intensity, lower group", 256, {4}, {200, -1, 199, 100, 3}},
    {"intensities 0 and 255", 200, {0, 255}, {0, 1, 198, 199, -1, 2, 3}},
    {"three levels: the first and the last group", 262145, {8, 9},
     {0, 262144, 1, 131072, -1, 262143, 4096, 4095}},
    {"four levels: across the top word", 16777217, {6},
     {16777216, 0, 262144, 262143, -1, 16777215, 4095, -1, 4096}},
};

std::vector<uint8_t> image_of(uint64_t pixels, const std::vector<uint8_t> &values)
{
    std::vector<uint8_t> image(pixels);
    for (uint64_t p = 0; p < pixels; ++p) image[p] = values[p % values.size()];
    return image;
}

TEST(BitTreeQueue, PopsAsTheHeapOnFixedCases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> image = image_of(c.pixels, c.values);
        Pair q(image);
        for (int64_t op : c.ops) {
            if (op >= 0)
                q.push(static_cast<uint64_t>(op));
            else
                q.pop();
        }
        while (!q.empty()) q.pop();
    }
}

// Images of different value ranges: from one value (ties everywhere) to
// every value.
enum class Kind { constant, two_values, few_values, noise, smooth };

std::vector<uint8_t> random_image(uint64_t width, uint64_t height, Kind kind, std::mt19937_64 &rng)
{
    std::vector<uint8_t> image(width * height);
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x) {
            uint8_t v = 0;
            switch (kind) {
            case Kind::constant: v = 200; break;
            case Kind::two_values: v = rng() % 2 ? 255 : 0; break;
            case Kind::few_values: v = static_cast<uint8_t>(40 * (rng() % 5)); break;
            case Kind::noise: v = static_cast<uint8_t>(rng()); break;
            case Kind::smooth:
                v = static_cast<uint8_t>((x * 3 + y * 5) / 4 % 200 + rng() % 8);
                break;
            }
            image[y * width + x] = v;
        }
    return image;
}

// Region growth as the grid entry points drive the queue: pop, then push
// the 8 neighbours not seen yet; some seeds, until every pixel was seen.
TEST(BitTreeQueue, PopsAsTheHeapThroughGrowthOnImages)
{
    std::mt19937_64 rng(2027);
    const uint64_t shapes[][2] = {{1, 1}, {1, 200}, {200, 1}, {7, 9}, {64, 64}, {63, 65},
                                  {100, 130}, {300, 257}};
    for (const auto &shape : shapes)
        for (Kind kind : {Kind::constant, Kind::two_values, Kind::few_values, Kind::noise,
                          Kind::smooth}) {
            const uint64_t h = shape[0], w = shape[1];
            SCOPED_TRACE(std::to_string(h) + " x " + std::to_string(w) + ", kind " +
                         std::to_string(static_cast<int>(kind)));
            const std::vector<uint8_t> image = random_image(w, h, kind, rng);
            std::vector<bool> seen(w * h, false);
            Pair q(image);
            for (int seed = 0; seed < 4; ++seed) {
                const uint64_t s = rng() % (w * h);
                if (seen[s]) continue;
                seen[s] = true;
                q.push(s);
                while (!q.empty()) {
                    const uint64_t p = q.pop();
                    if (::testing::Test::HasFailure()) return;
                    const int64_t y = static_cast<int64_t>(p / w), x = static_cast<int64_t>(p % w);
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int64_t ny = y + dy, nx = x + dx;
                            if ((dy == 0 && dx == 0) || ny < 0 || nx < 0 ||
                                ny >= static_cast<int64_t>(h) || nx >= static_cast<int64_t>(w))
                                continue;
                            const auto n = static_cast<uint64_t>(ny) * w + static_cast<uint64_t>(nx);
                            // A third of the neighbours are turned down, as
                            // the contrast test does, to leave holes.
                            if (!seen[n] && rng() % 3 != 0) {
                                seen[n] = true;
                                q.push(n);
                            }
                        }
                }
            }
        }
}

// Random pushes (near the last pop, or anywhere) and pops in random
// proportions, and clears, on images of many sizes around the group and
// level boundaries.
TEST(BitTreeQueue, PopsAsTheHeapOverRandomPushesAndPops)
{
    std::mt19937_64 rng(99);
    const uint64_t sizes[] = {1, 2, 63, 64, 65, 128, 4095, 4096, 4097, 20000, 262143, 262145};
    for (uint64_t pixels : sizes)
        for (int round = 0; round < 12; ++round) {
            SCOPED_TRACE(std::to_string(pixels) + " pixels, round " + std::to_string(round));
            const auto kind = static_cast<Kind>(round % 5);
            const std::vector<uint8_t> image = random_image(pixels, 1, kind, rng);
            Pair q(image);
            const unsigned push_share = 2 + rng() % 7;  // of 10
            const unsigned near = rng() % 11;           // of 10: pushes near the last pop
            uint64_t last = rng() % pixels;
            uint64_t queued = 0;
            for (int op = 0; op < 3000; ++op) {
                if (rng() % 500 == 0) {
                    q.clear();
                    queued = 0;
                } else if (queued == 0 || (rng() % 10 < push_share && queued < pixels)) {
                    uint64_t p = rng() % 10 < near ? last + rng() % 200 - 100 : rng() % pixels;
                    if (p >= pixels) p = rng() % pixels;
                    for (int tries = 0; q.queued(p) && tries < 64; ++tries) p = (p + 1) % pixels;
                    if (q.queued(p)) continue;
                    q.push(p);
                    ++queued;
                } else {
                    last = q.pop();
                    --queued;
                }
                if (::testing::Test::HasFailure()) return;
            }
            while (!q.empty()) q.pop();
        }
}

// A queue used, emptied, and used again (the next region), and a second
// queue in storage the first one left: pops as a fresh heap does.
TEST(BitTreeQueue, ReusedAndReallocatedQueuesPopAsTheHeap)
{
    std::mt19937_64 rng(5);
    const std::vector<uint8_t> image = random_image(5000, 1, Kind::few_values, rng);
    for (int queue = 0; queue < 3; ++queue) {
        Pair q(image);
        for (int region = 0; region < 5; ++region) {
            for (int i = 0; i < 400; ++i) {
                const uint64_t p = rng() % image.size();
                if (!q.queued(p)) q.push(p);
                if (rng() % 3 == 0) q.pop();
            }
            if (region % 2 == 0)
                while (!q.empty()) q.pop();
            else
                q.clear();
            ASSERT_FALSE(::testing::Test::HasFailure());
        }
    }
}

TEST(BitTreeQueue, RefusesMoreGroupsThanItsKeysHold)
{
    static const uint8_t image[1] = {0};
    EXPECT_THROW(BitTreeQueue(image, ~uint64_t{0}), std::bad_alloc);
    EXPECT_THROW(BitTreeQueue(image, uint64_t{1} << 62), std::bad_alloc);
}

}  // namespace
