// Worked examples of region growing: small images whose every threshold is
// known, run through every entry point that can take them (the plain
// exports, the status entry points on 1, 2 and 7 threads and every vector
// path, the grid entry points for examples on a row of pixels) and
// compared exactly.
#include "reference.h"
#include "seedgrow.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float c10 = 0.0009765625f;  // 2^-10
constexpr float c9 = 0.001953125f;    // 2^-9

using Pixels = std::vector<uint8_t>;
using Labels = std::vector<int16_t>;
using Indices = std::vector<uint64_t>;

// The three-pixel setting most examples start from: image (100, 82, 81),
// one seed at pixel 0, rows (1, 2), (0, 0), (0, 0).
const Pixels basic_image = {100, 82, 81};
const Indices basic_rows = {1, 2, 0, 0, 0, 0};

// A row of five pixels, each listing (left, right); the end pixels list
// themselves for the missing neighbour.
const Indices row5 = {0, 1, 0, 2, 1, 3, 2, 4, 3, 4};

enum class Export { mask, er };

struct Case {
    std::string name;
    Export which;
    Pixels image;
    Pixels ref_image;  // extract_mask_er only
    Indices neighbors;
    uint8_t n_neighbors;
    Indices seeds;
    Labels labels_in;
    Pixels mask_in;
    float contrast;
    float dark_level;  // extract_mask only
    Labels labels_out;
    Pixels mask_out;
};

std::ostream &operator<<(std::ostream &os, const Case &c) { return os << c.name; }

using MaskFn = std::function<std::remove_pointer_t<decltype(&extract_mask)>>;
using ErFn = std::function<std::remove_pointer_t<decltype(&extract_mask_er)>>;

// Runs the library's exports, or the given pair (the transcription).
void run(const Case &c, Labels &labels, Pixels &mask, const MaskFn &mask_fn = extract_mask,
         const ErFn &er_fn = extract_mask_er)
{
    const uint64_t *rows = c.neighbors.empty() ? nullptr : c.neighbors.data();
    const auto n_seeds = static_cast<uint32_t>(c.seeds.size());
    if (c.which == Export::mask)
        mask_fn(c.image.data(), labels.data(), mask.data(), c.seeds.data(), rows, n_seeds,
                c.n_neighbors, c.contrast, c.dark_level);
    else
        er_fn(c.image.data(), c.ref_image.data(), labels.data(), mask.data(), c.seeds.data(),
              rows, n_seeds, c.n_neighbors, c.contrast);
}

Case basic(std::string name)
{
    return Case{std::move(name), Export::mask, basic_image, {}, basic_rows, 2, {0},
                {0, 0, 0}, {0, 0, 0}, c10, 0.0f, {1, 0, 1}, {0, 1, 0}};
}

std::vector<Case> examples()
{
    std::vector<Case> cases;
    auto add = [&](Case c) { cases.push_back(std::move(c)); };
    Case c;

    // Pixel 1 (82) is tested against 82.9130859375 and rejected; pixel 2
    // (81) then meets a mean of 263 / 3 and a threshold of 80.161346.
    add(basic("basic"));

    c = basic("row of pixel 0 given as (2, 1)");
    c.neighbors = {2, 1, 0, 0, 0, 0};
    add(c);

    // Every mean is below 200, so 2^-9 is halved to 2^-10.
    c = basic("contrast 2^-9 halved by dark_level 200");
    c.contrast = c9;
    c.dark_level = 200.0f;
    add(c);

    // Thresholds 80.46875, 74.826171875, 72.656036: all accepted.
    c = basic("contrast 2^-9, dark_level 0");
    c.contrast = c9;
    c.labels_out = {1, 1, 1};
    c.mask_out = {0, 0, 0};
    add(c);

    // Pixel 1 is tested at mean 91 exactly: 91 > 91 is false, so the
    // coefficient stays 2^-9 and 82 passes 74.826171875. Pixel 2's mean
    // 87.666664 lies below 91, so it is tested with 2^-10.
    c = basic("mean equal to dark_level keeps the coefficient");
    c.contrast = c9;
    c.dark_level = 91.0f;
    c.labels_out = {1, 1, 1};
    c.mask_out = {0, 0, 0};
    add(c);

    // One ulp higher and the mean 91 is darker: halved, 82.9130859375, rejected.
    c = basic("dark_level one ulp above the mean halves it");
    c.contrast = c9;
    c.dark_level = std::nextafter(91.0f, 100.0f);
    add(c);

    c = basic("NaN dark_level never halves");
    c.contrast = c9;
    c.dark_level = nan_f;
    c.labels_out = {1, 1, 1};
    c.mask_out = {0, 0, 0};
    add(c);

    c = basic("NaN contrast accepts everything");
    c.contrast = nan_f;
    c.labels_out = {1, 1, 1};
    c.mask_out = {0, 0, 0};
    add(c);

    // Pixel 2 comes before pixel 1: rejected at 82.9130859375; pixel 1 then
    // sees mean 88 and threshold 80.4375.
    c = basic("tie on intensity: higher pixel first");
    c.image = {100, 82, 82};
    c.labels_out = {1, 1, 0};
    c.mask_out = {0, 0, 1};
    add(c);

    // Queued twice, pixel 1 would be examined again at mean 88 and accepted.
    c = basic("self and repeated neighbour entries queue nothing extra");
    c.neighbors = {0, 1, 1, 2, 1, 1, 0, 0, 2, 0, 2, 0};
    c.n_neighbors = 4;
    add(c);

    // Pixel 1 never enters the statistics: pixel 2 meets mean 90.5 and
    // threshold 82.501709, and is rejected.
    c = basic("caller mask excludes a pixel");
    c.mask_in = {0, 5, 0};
    c.labels_out = {1, 0, 0};
    c.mask_out = {0, 5, 1};
    add(c);

    c = basic("caller positive label excludes a pixel");
    c.labels_in = {0, 7, 0};
    c.labels_out = {1, 7, 0};
    c.mask_out = {0, 0, 1};
    add(c);

    c = basic("caller negative label is never queued");
    c.labels_in = {0, -3, 0};
    c.labels_out = {1, -3, 0};
    c.mask_out = {0, 0, 1};
    add(c);

    c = basic("caller -1 is never queued and stays");
    c.labels_in = {0, -1, 0};
    c.labels_out = {1, -1, 0};
    c.mask_out = {0, 0, 1};
    add(c);

    // A seed on a negatively labelled pixel is examined as usual.
    c = basic("seed on a caller negative label");
    c.seeds = {1};
    c.labels_in = {0, -32768, 0};
    c.neighbors = {1, 2, 0, 0, 0, 0};
    c.labels_out = {1, 1, 1};
    c.mask_out = {0, 0, 0};
    add(c);

    c = basic("seed on a masked pixel gives an empty region");
    c.mask_in = {9, 0, 0};
    c.labels_out = {0, 0, 0};
    c.mask_out = {9, 0, 0};
    add(c);

    c = basic("seed on a labelled pixel gives an empty region");
    c.labels_in = {4, 0, 0};
    c.labels_out = {4, 0, 0};
    c.mask_out = {0, 0, 0};
    add(c);

    c = basic("seed on a pixel rejected by an earlier region");
    c.seeds = {0, 1};
    add(c);

    c = basic("the same seed twice: the later region is empty");
    c.seeds = {0, 0};
    add(c);

    // 100 * (1 + 100 / 1024) exceeds the seed's own value.
    c = basic("negative contrast rejects the seed");
    c.contrast = -c10;
    c.labels_out = {0, 0, 0};
    c.mask_out = {1, 0, 0};
    add(c);

    c = basic("n_neighbors 0 with null neighbors");
    c.neighbors = {};
    c.n_neighbors = 0;
    c.seeds = {0, 2};
    c.labels_out = {1, 0, 2};
    c.mask_out = {0, 0, 0};
    add(c);

    // Region 2 starts afresh at pixel 4: mean 50, threshold 47.55859375.
    // Carrying region 1's statistics it would reject pixel 4.
    add(Case{"regions restart their statistics", Export::mask, {100, 100, 0, 50, 50}, {},
             row5, 2, {0, 4}, {0, 0, 0, 0, 0}, {0, 0, 1, 0, 0}, c10, 0.0f,
             {1, 1, 0, 2, 2}, {0, 0, 1, 0, 0}});

    // With contrast 1 every threshold is at most 0; region 1 takes the row.
    add(Case{"seed inside an earlier region", Export::mask, {10, 20, 30, 20, 10}, {}, row5,
             2, {0, 2}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 1.0f, 0.0f,
             {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}});

    add(Case{"the first region in seed order takes a contested row", Export::mask,
             {50, 50, 50, 50, 50}, {}, row5, 2, {3, 1}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
             c10, 0.0f, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}});

    // Two pixels, seed 24 and neighbour 8: the neighbour is tested at mean
    // 16, where 2^-5 gives t = 0.5 and a threshold of exactly 8.
    auto pair = [&](std::string name, float contrast, float dark_level, Labels labels_out,
                    Pixels mask_out) {
        return Case{std::move(name), Export::mask, {24, 8}, {}, {1, 0}, 1, {0}, {0, 0},
                    {0, 0}, contrast, dark_level, std::move(labels_out), std::move(mask_out)};
    };
    add(pair("value equal to the threshold is accepted", 0.03125f, 0.0f, {1, 1}, {0, 0}));
    // 2^-5 - 2^-28: t = 0.5 - 2^-24, u = 0.5 + 2^-24, threshold 8 + 2^-20.
    add(pair("threshold one step above the value rejects", 0x1.fffffcp-6f, 0.0f, {1, 0}, {0, 1}));
    // 2^-5 - 2^-29: 1 - t = 0.5 + 2^-25 rounds to 0.5 in single precision,
    // so the threshold is 8 (in double it would be 8.00000048 and reject).
    add(pair("u rounds to one half in single precision", 0x1.fffffep-6f, 0.0f, {1, 1}, {0, 0}));
    // 2^-4 - 2^-27 halved is the rejecting coefficient above; unhalved the
    // threshold is near 0.
    add(pair("halved coefficient rejects", 0x1.fffffcp-5f, 17.0f, {1, 0}, {0, 1}));
    add(pair("mean 16 equal to dark_level 16 keeps the coefficient", 0x1.fffffcp-5f, 16.0f,
             {1, 1}, {0, 0}));

    // Thresholds that both exports compute the same way (dark_level 0, and
    // ref_image equal to image): each case runs through both.
    auto both = [&](std::string name, Pixels image, float contrast, Labels labels_out,
                    Pixels mask_out) {
        const Case m{name + " (extract_mask)", Export::mask, image, {}, {1, 0}, 1, {0},
                     {0, 0}, {0, 0}, contrast, 0.0f, labels_out, mask_out};
        Case e = m;
        e.name = name + " (extract_mask_er)";
        e.which = Export::er;
        e.ref_image = image;
        add(m);
        add(e);
    };
    // Pixel 1 (2) meets mean 2.5: t = c * 2.5 = 0x1.999994p-3, u = 1 - t =
    // 0x1.99999cp-1 and mean * u = 0x1.000002p+1, just above 2: rejected.
    // Formed in double and rounded once the threshold is exactly 2.
    both("threshold of three single-precision operations", {3, 2}, 0x1.47ae1p-4f, {1, 0},
         {0, 1});
    // Pixel 1 (12) meets mean 16, with t = 16c, u = 1 - t and 16u exact.
    // 2^-6: t = 0.25, threshold 12 exactly: accepted.
    both("threshold exactly on the value", {20, 12}, 0x1p-6f, {1, 1}, {0, 0});
    // 2^-6 - 2^-28: u = 0.75 + 2^-24, threshold 12 + 2^-20, one ulp above.
    both("threshold one ulp above the value", {20, 12}, 0x1.fffff8p-7f, {1, 0}, {0, 1});
    // 2^-6 + 2^-28: u = 0.75 - 2^-24, threshold 12 - 2^-20, one ulp below.
    both("threshold one ulp below the value", {20, 12}, 0x1.000004p-6f, {1, 1}, {0, 0});

    // extract_mask_er: image orders and averages, ref_image is tested.
    auto er = [&](std::string name, Pixels ref, Labels labels_out, Pixels mask_out) {
        Case e = basic(std::move(name));
        e.which = Export::er;
        e.ref_image = std::move(ref);
        e.labels_out = std::move(labels_out);
        e.mask_out = std::move(mask_out);
        return e;
    };
    // 90 passes 82.9130859375, 70 fails 80.161346.
    add(er("ref_image accepts pixel 1, rejects pixel 2", {100, 90, 70}, {1, 1, 0}, {0, 0, 1}));
    // 90 is below the seed's own threshold 90.234375.
    add(er("ref_image rejects the seed", {90, 90, 70}, {0, 0, 0}, {1, 0, 0}));
    add(er("ref_image equal to image", basic_image, {1, 0, 1}, {0, 1, 0}));

    c = er("ref_image zero, NaN contrast accepts", {0, 0, 0}, {1, 1, 1}, {0, 0, 0});
    c.contrast = nan_f;
    add(c);

    // There is no dark_level here: 2^-9 is never halved.
    c = er("contrast 2^-9 is never halved", basic_image, {1, 1, 1}, {0, 0, 0});
    c.contrast = c9;
    add(c);

    // Seed 16 meets threshold 8 with 2^-5; its neighbour is tested at mean 16.
    auto er_pair = [&](std::string name, Pixels ref, Labels labels_out, Pixels mask_out) {
        return Case{std::move(name), Export::er, {16, 16}, std::move(ref), {1, 0}, 1, {0},
                    {0, 0}, {0, 0}, 0.03125f, 0.0f, std::move(labels_out),
                    std::move(mask_out)};
    };
    add(er_pair("ref value equal to the seed's threshold is accepted", {8, 8}, {1, 1}, {0, 0}));
    add(er_pair("ref value below the neighbour's threshold rejects", {8, 7}, {1, 0}, {0, 1}));
    add(er_pair("ref value below the seed's threshold rejects the seed", {7, 8}, {0, 0}, {1, 0}));

    c = er("ref_image, caller mask excludes a pixel", basic_image, {1, 0, 0}, {0, 3, 1});
    c.mask_in = {0, 3, 0};
    add(c);

    c = er("ref_image, n_neighbors 0 with null neighbors", {100, 0, 81}, {1, 0, 2}, {0, 0, 0});
    c.neighbors = {};
    c.n_neighbors = 0;
    c.seeds = {0, 2};
    add(c);

    return cases;
}

// Whether an example's table is that of a row of pixels (a 1-D grid): each
// row lists exactly the pixel's left and right neighbours that exist, and
// perhaps the pixel itself.
bool is_row_grid(const Case &c)
{
    const uint64_t n = c.image.size();
    if (c.n_neighbors == 0) return false;
    for (uint64_t p = 0; p < n; ++p) {
        std::set<uint64_t> listed(c.neighbors.begin() + p * c.n_neighbors,
                                  c.neighbors.begin() + (p + 1) * c.n_neighbors);
        listed.erase(p);
        std::set<uint64_t> grid;
        if (p > 0) grid.insert(p - 1);
        if (p + 1 < n) grid.insert(p + 1);
        if (listed != grid) return false;
    }
    return true;
}

// The entry points that run the library's region growing, each running an
// example as its own arguments allow: a new thread count or vector path is
// one more row. `run` is false when the entry point cannot take the
// example (the grid entry points take only those on a row of pixels).
struct Entry {
    std::string name;
    std::function<bool(const Case &, Labels &, Pixels &)> run;
};

// The status entry points with a neighbour table and these options, each
// call expected to succeed.
Entry table_entry(gk_options options)
{
    const MaskFn mask_fn = [options](const uint8_t *image, int16_t *labels, uint8_t *mask,
                                     const uint64_t *seeds, const uint64_t *neighbors,
                                     uint32_t n_seeds, uint8_t n_neighbors, float contrast,
                                     float dark_level) {
        EXPECT_EQ(sg_extract_mask(image, labels, mask, seeds, neighbors, n_seeds, n_neighbors,
                                  contrast, dark_level, &options),
                  GK_OK);
    };
    const ErFn er_fn = [options](const uint8_t *image, const uint8_t *ref_image, int16_t *labels,
                                 uint8_t *mask, const uint64_t *seeds, const uint64_t *neighbors,
                                 uint32_t n_seeds, uint8_t n_neighbors, float contrast) {
        EXPECT_EQ(sg_extract_mask_er(image, ref_image, labels, mask, seeds, neighbors, n_seeds,
                                     n_neighbors, contrast, &options),
                  GK_OK);
    };
    return Entry{"sg_extract_mask and sg_extract_mask_er, threads " +
                     std::to_string(options.threads) + ", vector path " +
                     std::to_string(options.vector_path),
                 [mask_fn, er_fn](const Case &c, Labels &labels, Pixels &mask) {
                     run(c, labels, mask, mask_fn, er_fn);
                     return true;
                 }};
}

// The grid entry points on the example's row of pixels (a 1-D grid, 2
// neighbours), with these options.
Entry grid_entry(gk_options options)
{
    return Entry{"sg_extract_mask_grid and sg_extract_mask_er_grid, threads " +
                     std::to_string(options.threads) + ", vector path " +
                     std::to_string(options.vector_path),
                 [options](const Case &c, Labels &labels, Pixels &mask) {
                     if (!is_row_grid(c)) return false;
                     sg_grid grid{};
                     grid.ndim = 1;
                     grid.connectivity = 2;
                     grid.shape[0] = c.image.size();
                     const auto n_seeds = static_cast<uint32_t>(c.seeds.size());
                     const gk_status st =
                         c.which == Export::mask
                             ? sg_extract_mask_grid(c.image.data(), labels.data(), mask.data(),
                                                    c.seeds.data(), n_seeds, &grid, c.contrast,
                                                    c.dark_level, &options)
                             : sg_extract_mask_er_grid(c.image.data(), c.ref_image.data(),
                                                       labels.data(), mask.data(), c.seeds.data(),
                                                       n_seeds, &grid, c.contrast, &options);
                     EXPECT_EQ(st, GK_OK);
                     return true;
                 }};
}

// The vector paths a call with no seeds accepts on this processor and
// build.
std::vector<int32_t> offered_paths()
{
    std::vector<int32_t> out;
    for (int32_t path : {GK_PATH_AUTO, GK_PATH_SCALAR, GK_PATH_SSE2, GK_PATH_AVX2, GK_PATH_AVX512}) {
        const gk_options options{sizeof(gk_options), 1, path};
        if (sg_extract_mask(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0.0f, 0.0f,
                            &options) == GK_OK)
            out.push_back(path);
    }
    return out;
}

std::vector<Entry> entries()
{
    std::vector<Entry> out{{"extract_mask and extract_mask_er",
                            [](const Case &c, Labels &labels, Pixels &mask) {
                                run(c, labels, mask);
                                return true;
                            }}};
    for (int32_t threads : {1, 2, 7})
        for (int32_t path : offered_paths()) {
            out.push_back(table_entry(gk_options{sizeof(gk_options), threads, path}));
            out.push_back(grid_entry(gk_options{sizeof(gk_options), threads, path}));
        }
    return out;
}

class SeedgrowExamples : public ::testing::TestWithParam<Case> {};

TEST_P(SeedgrowExamples, GiveTheExactLabelsAndMask)
{
    const Case &c = GetParam();
    for (const Entry &e : entries()) {
        SCOPED_TRACE(e.name);
        Labels labels = c.labels_in;
        Pixels mask = c.mask_in;
        if (!e.run(c, labels, mask)) continue;
        EXPECT_EQ(labels, c.labels_out);
        EXPECT_EQ(mask, c.mask_out);
    }
}

// The transcription that the randomised tests compare with agrees too.
TEST_P(SeedgrowExamples, TranscriptionGivesTheSame)
{
    const Case &c = GetParam();
    Labels labels = c.labels_in;
    Pixels mask = c.mask_in;
    run(c, labels, mask, reference::extract_mask, reference::extract_mask_er);
    EXPECT_EQ(labels, c.labels_out);
    EXPECT_EQ(mask, c.mask_out);
}

std::vector<Case> row_examples()
{
    std::vector<Case> rows;
    for (const Case &c : examples())
        if (is_row_grid(c)) rows.push_back(c);
    return rows;
}

TEST(RegionGrowing, ExamplesOnARowOfPixelsAreEnoughToRerunOnAGrid)
{
    EXPECT_GE(row_examples().size(), 10u);
}

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    std::string s = std::to_string(info.index) + "_";
    for (char ch : info.param.name) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(RegionGrowing, SeedgrowExamples, ::testing::ValuesIn(examples()), case_name);

// With ref_image equal to image, extract_mask_er is extract_mask with
// dark_level 0, for every example setting.
TEST(RegionGrowing, ReferenceVariantOnItsOwnImageIsExtractMaskWithDarkLevelZero)
{
    for (const Case &example : examples()) {
        if (example.which != Export::mask) continue;
        SCOPED_TRACE(example.name);
        for (float contrast : {example.contrast, c9, -c10, 1.0f, 0.0f}) {
            Case m = example, e = example;
            m.contrast = e.contrast = contrast;
            m.dark_level = 0.0f;
            e.which = Export::er;
            e.ref_image = e.image;
            Labels lm = m.labels_in, le = e.labels_in;
            Pixels mm = m.mask_in, me = e.mask_in;
            run(m, lm, mm);
            run(e, le, me);
            EXPECT_EQ(lm, le) << "contrast " << contrast;
            EXPECT_EQ(mm, me) << "contrast " << contrast;
        }
    }
}

// No seeds: nothing at all is read or written, so null is fine everywhere.
TEST(RegionGrowing, NoSeedsReadsNothing)
{
    extract_mask(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 8, c10, 0.0f);
    extract_mask_er(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 8, c10);

    Labels labels = {-1, 5, 0};
    Pixels mask = {0, 0, 2};
    const Indices seeds = {0, 1, 2};
    extract_mask(basic_image.data(), labels.data(), mask.data(), seeds.data(),
                 basic_rows.data(), 0, 2, c10, 0.0f);
    extract_mask_er(basic_image.data(), basic_image.data(), labels.data(), mask.data(),
                    seeds.data(), basic_rows.data(), 0, 2, c10);
    EXPECT_EQ(labels, (Labels{-1, 5, 0}));
    EXPECT_EQ(mask, (Pixels{0, 0, 2}));
}

// Calls keep no state: the same call on fresh arrays gives the same result,
// and a second call over the first one's output adds to it.
TEST(RegionGrowing, CallsAccumulateOnlyThroughTheirArrays)
{
    Case c = basic("basic");
    Labels labels = c.labels_in;
    Pixels mask = c.mask_in;
    run(c, labels, mask);
    run(c, labels, mask);  // seed 0 is now labelled: nothing changes
    EXPECT_EQ(labels, c.labels_out);
    EXPECT_EQ(mask, c.mask_out);

    // Once its mask is cleared, pixel 1 can seed a region of its own; its
    // neighbour 0 is labelled and so not queued.
    mask[1] = 0;
    c.seeds = {1};
    run(c, labels, mask);
    EXPECT_EQ(labels, (Labels{1, 1, 1}));
    EXPECT_EQ(mask, (Pixels{0, 0, 0}));
}

}  // namespace
