// sg_grow_typed on every image type (uint8, uint16, int16, float32) and
// label type (int16, int32): against the typed transcription, through a
// table and a grid, on one thread and several; an 8-bit image given in the
// other types; more seeds than int16 labels hold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "seedgrow.h"
#include "seedgrow_setting.h"
#include "typed_growth_reference.h"

namespace {

using seedgrow_tests::grid4;

template <class T>
constexpr uint32_t type_code()
{
    if constexpr (std::is_same<T, uint8_t>::value) return SG_UINT8;
    if constexpr (std::is_same<T, uint16_t>::value) return SG_UINT16;
    if constexpr (std::is_same<T, int16_t>::value) return SG_INT16;
    return SG_FLOAT32;
}
template <class L>
constexpr uint32_t label_code()
{
    return std::is_same<L, int32_t>::value ? SG_LABELS_INT32 : SG_LABELS_INT16;
}

template <class T, class L>
struct Outcome {
    std::vector<L> labels;
    std::vector<uint8_t> mask;
    bool operator==(const Outcome &o) const { return labels == o.labels && mask == o.mask; }
    bool operator!=(const Outcome &o) const { return !(*this == o); }
};

// One call's inputs on a rows x cols image.
template <class T>
struct Scene {
    uint64_t rows, cols;
    std::vector<T> image, ref_image;
    std::vector<uint64_t> seeds;
    float contrast, dark_level;
    uint64_t pixels() const { return rows * cols; }
};

// The library through a 4-connected table or grid, with `threads`.
template <class T, class L>
Outcome<T, L> grow(const Scene<T> &s, bool reference, bool on_grid, int threads)
{
    Outcome<T, L> out{std::vector<L>(s.pixels(), 0), std::vector<uint8_t>(s.pixels(), 0)};
    const std::vector<uint64_t> table = grid4(s.rows, s.cols);
    sg_neighbourhood nb{};
    if (on_grid) {
        nb.kind = SG_NEIGHBOURS_GRID;
        nb.grid.ndim = 2;
        nb.grid.connectivity = 4;
        nb.grid.shape[0] = s.rows;
        nb.grid.shape[1] = s.cols;
    } else {
        nb.kind = SG_NEIGHBOURS_TABLE;
        nb.n_neighbors = 4;
        nb.neighbors = table.data();
    }
    const sg_test test{reference ? uint32_t{SG_TEST_REFERENCE} : uint32_t{SG_TEST_IMAGE}, s.contrast, s.dark_level,
                       reference ? s.ref_image.data() : nullptr};
    gk_options options = gk_options_default();
    options.threads = threads;
    EXPECT_EQ(sg_grow_typed(s.image.data(), type_code<T>(), &nb, &test, out.labels.data(),
                            label_code<L>(), out.mask.data(), s.seeds.data(),
                            static_cast<uint32_t>(s.seeds.size()), &options),
              GK_OK);
    return out;
}

template <class T, class L>
Outcome<T, L> transcription(const Scene<T> &s, bool reference)
{
    Outcome<T, L> out{std::vector<L>(s.pixels(), 0), std::vector<uint8_t>(s.pixels(), 0)};
    const std::vector<uint64_t> table = grid4(s.rows, s.cols);
    reference::grow_typed<T, L>(reference, s.image.data(), s.ref_image.data(), out.labels.data(),
                                out.mask.data(), s.seeds.data(), table.data(),
                                static_cast<uint32_t>(s.seeds.size()), 4, s.contrast,
                                s.dark_level);
    return out;
}

// Blobs of similar values on a noisy background in the type's own range:
// uint16 and int16 over most of their range (int16 mostly negative),
// float32 with fractions, ties of -0 and +0, and NaN pixels (seeds on some).
template <class T>
Scene<T> blob_scene(uint64_t rows, uint64_t cols, uint64_t n_seeds, uint64_t salt)
{
    std::mt19937_64 rng(salt);
    Scene<T> s{rows, cols, {}, {}, {}, 0.0f, 0.0f};
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < cols; ++c) {
            const bool blob = (r / 7 + c / 9) % 3 == 0;
            const double noise = static_cast<double>(rng() % 1000) / 1000.0;
            double v;
            if constexpr (std::is_same<T, uint8_t>::value)
                v = (blob ? 150 : 40) + std::floor(noise * 30);
            else if constexpr (std::is_same<T, uint16_t>::value)
                v = (blob ? 40000 : 9000) + std::floor(noise * 6000);
            else if constexpr (std::is_same<T, int16_t>::value)
                v = (blob ? -4000 : -30000) + std::floor(noise * 5000);
            else
                v = (blob ? 3.25 : -1.5) + noise * 0.75;
            T x = static_cast<T>(v);
            if constexpr (std::is_same<T, float>::value) {
                if (rng() % 41 == 0) x = std::numeric_limits<float>::quiet_NaN();
                if (rng() % 37 == 0) x = rng() % 2 ? -0.0f : 0.0f;
            }
            s.image.push_back(x);
            s.ref_image.push_back(static_cast<T>(v - (rng() % 5) * (v > 0 ? 0.001 * v : -0.001 * v)));
        }
    for (uint64_t k = 0; k < n_seeds; ++k) s.seeds.push_back(rng() % s.pixels());
    if constexpr (std::is_same<T, float>::value) {
        s.contrast = 0.02f;
        s.dark_level = 1.0f;
    } else if constexpr (std::is_same<T, uint8_t>::value) {
        s.contrast = 0.002f;
        s.dark_level = 100.0f;
    } else {
        s.contrast = std::is_same<T, int16_t>::value ? -0.00001f : 0.000004f;
        s.dark_level = std::is_same<T, int16_t>::value ? -10000.0f : 20000.0f;
    }
    return s;
}

// Every combination against the transcription: the two tests, a table and
// a grid, one thread and four.
template <class T, class L>
void check_against_transcription(const Scene<T> &s)
{
    for (bool reference : {false, true}) {
        const Outcome<T, L> want = transcription<T, L>(s, reference);
        for (bool on_grid : {false, true})
            for (int threads : {1, 4})
                EXPECT_TRUE((grow<T, L>(s, reference, on_grid, threads) == want))
                    << "reference " << reference << ", grid " << on_grid << ", threads "
                    << threads;
    }
}

template <class T>
class TypedGrowth : public ::testing::Test {};
using ImageTypes = ::testing::Types<uint8_t, uint16_t, int16_t, float>;
TYPED_TEST_SUITE(TypedGrowth, ImageTypes);

TYPED_TEST(TypedGrowth, EqualsTheTranscriptionOnEveryNeighbourhoodAndThreadCount)
{
    const Scene<TypeParam> s = blob_scene<TypeParam>(61, 83, 90, 7);
    check_against_transcription<TypeParam, int16_t>(s);
    check_against_transcription<TypeParam, int32_t>(s);
}

// Regions of one or two pixels, many candidates of equal value in a row
// (a flat image): the order among ties decides every result.
TYPED_TEST(TypedGrowth, TiesGoToTheHigherPixelIndexFirst)
{
    Scene<TypeParam> s = blob_scene<TypeParam>(23, 31, 40, 11);
    for (uint64_t p = 0; p < s.pixels(); ++p)
        if (p % 3 != 0) s.image[p] = s.image[p - p % 3];
    check_against_transcription<TypeParam, int16_t>(s);
}

// The values of an 8-bit image in another type: the 8-bit regions, bit for
// bit (the sums are exact, the key order is the value order).
template <class T>
void check_8bit_values_in(const Scene<uint8_t> &s8)
{
    Scene<T> s{s8.rows, s8.cols, {}, {}, s8.seeds, s8.contrast, s8.dark_level};
    for (uint8_t v : s8.image) s.image.push_back(static_cast<T>(v));
    for (uint8_t v : s8.ref_image) s.ref_image.push_back(static_cast<T>(v));
    for (bool reference : {false, true})
        for (bool on_grid : {false, true}) {
            const Outcome<uint8_t, int16_t> want = grow<uint8_t, int16_t>(s8, reference, on_grid, 1);
            const Outcome<T, int16_t> got = grow<T, int16_t>(s, reference, on_grid, 1);
            EXPECT_EQ(got.labels, want.labels) << "reference " << reference << ", grid " << on_grid;
            EXPECT_EQ(got.mask, want.mask) << "reference " << reference << ", grid " << on_grid;
        }
}

TEST(TypedGrowth, AnEightBitImageInAnyTypeGivesTheEightBitRegions)
{
    const Scene<uint8_t> s8 = blob_scene<uint8_t>(64, 70, 120, 3);
    check_8bit_values_in<uint16_t>(s8);
    check_8bit_values_in<int16_t>(s8);
    check_8bit_values_in<float>(s8);
}

// 40,000 seeds: int16 labels grow the first 32767; int32 labels grow the
// same there, and the later regions as the same call grows them on their
// own, given the arrays the first 32767 left.
TEST(TypedGrowth, Int32LabelsGrowPastTheInt16Cap)
{
    // Small regions (thresholds near the mean), so that the later seeds
    // find free pixels.
    Scene<uint16_t> s = blob_scene<uint16_t>(600, 601, 40000, 5);
    s.contrast = 0.000001f;
    const Outcome<uint16_t, int16_t> narrow = grow<uint16_t, int16_t>(s, false, true, 1);
    const Outcome<uint16_t, int32_t> wide = grow<uint16_t, int32_t>(s, false, true, 1);
    EXPECT_TRUE((grow<uint16_t, int32_t>(s, false, true, 4) == wide));
    EXPECT_TRUE((grow<uint16_t, int32_t>(s, false, false, 3) == wide));

    // Every pixel the first 32767 regions decided is the same; the others
    // are left to the later regions.
    bool later_regions_grew = false;
    for (uint64_t p = 0; p < s.pixels(); ++p) {
        if (narrow.labels[p] != 0 || narrow.mask[p] != 0) {
            ASSERT_EQ(wide.labels[p], narrow.labels[p]) << p;
            ASSERT_EQ(wide.mask[p], narrow.mask[p]) << p;
        } else {
            ASSERT_TRUE(wide.labels[p] == 0 || wide.labels[p] > 32767) << p;
            later_regions_grew |= wide.labels[p] > 32767;
        }
    }
    EXPECT_TRUE(later_regions_grew);

    // The later seeds alone, on the int16 result widened.
    const std::vector<uint64_t> later(s.seeds.begin() + 32767, s.seeds.end());
    std::vector<int32_t> labels(narrow.labels.begin(), narrow.labels.end());
    std::vector<uint8_t> mask = narrow.mask;
    const std::vector<int32_t> first = labels;
    sg_neighbourhood nb{};
    nb.kind = SG_NEIGHBOURS_GRID;
    nb.grid.ndim = 2;
    nb.grid.connectivity = 4;
    nb.grid.shape[0] = s.rows;
    nb.grid.shape[1] = s.cols;
    const sg_test test{SG_TEST_IMAGE, s.contrast, s.dark_level, nullptr};
    ASSERT_EQ(sg_grow_typed(s.image.data(), SG_UINT16, &nb, &test, labels.data(), SG_LABELS_INT32,
                            mask.data(), later.data(), static_cast<uint32_t>(later.size()),
                            nullptr),
              GK_OK);
    EXPECT_EQ(mask, wide.mask);
    for (uint64_t p = 0; p < s.pixels(); ++p) {
        const int32_t expected = labels[p] != first[p] ? labels[p] + 32767 : labels[p];
        ASSERT_EQ(wide.labels[p], expected) << p;
    }
}

// Thousands of regions of a few pixels each: the threads stop growing
// regions ahead once those average only a few pixels, and the committing
// thread grows the rest in place; the result is still the serial one.
TEST(TypedGrowth, ManyTinyRegionsOnThreadsGiveTheSerialResult)
{
    Scene<uint16_t> s{320, 320, {}, {}, {}, 0x1.0p-17f, 0.0f};
    for (uint64_t r = 0; r < s.rows; ++r)
        for (uint64_t c = 0; c < s.cols; ++c) {
            const bool core = r % 4 != 0 && c % 4 != 0;  // 3 x 3, a dark line between
            s.image.push_back(static_cast<uint16_t>((core ? 28000 : 3000) + (r * 131 + c * 71) % 997));
        }
    s.ref_image = s.image;
    for (uint64_t r = 1; r < s.rows; r += 4)
        for (uint64_t c = 1; c < s.cols; c += 4) s.seeds.push_back(r * s.cols + c);
    ASSERT_EQ(s.seeds.size(), 6400u);
    const Outcome<uint16_t, int32_t> serial = grow<uint16_t, int32_t>(s, false, true, 1);
    for (int threads : {2, 3, 8})
        EXPECT_TRUE((grow<uint16_t, int32_t>(s, false, true, threads) == serial)) << threads;
    EXPECT_TRUE((grow<uint16_t, int32_t>(s, false, false, 4) == serial));
}

// NaN pixels of a float32 image are never examined nor queued: a seed on
// one leaves nothing; a NaN inside a region stays as the caller left it.
TEST(TypedGrowth, NaNPixelsAreNeverExaminedNorQueued)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Scene<float> s{1, 5, {10.0f, nan, 10.0f, 10.0f, nan}, {}, {4, 0}, 0.0f, 0.0f};
    s.ref_image = s.image;
    for (bool on_grid : {false, true}) {
        const Outcome<float, int16_t> got = grow<float, int16_t>(s, false, on_grid, 1);
        EXPECT_EQ(got.labels, (std::vector<int16_t>{2, 0, 0, 0, 0})) << on_grid;
        EXPECT_EQ(got.mask, (std::vector<uint8_t>(5, 0))) << on_grid;
    }
    s.seeds = {2};
    const Outcome<float, int32_t> got = grow<float, int32_t>(s, false, true, 1);
    EXPECT_EQ(got.labels, (std::vector<int32_t>{0, 0, 1, 1, 0}));
}

// int16: dark_level halves the coefficient wherever dark_level > mean,
// negative means included: the results with and without halving differ,
// and each is the transcription's.
TEST(TypedGrowth, Int16DarkLevelHalvesTheCoefficientBelowIt)
{
    Scene<int16_t> s = blob_scene<int16_t>(40, 40, 30, 13);
    s.contrast = 0.000002f;  // thresholds within the background's values
    s.dark_level = -25000.0f;
    const Outcome<int16_t, int16_t> halved = grow<int16_t, int16_t>(s, false, true, 1);
    EXPECT_EQ(halved, (transcription<int16_t, int16_t>(s, false)));
    s.dark_level = -40000.0f;  // below every mean: never halved
    const Outcome<int16_t, int16_t> full = grow<int16_t, int16_t>(s, false, true, 1);
    EXPECT_EQ(full, (transcription<int16_t, int16_t>(s, false)));
    EXPECT_NE(halved, full);
}

// Unknown type codes are refused with nothing written.
TEST(TypedGrowth, UnknownTypesAreArgumentErrors)
{
    const std::vector<uint16_t> image(4, 7);
    std::vector<int32_t> labels(4, 0);
    std::vector<uint8_t> mask(4, 0);
    const uint64_t seeds[] = {0};
    sg_neighbourhood nb{};
    nb.kind = SG_NEIGHBOURS_TABLE;
    const sg_test test{SG_TEST_IMAGE, 0.0f, 0.0f, nullptr};
    for (uint32_t image_type : {0u, 5u})
        EXPECT_EQ(sg_grow_typed(image.data(), image_type, &nb, &test, labels.data(),
                                SG_LABELS_INT32, mask.data(), seeds, 1, nullptr),
                  GK_ERR_ARGUMENT);
    for (uint32_t label_type : {0u, 3u})
        EXPECT_EQ(sg_grow_typed(image.data(), SG_UINT16, &nb, &test, labels.data(), label_type,
                                mask.data(), seeds, 1, nullptr),
                  GK_ERR_ARGUMENT);
    EXPECT_EQ(labels, std::vector<int32_t>(4, 0));
    EXPECT_EQ(sg_grow_typed(image.data(), SG_UINT16, &nb, &test, labels.data(), SG_LABELS_INT32,
                            mask.data(), seeds, 1, nullptr),
              GK_OK);
    EXPECT_EQ(labels, (std::vector<int32_t>{1, 0, 0, 0}));
}

}  // namespace
