// Randomised properties of both exports (fixed seeds): the results equal the
// literal transcription bit for bit on grids and arbitrary graphs, with
// caller-set masks and labels and awkward coefficients; the call leaves no
// queue mark behind, never touches excluded pixels, and writes nothing
// outside the arrays it was given.
#include "reference.h"
#include "seedgrow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// An array with guard elements on both sides, filled with a pattern the
// call must leave in place.
template <class T>
class Guarded {
public:
    // Counted in elements, not bytes: 16 bytes on each side of a uint8_t array, 128 bytes for
    // uint64_t. A stray write further out than this goes unnoticed.
    static constexpr size_t guard = 16;
    // Lays out front guard, values, back guard in one block. Five values give 37 slots: 0 to 15
    // guard, 16 to 20 values, 21 to 36 guard. An empty input still gets both guards, so data()
    // stays a valid pointer.
    explicit Guarded(std::vector<T> values) : n_(values.size()), all_(n_ + 2 * guard)
    {
        for (size_t i = 0; i < guard; ++i) {
            all_[i] = pattern(i);
            // The shift by 7 makes each back slot differ from the front slot with the same index.
            all_[guard + n_ + i] = pattern(i + 7);
        }
        std::copy(values.begin(), values.end(), all_.begin() + guard);
    }
    T *data() { return all_.data() + guard; }
    std::vector<T> values() const
    {
        return std::vector<T>(all_.begin() + guard, all_.begin() + guard + n_);
    }
    bool guards_intact() const
    {
        for (size_t i = 0; i < guard; ++i)
            if (!same(all_[i], pattern(i)) || !same(all_[guard + n_ + i], pattern(i + 7)))
                return false;
        return true;
    }

private:
    // memset uses only the low byte of its argument, and every byte of T gets that value. Slot 0
    // holds 0xA5, slot 1 holds 0x80 and slot 7 holds 0xA6. As 37 is odd, slots less than 256 apart
    // get different bytes.
    static T pattern(size_t i)
    {
        T t;
        std::memset(&t, static_cast<int>(0xA5 ^ (i * 37)), sizeof t);
        return t;
    }
    static bool same(const T &a, const T &b) { return std::memcmp(&a, &b, sizeof a) == 0; }
    // Must stay declared before all_: members are initialised in declaration order, and the size
    // of all_ is computed from n_.
    size_t n_;
    std::vector<T> all_;
};

// One complete input for either export. neighbors holds n_neighbors consecutive entries per pixel,
// so the row of pixel p starts at p * n_neighbors. labels and mask are the state before the call;
// run_guarded works on copies, so one problem can be run several times from the same start.
struct Problem {
    std::string kind;
    std::vector<uint8_t> image, ref_image;
    std::vector<int16_t> labels;
    std::vector<uint8_t> mask;
    std::vector<uint64_t> seeds, neighbors;
    uint8_t n_neighbors = 0;
    float contrast = 0, dark_level = 0;
};

std::string describe(const Problem &p)
{
    // std::to_string prints floats with six decimals, so a contrast of 0.0009765625 shows as
    // 0.000977 and the smallest denormal as 0.000000.
    return p.kind + ": " + std::to_string(p.image.size()) + " pixels, " +
           std::to_string(p.seeds.size()) + " seeds, " + std::to_string(p.n_neighbors) +
           " neighbours, contrast " + std::to_string(p.contrast) + ", dark_level " +
           std::to_string(p.dark_level);
}

// 4- or 8-connected grid; an edge pixel lists itself for each missing
// neighbour, so every row is full.
std::vector<uint64_t> grid_neighbors(uint64_t rows, uint64_t cols, bool eight)
{
    static const int d4[4][2] = {{-1, 0}, {0, -1}, {0, 1}, {1, 0}};
    static const int d8[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1},
                                 {0, 1},   {1, -1}, {1, 0},  {1, 1}};
    const int n = eight ? 8 : 4;
    std::vector<uint64_t> table;
    table.reserve(rows * cols * n);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < cols; ++c)
            for (int k = 0; k < n; ++k) {
                const int dr = eight ? d8[k][0] : d4[k][0];
                const int dc = eight ? d8[k][1] : d4[k][1];
                // Signed arithmetic, so that stepping up from row 0 gives -1 and fails the bounds
                // test instead of wrapping to a huge index.
                const int64_t rr = static_cast<int64_t>(r) + dr;
                const int64_t cc = static_cast<int64_t>(c) + dc;
                const bool inside = rr >= 0 && cc >= 0 && rr < static_cast<int64_t>(rows) &&
                                    cc < static_cast<int64_t>(cols);
                // In a 3 x 4 grid, pixel 1 at (0, 1) has no upper neighbour, so its 4-connected
                // row is 1, 0, 2, 5.
                table.push_back(inside ? static_cast<uint64_t>(rr) * cols + static_cast<uint64_t>(cc)
                                       : r * cols + c);
            }
    return table;
}

// Draws everything from one engine, so the constructor seed fixes the whole sequence of problems.
// Adding, removing or reordering a single draw changes every problem generated after it.
class Generator {
public:
    explicit Generator(uint64_t seed) : rng_(seed) {}

    // Returns 0 to n - 1. n must not be zero, since it is the divisor.
    uint64_t below(uint64_t n) { return rng_() % n; }
    bool chance(unsigned percent) { return below(100) < percent; }

    // Smooth blobs with noise, so that regions grow over many pixels and the
    // threshold decides at their rims; sometimes flat or pure noise.
    std::vector<uint8_t> image(uint64_t rows, uint64_t cols)
    {
        std::vector<uint8_t> img(rows * cols);
        // Style 0 is pure noise and style 1 is flat; styles 2 and 3 both give blobs, so about half
        // the images have them.
        const int style = static_cast<int>(below(4));
        const double fr = 0.05 + 0.4 * uniform(), fc = 0.05 + 0.4 * uniform();
        const double base = 40 + 150 * uniform(), amp = 100 * uniform();
        const int noise = static_cast<int>(below(40)) + 1;
        for (uint64_t r = 0; r < rows; ++r)
            for (uint64_t c = 0; c < cols; ++c) {
                double v;
                switch (style) {
                case 0: v = static_cast<double>(below(256)); break;
                case 1: v = base; break;
                default:
                    // The draw becomes a double before the subtraction, so the noise can be
                    // negative: noise 40 adds -20 to 19, noise 1 adds nothing.
                    v = base + amp * std::sin(fr * r) * std::cos(fc * c) +
                        static_cast<double>(below(noise)) - noise / 2;
                }
                // base plus amp can exceed 255 and the sine term can go below 0. Clamping comes
                // first because converting an out-of-range double to uint8_t is undefined.
                img[r * cols + c] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, v)));
            }
        return img;
    }

    std::vector<uint8_t> ref_image(const std::vector<uint8_t> &image)
    {
        std::vector<uint8_t> ref(image);
        const int style = static_cast<int>(below(3));
        for (uint8_t &v : ref) {
            // Style 1 moves each pixel by -20 to 20 in int arithmetic and clamps: 250 with a draw
            // of 40 gives 270, stored as 255.
            if (style == 0) v = static_cast<uint8_t>(below(256));
            else if (style == 1) v = static_cast<uint8_t>(std::min(255, std::max(0, v + static_cast<int>(below(41)) - 20)));
            // style 2: identical
        }
        return ref;
    }

    float contrast()
    {
        static const float fixed[] = {0.0f, 0.0009765625f, 0.001953125f, 0.004f, 0.01f,
                                      -0.0009765625f, -0.5f, 1.0f, 1e30f, nan_f, -0.0f,
                                      std::numeric_limits<float>::infinity(),
                                      std::numeric_limits<float>::denorm_min()};
        // Three in five problems take a listed edge value; the rest draw from about -0.001 to
        // 0.011, so slightly negative contrasts occur there too.
        if (chance(60)) return fixed[below(sizeof fixed / sizeof fixed[0])];
        return static_cast<float>(uniform() * 0.012 - 0.001);
    }

    float dark_level()
    {
        static const float fixed[] = {0.0f, -1.0f, 255.0f, 256.0f, nan_f, 91.0f,
                                      -std::numeric_limits<float>::infinity()};
        // The split is 40% listed values, 30% whole levels and 30% fractions from -20 to 280,
        // which reach past both ends of the pixel range.
        if (chance(40)) return fixed[below(sizeof fixed / sizeof fixed[0])];
        // Whole levels, which small regions' means often hit exactly.
        if (chance(50)) return static_cast<float>(below(256));
        return static_cast<float>(uniform() * 300 - 20);
    }

    // Caller-set state: masked pixels (any nonzero value), positive labels,
    // other negative labels and -1 marks.
    void preset(Problem &p)
    {
        const size_t n = p.image.size();
        p.labels.assign(n, 0);
        p.mask.assign(n, 0);
        // Two in five problems start with clear labels and mask. In the others, 1 to 15 percent of
        // the pixels get a preset state.
        if (chance(40)) return;
        const unsigned density = 1 + static_cast<unsigned>(below(15));
        for (size_t i = 0; i < n; ++i) {
            if (!chance(density)) continue;
            switch (below(6)) {
            case 0: p.mask[i] = static_cast<uint8_t>(1 + below(255)); break;
            case 1: p.labels[i] = static_cast<int16_t>(1 + below(32767)); break;
            // The same value as the queue mark that check_invariants looks for, here present
            // before the call.
            case 2: p.labels[i] = -1; break;
            // Covers -2 down to -32768, the lowest int16_t. The inner cast keeps the subtraction
            // signed, because below() returns an unsigned value.
            case 3: p.labels[i] = static_cast<int16_t>(-2 - static_cast<int64_t>(below(32767))); break;
            case 4: p.labels[i] = 1; break;
            default:  // masked and labelled at once
                p.mask[i] = 1;
                p.labels[i] = static_cast<int16_t>(below(2) ? 3 : -7);
            }
        }
    }

    std::vector<uint64_t> seeds(uint64_t n_pixels)
    {
        std::vector<uint64_t> s(1 + below(chance(20) ? 200 : 12));
        // Drawn without regard to preset(), so a seed may fall on a masked or already labelled
        // pixel, or repeat another seed.
        for (uint64_t &v : s) v = below(n_pixels);
        if (s.size() > 2 && chance(30)) s[s.size() - 1] = s[0];  // repeated seed
        return s;
    }

    Problem grid(bool eight)
    {
        Problem p;
        p.kind = eight ? "8-connected grid" : "4-connected grid";
        const uint64_t rows = 1 + below(40), cols = 1 + below(40);
        p.image = image(rows, cols);
        p.ref_image = ref_image(p.image);
        p.neighbors = grid_neighbors(rows, cols, eight);
        p.n_neighbors = eight ? 8 : 4;
        finish(p);
        return p;
    }

    // Arbitrary graph: random rows with self-loops and repeated entries.
    Problem graph()
    {
        Problem p;
        p.kind = "random graph";
        const uint64_t n = 1 + below(600);
        p.image = image(1, n);
        p.ref_image = ref_image(p.image);
        // Usually 0 to 9 neighbours, and in one problem of ten up to 255, the largest uint8_t.
        // With 0 the table is empty and only the seeds can be reached.
        p.n_neighbors = static_cast<uint8_t>(chance(10) ? below(256) : below(10));
        p.neighbors.resize(n * p.n_neighbors);
        for (uint64_t i = 0; i < n; ++i)
            for (unsigned k = 0; k < p.n_neighbors; ++k) {
                uint64_t &e = p.neighbors[i * p.n_neighbors + k];
                if (chance(15)) e = i;                                      // self-loop
                else if (k > 0 && chance(15)) e = p.neighbors[i * p.n_neighbors + below(k)];  // repeat
                else if (chance(50)) e = (i + n - 3 + below(7)) % n;       // local
                else e = below(n);
            }
        finish(p);
        return p;
    }

private:
    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
    // Call it once the image is set: preset() and seeds() take the pixel count from it.
    void finish(Problem &p)
    {
        preset(p);
        p.seeds = seeds(p.image.size());
        p.contrast = contrast();
        p.dark_level = dark_level();
    }
    std::mt19937_64 rng_;
};

struct Outcome {
    std::vector<int16_t> labels;
    std::vector<uint8_t> mask;
};

// Selects the function run_guarded calls. The mask variant ignores ref_image, and the er variant
// ignores dark_level.
enum class Export { mask, er };

using MaskFn = void (*)(const uint8_t *, int16_t *, uint8_t *, const uint64_t *,
                        const uint64_t *, uint32_t, uint8_t, float, float);
using ErFn = void (*)(const uint8_t *, const uint8_t *, int16_t *, uint8_t *,
                      const uint64_t *, const uint64_t *, uint32_t, uint8_t, float);

// Runs one export on guarded copies of the problem's arrays, checks the
// guards and that the read-only inputs are unchanged, and returns the result.
Outcome run_guarded(const Problem &p, Export which, MaskFn mask_fn, ErFn er_fn)
{
    Guarded<uint8_t> image(p.image), ref(p.ref_image), mask(p.mask);
    Guarded<int16_t> labels(p.labels);
    Guarded<uint64_t> seeds(p.seeds), neighbors(p.neighbors);
    const auto n_seeds = static_cast<uint32_t>(p.seeds.size());
    if (which == Export::mask)
        mask_fn(image.data(), labels.data(), mask.data(), seeds.data(), neighbors.data(),
                n_seeds, p.n_neighbors, p.contrast, p.dark_level);
    else
        er_fn(image.data(), ref.data(), labels.data(), mask.data(), seeds.data(),
              neighbors.data(), n_seeds, p.n_neighbors, p.contrast);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and this function
    // must return an Outcome.
    EXPECT_TRUE(image.guards_intact() && ref.guards_intact() && mask.guards_intact() &&
                labels.guards_intact() && seeds.guards_intact() && neighbors.guards_intact())
        << "write outside an array";
    EXPECT_EQ(image.values(), p.image);
    EXPECT_EQ(ref.values(), p.ref_image);
    EXPECT_EQ(seeds.values(), p.seeds);
    EXPECT_EQ(neighbors.values(), p.neighbors);
    return Outcome{labels.values(), mask.values()};
}

// What holds of any result, whatever the contrast test decided.
void check_invariants(const Problem &p, const Outcome &out)
{
    // Fits int16_t for these problems: the largest seed count is 3200, from CrowdedSeeds on a 40 x
    // 40 grid.
    const auto n_regions = static_cast<int16_t>(p.seeds.size());
    for (size_t i = 0; i < p.image.size(); ++i) {
        const int16_t before = p.labels[i], after = out.labels[i];
        const uint8_t mask_before = p.mask[i], mask_after = out.mask[i];
        // Only a positive label or a nonzero mask excludes a pixel. Preset negative labels, -1
        // included, do not, so such pixels may still be labelled or rejected.
        if (before > 0 || mask_before != 0) {
            ASSERT_EQ(after, before) << "excluded pixel " << i << " relabelled";
            ASSERT_EQ(mask_after, mask_before) << "excluded pixel " << i << " re-masked";
            continue;
        }
        if (after == -1) ASSERT_EQ(before, -1) << "queue mark left at pixel " << i;
        if (after == before && mask_after == 0) continue;  // not examined
        // Examined: its region's label, or rejected (0 with mask 1).
        if (mask_after != 0) {
            // The mask was 0 before the call, so the call itself wrote this value and it must be
            // exactly 1.
            ASSERT_EQ(mask_after, 1) << "pixel " << i;
            ASSERT_EQ(after, 0) << "rejected pixel " << i << " keeps a label";
        } else {
            // Labels are seed numbers counted from 1, hence the range 1 to n_regions.
            ASSERT_GE(after, 1) << "pixel " << i;
            ASSERT_LE(after, n_regions) << "pixel " << i;
        }
    }
}

constexpr int rounds = 250;

// How much the generated problems exercised: a run whose problems never
// grow a region beyond its seeds or never reject a pixel proves little.
struct Coverage {
    uint64_t grown = 0, rejected = 0, problems = 0;
    void add(const Problem &p, const Outcome &out)
    {
        ++problems;
        uint64_t labelled = 0;
        for (size_t i = 0; i < p.image.size(); ++i) {
            if (out.mask[i] == 1 && p.mask[i] == 0) ++rejected;
            if (out.labels[i] > 0 && p.labels[i] <= 0) ++labelled;
        }
        // Allows one labelled pixel per seed and counts the rest: 30 new labels from 12 seeds add
        // 18, while 5 add 0. The test also prevents unsigned wraparound. Repeated or excluded
        // seeds make this an undercount.
        grown += labelled > p.seeds.size() ? labelled - p.seeds.size() : 0;
    }
};
// Global because the free function compare() fills it; SetUp clears it, so each test and export is
// judged on its own problems.
Coverage coverage;

class SeedgrowVsTranscription : public ::testing::TestWithParam<Export> {
protected:
    void SetUp() override { coverage = Coverage{}; }
    void TearDown() override
    {
        // Demands more than one rejected pixel per problem on average. If the very first
        // comparison fails, nothing has been added and this check fails as well, so look at the
        // earlier failure first.
        EXPECT_GT(coverage.rejected, coverage.problems) << "problems rarely reject a pixel";
    }
};

void compare(const Problem &p, Export which)
{
    SCOPED_TRACE(describe(p));
    const Outcome lib = run_guarded(p, which, extract_mask, extract_mask_er);
    // Starts from the same untouched problem as the library run, since run_guarded copies the
    // arrays.
    const Outcome ref = run_guarded(p, which, reference::extract_mask, reference::extract_mask_er);
    ASSERT_EQ(lib.labels, ref.labels);
    ASSERT_EQ(lib.mask, ref.mask);
    check_invariants(p, lib);
    coverage.add(p, lib);
}

TEST_P(SeedgrowVsTranscription, FourConnectedGrids)
{
    Generator gen(1001);
    for (int i = 0; i < rounds; ++i) {
        compare(gen.grid(false), GetParam());
        // A failed ASSERT in compare() leaves only compare(), so the loop has to stop itself.
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(coverage.grown, 10 * coverage.problems) << "regions rarely grow";
}

TEST_P(SeedgrowVsTranscription, EightConnectedGrids)
{
    Generator gen(2002);
    for (int i = 0; i < rounds; ++i) {
        compare(gen.grid(true), GetParam());
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(coverage.grown, 10 * coverage.problems) << "regions rarely grow";
}

TEST_P(SeedgrowVsTranscription, RandomGraphsWithSelfLoopsAndRepeats)
{
    Generator gen(3003);
    for (int i = 0; i < rounds; ++i) {
        compare(gen.graph(), GetParam());
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(coverage.grown, 10 * coverage.problems) << "regions rarely grow";
}

// Many seeds on a small image: contested pixels, seeds inside earlier
// regions, repeated seeds, seeds on rejected pixels.
TEST_P(SeedgrowVsTranscription, CrowdedSeeds)
{
    Generator gen(4004);
    for (int i = 0; i < rounds / 5; ++i) {
        Problem p = gen.grid(i % 2 == 1);
        // Twice as many seeds as pixels guarantees repeats. It also keeps coverage.grown at 0,
        // since the new labels can never outnumber the seeds, which is why this test has no check
        // on growth.
        p.seeds.resize(p.image.size() * 2);
        for (uint64_t &s : p.seeds) s = gen.below(p.image.size());
        compare(p, GetParam());
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Exports, SeedgrowVsTranscription,
                         ::testing::Values(Export::mask, Export::er),
                         [](const ::testing::TestParamInfo<Export> &info) {
                             return std::string(info.param == Export::mask ? "extract_mask"
                                                                           : "extract_mask_er");
                         });

// With ref_image equal to image, extract_mask_er is extract_mask with
// dark_level 0.
TEST(SeedgrowProperties, ReferenceVariantOnItsOwnImageIsExtractMaskWithDarkLevelZero)
{
    Generator gen(5005);
    for (int i = 0; i < rounds; ++i) {
        Problem p = i % 3 == 2 ? gen.graph() : gen.grid(i % 3 == 1);
        // Replaces the drawn reference before either run, so both exports see identical pixels.
        p.ref_image = p.image;
        SCOPED_TRACE(describe(p));
        const Outcome er = run_guarded(p, Export::er, extract_mask, extract_mask_er);
        // Changed only after the er run, which takes no dark_level. The trace text was built
        // earlier and still shows the drawn value.
        p.dark_level = 0.0f;
        const Outcome m = run_guarded(p, Export::mask, extract_mask, extract_mask_er);
        ASSERT_EQ(er.labels, m.labels);
        ASSERT_EQ(er.mask, m.mask);
    }
}

// The slot order within a neighbour row changes no result.
TEST(SeedgrowProperties, NeighbourSlotOrderDoesNotMatter)
{
    Generator gen(6006);
    for (int i = 0; i < rounds / 2; ++i) {
        Problem p = i % 2 ? gen.graph() : gen.grid(i % 4 == 0);
        SCOPED_TRACE(describe(p));
        const Outcome a = run_guarded(p, Export::mask, extract_mask, extract_mask_er);
        // A separate engine, so shuffling draws nothing from gen and leaves the sequence of
        // problems unchanged.
        std::mt19937_64 shuffle(i);
        // Shuffles within one row at a time, so each entry stays with its pixel. Problems without
        // neighbours have nothing to shuffle.
        for (size_t row = 0; p.n_neighbors != 0 && row < p.image.size(); ++row)
            std::shuffle(p.neighbors.begin() + row * p.n_neighbors,
                         p.neighbors.begin() + (row + 1) * p.n_neighbors, shuffle);
        const Outcome b = run_guarded(p, Export::mask, extract_mask, extract_mask_er);
        ASSERT_EQ(a.labels, b.labels);
        ASSERT_EQ(a.mask, b.mask);
    }
}

// Concurrent calls on separate label and mask arrays, sharing the read-only
// inputs, give the results of sequential calls.
TEST(SeedgrowProperties, ConcurrentCallsShareReadOnlyInputs)
{
    Generator gen(7007);
    Problem p = gen.grid(true);
    while (p.image.size() < 400) p = gen.grid(true);
    // Replaces the drawn contrast, which could be NaN or another extreme, with a fixed small one.
    // It must follow the loop above, which replaces the whole problem.
    p.contrast = 0.002f;
    const Outcome want = run_guarded(p, Export::mask, reference::extract_mask,
                                     reference::extract_mask_er);
    constexpr int n_threads = 4;
    // Sized in full before any thread starts, so the vector never reallocates and each thread
    // touches only its own element.
    std::vector<Outcome> got(n_threads, Outcome{p.labels, p.mask});
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; ++t)
        threads.emplace_back([&, t] {
            for (int repeat = 0; repeat < 50; ++repeat) {
                // The call updates both arrays in place, so each repeat needs the starting state
                // again. Only the result of the last repeat is compared.
                got[t] = Outcome{p.labels, p.mask};
                extract_mask(p.image.data(), got[t].labels.data(), got[t].mask.data(),
                             p.seeds.data(), p.neighbors.data(),
                             static_cast<uint32_t>(p.seeds.size()), p.n_neighbors, p.contrast,
                             p.dark_level);
            }
        });
    // Joining comes before the comparisons, so that no thread is still writing to got when it is
    // read.
    for (std::thread &t : threads) t.join();
    for (int t = 0; t < n_threads; ++t) {
        EXPECT_EQ(got[t].labels, want.labels) << "thread " << t;
        EXPECT_EQ(got[t].mask, want.mask) << "thread " << t;
    }
}

}  // namespace
