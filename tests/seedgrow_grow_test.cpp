// sg_grow, the one grow entry point, against the plain exports and the
// four status functions it stands for: every neighbourhood and test, on
// one thread and on several, the same bits and status; what it refuses
// before writing anything.
#include "seedgrow.h"
#include "seedgrow_setting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using seedgrow_tests::Result;
using seedgrow_tests::Setting;

// One extent serves both the blob images and the grid, 48 x 48 = 2304 pixels. The two must agree,
// or the grid's pixel numbers would not match the setting's arrays.
constexpr uint64_t side = 48;

sg_grid square_grid()
{
    sg_grid g{};
    g.ndim = 2;
    g.connectivity = 4;  // the neighbours grid4's table lists
    g.shape[0] = g.shape[1] = side;
    return g;
}

// The fields that the chosen kind does not use stay zero. The result borrows the setting's
// neighbour table, so s must outlive it.
sg_neighbourhood neighbourhood_of(const Setting &s, uint32_t kind)
{
    sg_neighbourhood nb{};
    nb.kind = kind;
    if (kind == SG_NEIGHBOURS_TABLE) {
        nb.neighbors = s.neighbors.data();
        nb.n_neighbors = 4;
    } else {
        nb.grid = square_grid();
    }
    return nb;
}

// The reference pointer stays null for the image test, which shows that this test runs without
// one. Otherwise it is borrowed from s, which must outlive the result.
sg_test test_of(const Setting &s, uint32_t kind)
{
    return sg_test{kind, s.contrast, s.dark_level, kind == SG_TEST_REFERENCE ? s.ref_image.data() : nullptr};
}

// The plain export with the table (the grid's own, on the grid).
Result plain(const Setting &s, bool reference)
{
    // The outputs start as copies of the setting's presets, so one const setting can be the
    // starting point of several runs.
    Result r{s.labels, s.mask};
    const auto n = static_cast<uint32_t>(s.seeds.size());
    if (reference)
        extract_mask_er(s.image.data(), s.ref_image.data(), r.labels.data(), r.mask.data(),
                        s.seeds.data(), s.neighbors.data(), n, 4, s.contrast);
    else
        extract_mask(s.image.data(), r.labels.data(), r.mask.data(), s.seeds.data(),
                     s.neighbors.data(), n, 4, s.contrast, s.dark_level);
    return r;
}

// The status function that stands for this neighbourhood and test.
gk_status wrapper(const Setting &s, uint32_t nb_kind, uint32_t test_kind, Result &r,
                  const gk_options *o)
{
    const auto n = static_cast<uint32_t>(s.seeds.size());
    const sg_grid grid = square_grid();
    const bool reference = test_kind == SG_TEST_REFERENCE;
    if (nb_kind == SG_NEIGHBOURS_GRID)
        return reference ? sg_extract_mask_er_grid(s.image.data(), s.ref_image.data(),
                                                   r.labels.data(), r.mask.data(), s.seeds.data(),
                                                   n, &grid, s.contrast, o)
                         : sg_extract_mask_grid(s.image.data(), r.labels.data(), r.mask.data(),
                                                s.seeds.data(), n, &grid, s.contrast,
                                                s.dark_level, o);
    return reference ? sg_extract_mask_er(s.image.data(), s.ref_image.data(), r.labels.data(),
                                          r.mask.data(), s.seeds.data(), s.neighbors.data(), n, 4,
                                          s.contrast, o)
                     : sg_extract_mask(s.image.data(), r.labels.data(), r.mask.data(),
                                       s.seeds.data(), s.neighbors.data(), n, 4, s.contrast,
                                       s.dark_level, o);
}

// On entry r must hold the setting's labels and mask, since the call takes the presets from it and
// writes the regions into it.
gk_status grow(const Setting &s, const sg_neighbourhood &nb, const sg_test &t, Result &r,
               const gk_options *o)
{
    return sg_grow(s.image.data(), &nb, &t, r.labels.data(), r.mask.data(), s.seeds.data(),
                   static_cast<uint32_t>(s.seeds.size()), o);
}

// Blobs with presets, and the same with a dark level that halves the
// coefficient in the dim regions and a contrast that rejects more.
std::vector<Setting> settings()
{
    // Both settings draw from one generator, so the second depends on how many numbers the first
    // used; swapping them changes both images.
    std::mt19937_64 rng(31);
    std::vector<Setting> all{seedgrow_tests::blob_setting(side, 8, rng)};
    Setting dim = seedgrow_tests::blob_setting(side, 6, rng);
    dim.contrast = 0.004f;
    dim.dark_level = 200.0f;
    all.push_back(dim);
    return all;
}

TEST(SeedgrowGrow, EveryNeighbourhoodAndTestGivesThePlainExportsBits)
{
    for (const Setting &s : settings())
        for (uint32_t nb_kind : {SG_NEIGHBOURS_TABLE, SG_NEIGHBOURS_GRID})
            for (uint32_t test_kind : {SG_TEST_IMAGE, SG_TEST_REFERENCE})
                for (int32_t threads : {1, 3}) {
                    SCOPED_TRACE(::testing::Message() << "neighbourhood " << nb_kind << ", test "
                                                      << test_kind << ", threads " << threads);
                    gk_options o = gk_options_default();
                    o.threads = threads;
                    // The expected bits come from the table export even when the grid kind is
                    // under test, because the setting's table and the 4-connected grid describe
                    // the same neighbours. That export takes no options, so runs with one and
                    // three threads are held to the same result.
                    const Result want = plain(s, test_kind == SG_TEST_REFERENCE);
                    Result got{s.labels, s.mask}, via_wrapper{s.labels, s.mask};
                    ASSERT_EQ(grow(s, neighbourhood_of(s, nb_kind), test_of(s, test_kind), got, &o),
                              GK_OK);
                    ASSERT_EQ(wrapper(s, nb_kind, test_kind, via_wrapper, &o), GK_OK);
                    EXPECT_TRUE(got == want);
                    EXPECT_TRUE(via_wrapper == want);
                }
}

// The reference test ignores dark_level, the image test ref_image; a
// table's grid and a grid's table fields are ignored too.
TEST(SeedgrowGrow, FieldsAKindDoesNotUseAreIgnored)
{
    const Setting s = settings()[1];
    for (uint32_t nb_kind : {SG_NEIGHBOURS_TABLE, SG_NEIGHBOURS_GRID})
        for (uint32_t test_kind : {SG_TEST_IMAGE, SG_TEST_REFERENCE}) {
            SCOPED_TRACE(::testing::Message() << "neighbourhood " << nb_kind << ", test " << test_kind);
            // The unused fields get values that would be refused if they were looked at: 99 axes
            // is beyond the limit, and 7 table entries come with a null table.
            sg_neighbourhood nb = neighbourhood_of(s, nb_kind);
            if (nb_kind == SG_NEIGHBOURS_TABLE) nb.grid.ndim = 99;
            else nb.n_neighbors = 7;  // (with neighbors NULL)
            sg_test t = test_of(s, test_kind);
            // The setting's own dark level is 200, so 255 would be a real change if it were used.
            // The image test in turn gets a reference pointer shifted by one byte.
            if (test_kind == SG_TEST_REFERENCE) t.dark_level = 255.0f;
            else t.ref_image = s.image.data() + 1;
            Result got{s.labels, s.mask};
            ASSERT_EQ(grow(s, nb, t, got, nullptr), GK_OK);
            EXPECT_TRUE(got == plain(s, test_kind == SG_TEST_REFERENCE));
        }
}

TEST(SeedgrowGrow, RefusesBeforeWritingAnything)
{
    const Setting s = settings()[0];
    const sg_neighbourhood table = neighbourhood_of(s, SG_NEIGHBOURS_TABLE);
    const sg_neighbourhood grid = neighbourhood_of(s, SG_NEIGHBOURS_GRID);
    const sg_test image = test_of(s, SG_TEST_IMAGE);
    const sg_test reference = test_of(s, SG_TEST_REFERENCE);
    struct Case {
        const char *what;
        sg_neighbourhood nb;
        sg_test test;
        // The structs are held by value, so a null argument needs its own flag; the call below
        // then passes nullptr in place of the address.
        bool null_nb, null_test;
    };
    std::vector<Case> cases;
    // A test of kind 0 means here that none was given and is replaced by the valid image test,
    // leaving the neighbourhood as the one fault. That is why the zero-filled test further down is
    // pushed directly.
    auto with_nb = [&](const char *what, sg_neighbourhood nb, sg_test t = sg_test{}) {
        cases.push_back(Case{what, nb, t.kind == 0 ? image : t, false, false});
    };
    with_nb("zero-filled neighbourhood", sg_neighbourhood{});
    sg_neighbourhood nb = table;
    nb.kind = 3;
    with_nb("unknown neighbourhood kind", nb);
    nb = table;
    // The plain exports take the row length as an 8-bit number, which ends at 255; 256 is the
    // first value beyond it.
    nb.n_neighbors = 256;
    with_nb("more than 255 table entries", nb);
    nb = table;
    nb.neighbors = nullptr;
    with_nb("null table with entries", nb);
    nb = grid;
    nb.grid.connectivity = 5;
    with_nb("unknown connectivity", nb);
    nb = grid;
    // 24 x 48 leaves pixels 0 to 1151, so a seed from 1152 on is outside even though the image
    // arrays still hold that pixel.
    nb.grid.shape[0] = side / 2;  // the lower half's seeds lie outside
    with_nb("seed outside the grid", nb);
    cases.push_back(Case{"zero-filled test", table, sg_test{}, false, false});
    sg_test t = image;
    t.kind = 3;
    cases.push_back(Case{"unknown test kind", grid, t, false, false});
    t = reference;
    t.ref_image = nullptr;
    cases.push_back(Case{"reference test without its image", table, t, false, false});
    // In this case and the next both structs are valid, so the refusal has to come from the null
    // pointer itself.
    cases.push_back(Case{"null neighbourhood", table, image, true, false});
    cases.push_back(Case{"null test", grid, reference, false, true});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Result r{s.labels, s.mask};
        EXPECT_EQ(sg_grow(s.image.data(), c.null_nb ? nullptr : &c.nb,
                          c.null_test ? nullptr : &c.test, r.labels.data(), r.mask.data(),
                          s.seeds.data(), static_cast<uint32_t>(s.seeds.size()), nullptr),
                  GK_ERR_ARGUMENT);
        // The extra parentheses keep the preprocessor from taking the comma between the braces as
        // a separator of macro arguments.
        EXPECT_TRUE(r == (Result{s.labels, s.mask}));
    }
    // Without seeds no array is read: all may be null.
    EXPECT_EQ(sg_grow(nullptr, &table, &reference, nullptr, nullptr, nullptr, 0, nullptr), GK_OK);
    EXPECT_EQ(sg_grow(nullptr, &grid, &image, nullptr, nullptr, nullptr, 0, nullptr), GK_OK);
}

}  // namespace
