// Region growing on an image grid (sg_extract_mask_grid,
// sg_extract_mask_er_grid): the computed neighbours, and the same bits as
// the table exports given the grid's table (a pixel lists itself where a
// neighbour lies outside), on 1-D, 2-D and 3-D grids and beyond.
#include "grid_neighbours.h"
#include "seedgrow.h"
#include "seedgrow_setting.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using seedgrow_internal::Divider;
using seedgrow_internal::GridNeighbours;

// The shape must not be longer than the fixed array inside sg_grid, since one extent is written
// per element. Unused extents stay zero, and an empty shape yields ndim 0, which the check test
// uses as an invalid grid.
sg_grid make_grid(std::vector<uint64_t> shape, uint32_t connectivity)
{
    sg_grid g{};
    g.ndim = static_cast<uint32_t>(shape.size());
    g.connectivity = connectivity;
    std::copy(shape.begin(), shape.end(), g.shape);
    return g;
}

uint64_t pixel_count(const sg_grid &g)
{
    uint64_t n = 1;
    for (uint32_t d = 0; d < g.ndim; ++d) n *= g.shape[d];
    return n;
}

// The connectivities of an n-D grid: radius 1 .. n.
std::vector<uint32_t> connectivities(uint32_t ndim)
{
    // Each row is a running sum over the number of nonzero components. In 4-D there are 8, 24, 32
    // and 16 offsets with one, two, three and four of them, hence 8, 32, 64 and 80. A test shape
    // with five axes would need a new row here.
    const std::vector<std::vector<uint32_t>> all = {
        {}, {2}, {4, 8}, {6, 18, 26}, {8, 32, 64, 80}};
    return all[ndim];
}

// The table of a grid from coordinates, the slow way: every offset in
// {-1, 0, 1}^ndim with 1..radius nonzero components, the pixel itself
// where it leaves the grid. The rows list the offsets in reverse
// enumeration order, unlike the library.
std::vector<uint64_t> grid_table(const sg_grid &g, uint32_t radius, uint32_t &row_length)
{
    const uint64_t n = pixel_count(g);
    std::vector<std::vector<int>> offsets;
    std::vector<int> o(g.ndim, -1);
    // The vector o counts like an odometer with digits -1, 0 and 1, component 0 turning fastest.
    // In 2-D it runs (-1,-1), (0,-1), (1,-1), (-1,0) and so on up to (1,1), nine combinations.
    for (;;) {
        int nonzero = 0;
        for (int v : o) nonzero += v != 0;
        if (nonzero > 0 && static_cast<uint32_t>(nonzero) <= radius) offsets.push_back(o);
        // The carry: components at 1 go back to -1 and the next one is raised. A carry past the
        // last component means that (1, ..., 1) was just handled and the enumeration is complete.
        uint32_t d = 0;
        while (d < g.ndim && o[d] == 1) o[d++] = -1;
        if (d == g.ndim) break;
        ++o[d];
    }
    std::reverse(offsets.begin(), offsets.end());
    row_length = static_cast<uint32_t>(offsets.size());
    std::vector<uint64_t> table;
    table.reserve(n * offsets.size());
    std::vector<uint64_t> coord(g.ndim);
    for (uint64_t p = 0; p < n; ++p) {
        uint64_t rest = p;
        // Pixels are numbered with the last axis running fastest, so the coordinates are peeled
        // off from the last axis backwards. On a 4 x 7 grid, p = 10 gives column 10 % 7 = 3 and
        // row 10 / 7 = 1.
        for (uint32_t d = g.ndim; d-- > 0;) {
            coord[d] = rest % g.shape[d];
            rest /= g.shape[d];
        }
        for (const auto &off : offsets) {
            uint64_t q = 0;
            bool inside = true;
            for (uint32_t d = 0; d < g.ndim; ++d) {
                // Signed arithmetic lets a step off the low side show up as -1. The index q is
                // still accumulated for such a coordinate and may wrap, which does no harm because
                // inside is then false and q is dropped.
                const int64_t c = static_cast<int64_t>(coord[d]) + off[d];
                inside = inside && c >= 0 && c < static_cast<int64_t>(g.shape[d]);
                q = q * g.shape[d] + static_cast<uint64_t>(c);
            }
            table.push_back(inside ? q : p);
        }
    }
    return table;
}

// ---------------------------------------------------------------------------
// Division by multiplication
// ---------------------------------------------------------------------------

TEST(SeedgrowGrid, DividerIsExactForEveryDividend)
{
    std::mt19937_64 rng(8);
    std::vector<uint64_t> divisors = {1, 2, 3, 5, 6, 7, 641, 1000, 2047, 2048, 2049,
                                      (uint64_t{1} << 32) - 1, (uint64_t{1} << 32) + 1,
                                      (uint64_t{1} << 63) - 1, (uint64_t{1} << 63),
                                      (uint64_t{1} << 63) + 1, UINT64_MAX - 1, UINT64_MAX};
    // The shift binds tighter than the or, so this is a random value of random bit length with its
    // lowest bit set. That bit keeps the divisor from being 0 and makes it odd; even divisors come
    // from the fixed list and the next loop.
    for (int i = 0; i < 200; ++i) divisors.push_back(rng() >> (rng() % 64) | 1);
    for (int i = 0; i < 50; ++i) divisors.push_back(1 + rng() % 70000);
    for (uint64_t d : divisors) {
        const Divider div(d);
        // The quotient steps at multiples of d: for d = 7, the dividends 6, 7, 13 and 14 must give
        // 0, 1, 1 and 2. With the largest divisors d + 1 and 2 * d wrap, which is harmless, since
        // both sides of the comparison divide the same wrapped value.
        std::vector<uint64_t> dividends = {0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d,
                                           UINT64_MAX, UINT64_MAX - 1, UINT64_MAX / d * d,
                                           UINT64_MAX / d * d - 1};
        for (int i = 0; i < 500; ++i) dividends.push_back(rng() >> (rng() % 64));
        for (uint64_t n : dividends) ASSERT_EQ(div.quotient(n), n / d) << n << " / " << d;
    }
}

// ---------------------------------------------------------------------------
// The neighbours
// ---------------------------------------------------------------------------

struct GridCase {
    std::vector<uint64_t> shape;
};

std::vector<std::vector<uint64_t>> small_shapes()
{
    // An axis of extent 1 has no neighbours along it and one of extent 2 has no interior pixels,
    // so these shapes exercise borders on different axes. Shapes here must stay within four axes,
    // the limit of connectivities().
    return {{1}, {2}, {7}, {1, 1}, {1, 5}, {5, 1}, {2, 2}, {3, 3}, {4, 7}, {9, 5},
            {1, 1, 1}, {2, 3, 4}, {3, 3, 3}, {5, 4, 6}, {1, 6, 5}, {3, 1, 3}, {3, 3, 3, 3},
            {2, 4, 3, 5}};
}

// A canvas that shows about half of the pixels free, scattered; tested
// ahead or one by one.
template <bool Ahead>
struct ScatteredCanvas {
    static constexpr bool tests_ahead = Ahead;
    // The answer is bit 62 of a product of the index, so it depends on nothing but p. The test and
    // the library ask separate canvas objects and still get the same answer for a pixel.
    bool free(uint64_t p) const { return ((p * 0x9e3779b97f4a7c15ull) >> 62) & 1; }
};

// Sorting takes the visiting order out of the comparison but keeps duplicates, so a pixel visited
// twice still makes the list differ from the expected one.
template <class C>
std::vector<uint64_t> free_neighbours(const GridNeighbours &nb, uint64_t p)
{
    std::vector<uint64_t> got;
    nb.visit_free(p, C{}, [&](uint64_t q) { got.push_back(q); });
    std::sort(got.begin(), got.end());
    return got;
}

// Every pixel's computed neighbours are the grid neighbours, each once,
// for every shape and connectivity (interior and border pixels alike), and
// those it visits as free are the free ones among them, whether tested
// ahead or one by one.
TEST(SeedgrowGrid, NeighboursAreTheGridNeighboursOnce)
{
    for (const auto &shape : small_shapes())
        for (uint32_t conn : connectivities(static_cast<uint32_t>(shape.size()))) {
            const sg_grid g = make_grid(shape, conn);
            SCOPED_TRACE(::testing::Message() << shape.size() << "-D, " << conn << ", "
                                              << pixel_count(g) << " pixels");
            uint64_t pixels = 0;
            uint32_t radius = 0;
            // The radius reported here feeds both the table and the GridNeighbours object. The row
            // length found by enumerating offsets is then compared with conn, so a wrong radius is
            // caught before the pixels are compared.
            ASSERT_TRUE(GridNeighbours::check(g, pixels, radius));
            ASSERT_EQ(pixels, pixel_count(g));
            uint32_t row_length = 0;
            const std::vector<uint64_t> table = grid_table(g, radius, row_length);
            ASSERT_EQ(row_length, conn);
            const GridNeighbours nb(g, radius);
            for (uint64_t p = 0; p < pixels; ++p) {
                std::vector<uint64_t> want;
                // An entry equal to p stands for a neighbour outside the grid. It cannot be a real
                // neighbour, because a nonzero offset that stays inside the grid leads to another
                // pixel.
                for (uint32_t k = 0; k < row_length; ++k)
                    if (table[p * row_length + k] != p) want.push_back(table[p * row_length + k]);
                std::vector<uint64_t> got;
                nb.visit(p, [&](uint64_t q) { got.push_back(q); });
                std::sort(want.begin(), want.end());
                std::sort(got.begin(), got.end());
                ASSERT_EQ(got, want) << "pixel " << p;
                std::vector<uint64_t> want_free;
                for (uint64_t q : want)
                    if (ScatteredCanvas<true>{}.free(q)) want_free.push_back(q);
                ASSERT_EQ(free_neighbours<ScatteredCanvas<true>>(nb, p), want_free) << "pixel " << p;
                ASSERT_EQ(free_neighbours<ScatteredCanvas<false>>(nb, p), want_free) << "pixel " << p;
            }
        }
}

// Only real connectivities, sensible dimensions and a pixel count that
// fits in 64 bits make a grid.
TEST(SeedgrowGrid, CheckTakesExactlyTheValidGrids)
{
    struct Row {
        std::vector<uint64_t> shape;
        uint32_t connectivity;
        bool valid;
        uint32_t radius;
    };
    // The two shapes with 2^32 straddle the limit: 2^32 * 2^32 is 2^64 and does not fit, while
    // 2^32 * (2^32 - 1) is 2^64 - 2^32 and does. In 8-D, 6560 is 3^8 - 1, the full set of offsets,
    // and 16 is two per axis.
    const std::vector<Row> rows = {
        {{5}, 2, true, 1},
        {{5}, 1, false, 0},
        {{5}, 4, false, 0},
        {{4, 4}, 4, true, 1},
        {{4, 4}, 8, true, 2},
        {{4, 4}, 6, false, 0},
        {{4, 4}, 0, false, 0},
        {{4, 4, 4}, 6, true, 1},
        {{4, 4, 4}, 18, true, 2},
        {{4, 4, 4}, 26, true, 3},
        {{4, 4, 4}, 8, false, 0},
        {{2, 2, 2, 2, 2, 2, 2, 2}, 6560, true, 8},
        {{2, 2, 2, 2, 2, 2, 2, 2}, 16, true, 1},
        {{0, 3}, 4, true, 1},  // no pixels: every seed lies outside
        {{uint64_t{1} << 32, uint64_t{1} << 32}, 4, false, 0},
        {{uint64_t{1} << 32, (uint64_t{1} << 32) - 1}, 8, true, 2},
        {{}, 0, false, 0},
    };
    for (const Row &r : rows) {
        sg_grid g = make_grid(r.shape, r.connectivity);
        uint64_t pixels = 0;
        uint32_t radius = 0;
        EXPECT_EQ(GridNeighbours::check(g, pixels, radius), r.valid)
            << r.shape.size() << "-D, connectivity " << r.connectivity;
        if (r.valid) EXPECT_EQ(radius, r.radius);
    }
    // Connectivity 18 is two per axis, the right value for radius 1 in nine dimensions, and zero
    // extents are acceptable, as the {0, 3} row shows. That leaves the number of dimensions as the
    // reason for the refusal.
    sg_grid nine{};
    nine.ndim = SG_MAX_DIMS + 1;
    nine.connectivity = 18;
    uint64_t pixels = 0;
    uint32_t radius = 0;
    EXPECT_FALSE(GridNeighbours::check(nine, pixels, radius));
}

// ---------------------------------------------------------------------------
// The same bits as the table exports
// ---------------------------------------------------------------------------

// A call's inputs on a grid (the setting's table left empty).
struct Inputs : seedgrow_tests::Setting {
    sg_grid grid{};
};

using Outputs = seedgrow_tests::Result;

// The outputs start as copies of the presets, so the same inputs can be used again for the grid
// call. The row length is narrowed to 8 bits, which holds the 80 neighbours of the largest
// connectivity compared here.
Outputs through_table(bool er, const Inputs &in, const std::vector<uint64_t> &table,
                      uint32_t row_length)
{
    Outputs o{in.labels, in.mask};
    const auto n_seeds = static_cast<uint32_t>(in.seeds.size());
    const auto k = static_cast<uint8_t>(row_length);
    if (er)
        extract_mask_er(in.image.data(), in.ref_image.data(), o.labels.data(), o.mask.data(),
                        in.seeds.data(), table.data(), n_seeds, k, in.contrast);
    else
        extract_mask(in.image.data(), o.labels.data(), o.mask.data(), in.seeds.data(),
                     table.data(), n_seeds, k, in.contrast, in.dark_level);
    return o;
}

// The outputs are changed in place, so o must come in holding the labels and mask of in.
gk_status through_grid(bool er, const Inputs &in, Outputs &o, const gk_options *options = nullptr)
{
    const auto n_seeds = static_cast<uint32_t>(in.seeds.size());
    if (er)
        return sg_extract_mask_er_grid(in.image.data(), in.ref_image.data(), o.labels.data(),
                                       o.mask.data(), in.seeds.data(), n_seeds, &in.grid,
                                       in.contrast, options);
    return sg_extract_mask_grid(in.image.data(), o.labels.data(), o.mask.data(), in.seeds.data(),
                                n_seeds, &in.grid, in.contrast, in.dark_level, options);
}

// Random images of smooth blobs and noise on a grid, with excluded and
// preset pixels, and seeds anywhere, on the corners and along the edges.
Inputs random_inputs(const sg_grid &grid, std::mt19937_64 &rng, size_t extra_seeds)
{
    Inputs in;
    in.grid = grid;
    const uint64_t n = pixel_count(grid);
    const int base = static_cast<int>(rng() % 120);
    for (uint64_t p = 0; p < n; ++p) {
        // The divisor is drawn anew for each pixel, which frays the edges of the bands. At p = 10
        // a divisor of 1 gives 10 / 7 = 1 and a bright pixel, a divisor of 2 gives 5 / 7 = 0 and a
        // dim one.
        const int wave = static_cast<int>((p / (1 + rng() % 3) / 7) % 2) * 90;
        in.image.push_back(static_cast<uint8_t>(base + wave + static_cast<int>(rng() % 30)));
    }
    in.ref_image = in.image;
    // The reference differs from the image by -3 to 3 before the cast, which wraps modulo 256: an
    // image value of 1 shifted by -3 becomes 254.
    for (uint8_t &v : in.ref_image) v = static_cast<uint8_t>(v + rng() % 7 - 3);
    in.labels.assign(n, 0);
    in.mask.assign(n, 0);
    for (uint64_t p = 0; p < n; ++p) {
        // A single draw decides between the presets, so a pixel gets at most one of them, and
        // about nine pixels in ten stay untouched.
        const uint64_t k = rng() % 40;
        if (k == 0) in.labels[p] = static_cast<int16_t>(1 + rng() % 9);
        if (k == 1) in.labels[p] = -1;
        if (k == 2) in.labels[p] = -7;
        if (k == 3) in.mask[p] = static_cast<uint8_t>(1 + rng() % 4);
    }
    // Corners: every coordinate 0 or last.
    for (int c = 0; c < 4; ++c) {
        uint64_t p = 0;
        // Bit 0 of c picks the end of the even axes and bit 1 that of the odd ones. On a 4 x 7
        // grid, c = 0 to 3 give pixels 0, 21, 6 and 27. With three axes the first and third move
        // together, so four of the eight corners are seeded.
        for (uint32_t d = 0; d < grid.ndim; ++d)
            p = p * grid.shape[d] + ((c >> (d % 2)) & 1 ? grid.shape[d] - 1 : 0);
        in.seeds.push_back(p);
    }
    for (int i = 0; i < 3; ++i) in.seeds.push_back(rng() % grid.shape[grid.ndim - 1]);  // an edge
    for (int i = 0; i < 6; ++i) in.seeds.push_back(rng() % n);
    for (size_t i = 0; i < extra_seeds; ++i) in.seeds.push_back(rng() % n);
    // The four corner seeds stay in front, which keeps them within the first 32767 however many
    // extra seeds follow. The edge and random seeds mix behind them, and a pixel may be drawn more
    // than once.
    std::shuffle(in.seeds.begin() + 4, in.seeds.end(), rng);
    const float contrasts[] = {0.0f, 0x1.0p-10f, 0x1.0p-9f, 0.003f, -0x1.0p-10f};
    in.contrast = contrasts[rng() % 5];
    in.dark_level = static_cast<float>(rng() % 200);
    return in;
}

struct DiffCase {
    std::vector<uint64_t> shape;
    int trials;
};

class SeedgrowGridDiff : public ::testing::TestWithParam<bool> {};

TEST_P(SeedgrowGridDiff, SameBitsAsTheTableExportsOnRandomImages)
{
    const bool er = GetParam();
    const std::vector<DiffCase> cases = {
        {{1}, 3},        {{2}, 5},        {{300}, 20},     {{1, 40}, 5},    {{40, 1}, 5},
        {{2, 2}, 10},    {{17, 23}, 20},  {{64, 64}, 8},   {{3, 50}, 8},    {{2, 2, 2}, 8},
        {{9, 11, 13}, 8}, {{20, 20, 20}, 4}, {{1, 30, 30}, 4}, {{30, 1, 30}, 4},
        {{4, 5, 6, 7}, 3}};
    std::mt19937_64 rng(er ? 41 : 40);
    int compared = 0;
    for (const DiffCase &dc : cases)
        for (uint32_t conn : connectivities(static_cast<uint32_t>(dc.shape.size()))) {
            const sg_grid g = make_grid(dc.shape, conn);
            uint64_t pixels = 0;
            uint32_t radius = 0;
            ASSERT_TRUE(GridNeighbours::check(g, pixels, radius));
            uint32_t row_length = 0;
            const std::vector<uint64_t> table = grid_table(g, radius, row_length);
            for (int t = 0; t < dc.trials; ++t) {
                SCOPED_TRACE(::testing::Message() << dc.shape.size() << "-D, " << pixels
                                                  << " pixels, connectivity " << conn
                                                  << ", trial " << t);
                const Inputs in = random_inputs(g, rng, 0);
                const Outputs want = through_table(er, in, table, row_length);
                Outputs got{in.labels, in.mask};
                ASSERT_EQ(through_grid(er, in, got), GK_OK);
                ASSERT_TRUE(got == want);
                ++compared;
            }
        }
    // The cases add up to 236 comparisons: 28 in 1-D, 112 in 2-D, 84 in 3-D and 12 in 4-D. The
    // bound catches a case list or connectivity table that was cut down by mistake.
    EXPECT_GT(compared, 200);
}

// More seeds than labels: only the first 32767 grow, as through the table;
// later seeds are not even checked against the grid.
TEST_P(SeedgrowGridDiff, MoreSeedsThanLabels)
{
    const bool er = GetParam();
    std::mt19937_64 rng(77);
    for (uint32_t conn : {4u, 8u}) {
        const sg_grid g = make_grid({200, 260}, conn);
        uint32_t row_length = 0;
        const std::vector<uint64_t> table = grid_table(g, conn == 4 ? 1 : 2, row_length);
        Inputs in = random_inputs(g, rng, 40000);
        in.contrast = 0.02f;  // small regions: many seeds grow one
        const Outputs want = through_table(er, in, table, row_length);
        // Index 32767 holds the 32768th seed, the first one past the limit. It is moved outside
        // the grid after the table run, so that run has seen a valid index in this place.
        in.seeds[32767] = pixel_count(g) + 5;  // ignored, so not an error
        Outputs got{in.labels, in.mask};
        ASSERT_EQ(through_grid(er, in, got), GK_OK);
        EXPECT_TRUE(got == want);
        int16_t top = 0;
        for (int16_t l : got.labels) top = std::max(top, l);
        EXPECT_GT(top, 20000) << "too few seeds grew a region to test the label range";
    }
}

// Arguments the grid entry points check: nothing is written when one is
// invalid.
TEST_P(SeedgrowGridDiff, RejectsInvalidArgumentsBeforeWritingAnything)
{
    const bool er = GetParam();
    std::mt19937_64 rng(5);
    const Inputs good = random_inputs(make_grid({6, 7}, 8), rng, 0);
    struct Bad {
        const char *what;
        Inputs in;
        gk_options options;
    };
    std::vector<Bad> cases;
    // A case starts from a fresh copy of the valid inputs, and either change() or the options
    // spoil one thing, so a refusal can be traced to that fault.
    auto add = [&](const char *what, auto change, gk_options o = gk_options_default()) {
        Bad b{what, good, o};
        change(b.in);
        cases.push_back(b);
    };
    add("seed one past the last pixel", [](Inputs &in) { in.seeds.back() = 42; });
    add("seed far outside", [](Inputs &in) { in.seeds[2] = UINT64_MAX; });
    add("connectivity 6 in 2-D", [](Inputs &in) { in.grid.connectivity = 6; });
    add("ndim 0", [](Inputs &in) { in.grid.ndim = 0; });
    add("ndim 9", [](Inputs &in) { in.grid.ndim = 9; });
    // With the second extent of 7 the pixel count would be 7 * 2^62, which is beyond 64 bits
    // although the extent itself fits its field.
    add("shape too large", [](Inputs &in) { in.grid.shape[0] = uint64_t{1} << 62; });
    add("threads -3", [](Inputs &) {}, gk_options{sizeof(gk_options), -3, 0});
    add("vector path 7", [](Inputs &) {}, gk_options{sizeof(gk_options), 0, 7});
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.what);
        Outputs o{b.in.labels, b.in.mask};
        EXPECT_EQ(through_grid(er, b.in, o, &b.options), GK_ERR_ARGUMENT);
        EXPECT_TRUE(o == (Outputs{b.in.labels, b.in.mask}));
    }
    // A NULL grid, with seeds and without.
    Outputs o{good.labels, good.mask};
    const uint64_t *seeds = good.seeds.data();
    const auto n = static_cast<uint32_t>(good.seeds.size());
    // The second round asks for zero seeds: having nothing to grow does not excuse a missing grid,
    // whereas the arrays may be null in that case, as the calls after this loop show.
    for (uint32_t n_seeds : {n, 0u}) {
        EXPECT_EQ(er ? sg_extract_mask_er_grid(good.image.data(), good.ref_image.data(),
                                               o.labels.data(), o.mask.data(), seeds, n_seeds,
                                               nullptr, 0.0f, nullptr)
                     : sg_extract_mask_grid(good.image.data(), o.labels.data(), o.mask.data(),
                                            seeds, n_seeds, nullptr, 0.0f, 0.0f, nullptr),
                  GK_ERR_ARGUMENT);
    }
    // No seeds on a valid grid: nothing is read.
    EXPECT_EQ(er ? sg_extract_mask_er_grid(nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                           &good.grid, 0.0f, nullptr)
                 : sg_extract_mask_grid(nullptr, nullptr, nullptr, nullptr, 0, &good.grid,
                                        0.0f, 0.0f, nullptr),
              GK_OK);
    EXPECT_TRUE(o == (Outputs{good.labels, good.mask}));
}

INSTANTIATE_TEST_SUITE_P(Tests, SeedgrowGridDiff, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "extract_mask_er" : "extract_mask");
                         });

// A grid of more than 2^32 pixels: regions around seeds beyond pixel 2^32
// and near pixel 0 in the same call. The arrays are mapped without
// reserving memory; only the pages the regions touch are ever used.
TEST(SeedgrowGrid, GridsAbove2To32PixelsWork)
{
    const uint64_t rows = 3, cols = (uint64_t{1} << 31) + 100;  // 6.4e9 pixels
    const uint64_t n = rows * cols;
    auto map = [](uint64_t bytes) {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // mmap reports failure as MAP_FAILED, which is not a null pointer, hence the translation.
        // A successful anonymous mapping reads as zeros, so the image background, labels and mask
        // start at 0 without being written.
        return p == MAP_FAILED ? nullptr : p;
    };
    auto *image = static_cast<uint8_t *>(map(n));
    auto *labels = static_cast<int16_t *>(map(2 * n));
    auto *mask = static_cast<uint8_t *>(map(n));
    if (image == nullptr || labels == nullptr || mask == nullptr)
        GTEST_SKIP() << "cannot map 25 GB of address space";
    // A bright 3 x 5 patch in the middle row beyond 2^32, a dim one at the
    // start: contrast 2^-10 keeps each region on its patch.
    const uint64_t column = (uint64_t{1} << 31) + 50;  // of the bright patch's centre
    // This is 2^31 + 100 + 2^31 + 50 = 2^32 + 150. An index cut to 32 bits would become 150, in
    // the first row, and the bright patch would stay unlabelled.
    const uint64_t far = cols + column;         // its pixel index, above 2^32
    ASSERT_GT(far, uint64_t{1} << 32);
    for (uint64_t r = 0; r < 3; ++r)
        for (uint64_t c = 0; c < 5; ++c) {
            image[r * cols + column - 2 + c] = 200;
            image[r * cols + c] = 100;
        }
    // The order fixes the labels: the bright patch gets 1 and the dim one 2. The second seed is
    // the centre of the dim patch, in the middle row and third column.
    const uint64_t seeds[] = {far, cols + 2};
    const sg_grid g = make_grid({rows, cols}, 8);
    ASSERT_EQ(sg_extract_mask_grid(image, labels, mask, seeds, 2, &g, 0x1.0p-10f, 0.0f, nullptr),
              GK_OK);
    for (uint64_t r = 0; r < 3; ++r)
        for (int64_t c = -1; c <= 5; ++c) {
            // The loop covers the patch and one column on either side. For c = -1 the cast wraps
            // to 2^64 - 1, and adding that steps back one pixel. The side columns are examined and
            // rejected, so their mask is 1 and their label 0.
            const uint64_t big = r * cols + column - 2 + static_cast<uint64_t>(c);
            const bool inside = c >= 0 && c < 5;
            EXPECT_EQ(labels[big], inside ? 1 : 0) << r << ", " << c;
            EXPECT_EQ(mask[big], inside ? 0 : 1) << r << ", " << c;
            // The dim patch begins at column 0 and has no left side to look at: c = -1 would give
            // the last pixel of the row above, or in row 0 no pixel at all.
            if (c >= 0) {
                const uint64_t small = r * cols + static_cast<uint64_t>(c);
                EXPECT_EQ(labels[small], c < 5 ? 2 : 0) << r << ", " << c;
            }
        }
    munmap(image, n);
    munmap(labels, 2 * n);
    munmap(mask, n);
}

}  // namespace
