// The cancel flag and the progress counter of the region-growing status
// entry points, through the table and on the grid, on one thread and on
// several: a flag set before the call writes nothing; a flag set while the
// call runs leaves exactly what the plain export leaves on a prefix of the
// seeds; the counter ends at the number of examined pixels (each examined
// pixel ends with a changed label or mask, every other pixel keeps both).
// Run under ThreadSanitizer by scripts/check-sanitizers.sh.
#include "seedgrow.h"
#include "seedgrow_setting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using seedgrow_tests::grid4;
using seedgrow_tests::Result;
using seedgrow_tests::Setting;

// A square image with its 4-connected table.
struct Square : Setting {
    uint64_t side = 0;
};

Square blobs(uint64_t side, uint64_t spacing)
{
    std::mt19937_64 rng(side + spacing);
    Square s;
    static_cast<Setting &>(s) = seedgrow_tests::blob_setting(side, spacing, rng);
    s.side = side;
    return s;
}

// One plateau a single region takes whole, then a few seeds it has taken:
// a cancel lands inside the first region.
Square plateau(uint64_t side)
{
    std::mt19937_64 rng(side);
    Square s;
    s.side = side;
    for (uint64_t p = 0; p < side * side; ++p) s.image.push_back(static_cast<uint8_t>(150 + rng() % 8));
    s.ref_image = s.image;
    s.neighbors = grid4(side, side);
    s.n_neighbors = 4;
    s.labels.assign(side * side, 0);
    s.mask.assign(side * side, 0);
    for (int i = 0; i < 8; ++i) s.seeds.push_back(rng() % (side * side));
    s.contrast = 0.004f;  // a threshold far below every value
    return s;
}

struct Way {
    bool er, on_grid;
    int32_t threads;
};

std::string name_of(const Way &w)
{
    return std::string(w.er ? "er" : "image") + (w.on_grid ? ", grid" : ", table") +
           ", threads " + std::to_string(w.threads);
}

const Way ways[] = {{false, false, 1}, {true, false, 1}, {false, true, 1}, {true, true, 1},
                    {false, false, 4}, {true, true, 4},  {false, true, -1}, {true, false, 3}};

// The status call; `r` holds labels and mask before and after.
gk_status call(const Square &s, const Way &w, Result &r, uint32_t n_seeds,
               const int32_t *cancel, uint64_t *progress)
{
    gk_options o = gk_options_default();
    o.threads = w.threads;
    o.cancel = cancel;
    o.progress = progress;
    sg_grid grid{};
    grid.ndim = 2;
    grid.connectivity = 4;
    grid.shape[0] = grid.shape[1] = s.side;
    if (w.on_grid)
        return w.er ? sg_extract_mask_er_grid(s.image.data(), s.ref_image.data(),
                                              r.labels.data(), r.mask.data(), s.seeds.data(),
                                              n_seeds, &grid, s.contrast, &o)
                    : sg_extract_mask_grid(s.image.data(), r.labels.data(), r.mask.data(),
                                           s.seeds.data(), n_seeds, &grid, s.contrast,
                                           s.dark_level, &o);
    return w.er ? sg_extract_mask_er(s.image.data(), s.ref_image.data(), r.labels.data(),
                                     r.mask.data(), s.seeds.data(), s.neighbors.data(), n_seeds,
                                     4, s.contrast, &o)
                : sg_extract_mask(s.image.data(), r.labels.data(), r.mask.data(), s.seeds.data(),
                                  s.neighbors.data(), n_seeds, 4, s.contrast, s.dark_level, &o);
}

// The plain export on the first n_seeds seeds.
Result plain(const Square &s, bool er, uint32_t n_seeds)
{
    Result r{s.labels, s.mask};
    if (er)
        extract_mask_er(s.image.data(), s.ref_image.data(), r.labels.data(), r.mask.data(),
                        s.seeds.data(), s.neighbors.data(), n_seeds, 4, s.contrast);
    else
        extract_mask(s.image.data(), r.labels.data(), r.mask.data(), s.seeds.data(),
                     s.neighbors.data(), n_seeds, 4, s.contrast, s.dark_level);
    return r;
}

// Pixels whose label or mask differ between two states.
uint64_t changed(const Result &a, const Result &b)
{
    uint64_t n = 0;
    for (size_t p = 0; p < a.labels.size(); ++p)
        n += a.labels[p] != b.labels[p] || a.mask[p] != b.mask[p];
    return n;
}

uint32_t n_seeds_of(const Square &s) { return static_cast<uint32_t>(s.seeds.size()); }

TEST(SeedgrowCancel, FlagSetBeforeTheCallWritesNothing)
{
    const Square s = blobs(64, 8);
    const int32_t set = 1;
    for (const Way &w : ways) {
        SCOPED_TRACE(name_of(w));
        for (uint32_t n : {n_seeds_of(s), 1u, 0u}) {
            Result r{s.labels, s.mask};
            uint64_t progress = 7;
            EXPECT_EQ(call(s, w, r, n, &set, &progress), GK_CANCELLED);
            EXPECT_TRUE(r == (Result{s.labels, s.mask}));
            EXPECT_EQ(progress, 7u);
        }
    }
}

// Uncancelled (a flag that stays clear), the call gives the plain export's
// bits and the counter ends at the examined pixels, on every way.
TEST(SeedgrowCancel, ProgressCountsTheExaminedPixels)
{
    for (const Square &s : {blobs(96, 12), plateau(80)}) {
        const Result want = plain(s, false, n_seeds_of(s)), want_er = plain(s, true, n_seeds_of(s));
        const Result before{s.labels, s.mask};
        for (const Way &w : ways) {
            SCOPED_TRACE(name_of(w));
            const int32_t clear = 0;
            uint64_t progress = 1000;  // added to, never reset
            Result r = before;
            ASSERT_EQ(call(s, w, r, n_seeds_of(s), &clear, &progress), GK_OK);
            ASSERT_TRUE(r == (w.er ? want_er : want));
            EXPECT_EQ(progress - 1000, changed(before, r));
        }
    }
}

// The flag set by another thread once the call has counted `at` pixels.
class CancelAt {
public:
    explicit CancelAt(uint64_t at)
        : thread_([this, at] {
              while (__atomic_load_n(&progress, __ATOMIC_RELAXED) < at &&
                     !finished_.load(std::memory_order_relaxed))
                  std::this_thread::yield();
              __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
          })
    {
    }
    void join()
    {
        finished_.store(true, std::memory_order_relaxed);
        thread_.join();
    }
    int32_t flag = 0;
    uint64_t progress = 0;

private:
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// The prefix of the seeds whose plain result a cancelled call left: the
// regions up to the highest label written, and perhaps some later empty
// ones (which may still have masked a rejected seed).
bool equals_a_prefix(const Square &s, bool er, const Result &got, uint32_t &k)
{
    int16_t highest = 0;
    for (int16_t l : got.labels) highest = std::max(highest, l);
    const Result full = plain(s, er, n_seeds_of(s));
    for (k = static_cast<uint32_t>(highest); k <= n_seeds_of(s); ++k) {
        if (plain(s, er, k) == got) return true;
        // A later region that shows in the full result would show here.
        if (k < n_seeds_of(s) &&
            std::find(full.labels.begin(), full.labels.end(), static_cast<int16_t>(k + 1)) !=
                full.labels.end())
            return false;
    }
    return false;
}

// Cancelled while it runs, between regions (many small ones) or inside one
// (a plateau): the state of a call on the first k seeds, for some k below
// the seed count, and the counter at least its examined pixels. The call
// may, on a busy machine, finish before the flag is seen: then it is
// repeated, and one in a few tries must be cancelled.
TEST(SeedgrowCancel, FlagSetDuringTheCallLeavesAPrefixOfTheRegions)
{
    for (const Square &s : {blobs(640, 16), plateau(700)}) {
        const Result before{s.labels, s.mask};
        for (const Way &w : ways) {
            SCOPED_TRACE(name_of(w));
            const uint64_t total = changed(before, plain(s, w.er, n_seeds_of(s)));
            int cancelled = 0;
            for (int attempt = 0; attempt < 5 && cancelled == 0; ++attempt) {
                Result r = before;
                CancelAt cancel(total / 4);
                const gk_status st = call(s, w, r, n_seeds_of(s), &cancel.flag, &cancel.progress);
                cancel.join();
                if (st == GK_OK) {
                    ASSERT_TRUE(r == plain(s, w.er, n_seeds_of(s)));
                    continue;
                }
                ASSERT_EQ(st, GK_CANCELLED);
                ++cancelled;
                uint32_t k = 0;
                ASSERT_TRUE(equals_a_prefix(s, w.er, r, k));
                EXPECT_LT(k, n_seeds_of(s));
                EXPECT_GE(cancel.progress, changed(before, r));
                EXPECT_LE(cancel.progress, total);
            }
            EXPECT_EQ(cancelled, 1) << "never cancelled in 5 tries";
        }
    }
}

}  // namespace
