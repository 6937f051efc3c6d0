// A decoded region-growing call, a runner that hands it to the library in
// guarded arrays, and the checks shared by extract_mask and
// extract_mask_er.
#ifndef GRIDKERNELS_FUZZ_REGION_CASE_H
#define GRIDKERNELS_FUZZ_REGION_CASE_H

#include "fuzz_input.h"
#include "guarded_alloc.h"
#include "seedgrow.h"

#include <cmath>
#include <cstdint>
#include <vector>

#ifdef GRIDKERNELS_FUZZ_REFERENCE
#include "reference.h"
#endif

namespace fuzz {

// Labels are the seeds' 1-based positions; later seeds grow nothing.
constexpr uint32_t max_regions = 32767;

struct RegionCase {
    std::vector<uint8_t> image, ref_image;
    std::vector<int16_t> labels;
    std::vector<uint8_t> mask;
    std::vector<uint64_t> seeds;
    std::vector<uint64_t> neighbors;
    uint8_t n_neighbors = 0;
    float contrast = 0, dark_level = 0;
    bool null_neighbors = false;  // pass NULL for an empty neighbour table

    size_t pixels() const { return image.size(); }
    uint32_t n_seeds() const { return static_cast<uint32_t>(seeds.size()); }
    uint32_t regions() const { return n_seeds() < max_regions ? n_seeds() : max_regions; }
};

inline RegionCase decode_region(FuzzInput &in)
{
    RegionCase c;
    const size_t n = 1 + in.below(48);
    c.n_neighbors = static_cast<uint8_t>(in.below(9));
    const unsigned flags = in.byte();

    // Images: any bytes, or a few close values that tie and straddle the
    // thresholds.
    static const uint8_t close[] = {100, 82, 81, 90, 70, 255, 0, 82};
    c.image.resize(n);
    const bool ties = flags & 1;
    for (uint8_t &v : c.image) v = ties ? close[in.below(8)] : in.byte();
    c.ref_image.resize(n);
    for (size_t p = 0; p < n; ++p) {
        const unsigned k = in.below(4);
        c.ref_image[p] = k == 0 ? in.byte() : static_cast<uint8_t>(c.image[p] + (k == 1 ? 0 : k == 2 ? 1 : -1));
    }

    // Labels and mask before the call: mostly free, some excluded by the
    // caller (positive label or nonzero mask), some carrying -1 or other
    // negative values.
    static const int16_t preset[] = {-1, -2, -32768, 1, 7, 32767, -1, 3};
    c.labels.assign(n, 0);
    c.mask.assign(n, 0);
    if (flags & 2) {
        for (size_t p = 0; p < n; ++p) {
            const uint8_t b = in.byte();
            if (b >= 208) c.labels[p] = preset[b % 8];
            else if (b >= 192) c.mask[p] = (b & 1) ? 1 : static_cast<uint8_t>(2 + b % 254);
        }
    }

    // Neighbour tables: a grid of some width (an edge pixel lists itself
    // for a missing neighbour), or random entries; every entry is a pixel.
    c.neighbors.resize(n * c.n_neighbors);
    if (flags & 4) {
        const size_t w = 1 + in.below(8);
        static const int offsets[8][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0},
                                          {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
        for (size_t p = 0; p < n; ++p) {
            const int64_t r = static_cast<int64_t>(p / w), col = static_cast<int64_t>(p % w);
            for (unsigned k = 0; k < c.n_neighbors; ++k) {
                const int64_t rr = r + offsets[k][0], cc = col + offsets[k][1];
                const int64_t q = rr * static_cast<int64_t>(w) + cc;
                const bool inside = cc >= 0 && cc < static_cast<int64_t>(w) && rr >= 0 &&
                                    q < static_cast<int64_t>(n);
                c.neighbors[p * c.n_neighbors + k] = inside ? static_cast<uint64_t>(q) : p;
            }
        }
    } else {
        for (uint64_t &e : c.neighbors) e = in.index_below(n);
    }
    c.null_neighbors = c.n_neighbors == 0 && (flags & 8);

    // Seeds: a few, now and then none, and rarely more than the label range
    // holds.
    const unsigned n_seeds = in.below(16) == 0 ? 0 : 1 + in.below(6);
    for (unsigned s = 0; s < n_seeds; ++s) c.seeds.push_back(in.index_below(n));
    if (n_seeds != 0 && in.below(64) == 0) {
        const size_t extra = 1 + in.below(3);
        const size_t stride = 1 + in.below(5);
        while (c.seeds.size() < max_regions + extra)
            c.seeds.push_back((c.seeds.size() * stride) % n);
    }

    c.contrast = float_value(in);
    c.dark_level = float_value(in);
    return c;
}

struct RegionResult {
    std::vector<int16_t> labels;
    std::vector<uint8_t> mask;
    bool operator==(const RegionResult &o) const { return labels == o.labels && mask == o.mask; }
};

enum class Grower { mask, mask_er };

// The plain export, or its status entry point with some options, on the
// case's table or (grid not null) on a grid; through_grow: the same status
// call made through sg_grow.
struct Entry {
    bool status = false;
    gk_options options{sizeof(gk_options), 0, GK_PATH_AUTO};
    const sg_grid *grid = nullptr;
    gk_status expected = GK_OK;
    bool through_grow = false;
};

// Hands a case to one export in guarded arrays: the inputs read-only, and
// everything inaccessible when there is no seed (then nothing may be read
// or written).
class RegionRunner {
public:
    RegionResult run(const RegionCase &c, Grower g, uint32_t n_seeds, Entry entry = {})
    {
        const bool touch = n_seeds != 0;
        const int readonly = touch ? PROT_READ : PROT_NONE;
        const uint8_t *image = image_.place_copy(c.image);
        image_.protect(readonly);
        const uint8_t *ref = ref_.place_copy(c.ref_image);
        ref_.protect(readonly);
        const uint64_t *seeds = seeds_.place_copy(c.seeds);
        seeds_.protect(readonly);
        const uint64_t *neighbors = neighbors_.place_copy(c.neighbors);
        neighbors_.protect(readonly);
        if (c.null_neighbors) neighbors = nullptr;
        int16_t *labels = labels_.place_copy(c.labels);
        uint8_t *mask = mask_.place_copy(c.mask);
        if (!touch) {
            labels_.protect(PROT_NONE);
            mask_.protect(PROT_NONE);
        }
        if (entry.through_grow) {
            sg_neighbourhood nb{};
            if (entry.grid != nullptr) {
                nb.kind = SG_NEIGHBOURS_GRID;
                nb.grid = *entry.grid;
            } else {
                nb.kind = SG_NEIGHBOURS_TABLE;
                nb.n_neighbors = c.n_neighbors;
                nb.neighbors = neighbors;
            }
            const sg_test test = g == Grower::mask
                                     ? sg_test{SG_TEST_IMAGE, c.contrast, c.dark_level, nullptr}
                                     : sg_test{SG_TEST_REFERENCE, c.contrast, 0.0f, ref};
            const gk_status st =
                sg_grow(image, &nb, &test, labels, mask, seeds, n_seeds, &entry.options);
            FUZZ_CHECK(st == entry.expected, "sg_grow returns the expected status");
        } else if (entry.grid != nullptr) {
            const gk_status st =
                g == Grower::mask
                    ? sg_extract_mask_grid(image, labels, mask, seeds, n_seeds, entry.grid,
                                           c.contrast, c.dark_level, &entry.options)
                    : sg_extract_mask_er_grid(image, ref, labels, mask, seeds, n_seeds,
                                              entry.grid, c.contrast, &entry.options);
            FUZZ_CHECK(st == entry.expected, "the grid entry point returns the expected status");
        } else if (entry.status) {
            const gk_status st =
                g == Grower::mask
                    ? sg_extract_mask(image, labels, mask, seeds, neighbors, n_seeds,
                                      c.n_neighbors, c.contrast, c.dark_level, &entry.options)
                    : sg_extract_mask_er(image, ref, labels, mask, seeds, neighbors, n_seeds,
                                         c.n_neighbors, c.contrast, &entry.options);
            FUZZ_CHECK(st == GK_OK, "the status entry point succeeds");
        } else if (g == Grower::mask) {
            extract_mask(image, labels, mask, seeds, neighbors, n_seeds, c.n_neighbors,
                         c.contrast, c.dark_level);
        } else {
            extract_mask_er(image, ref, labels, mask, seeds, neighbors, n_seeds,
                            c.n_neighbors, c.contrast);
        }
        labels_.protect(PROT_READ);
        mask_.protect(PROT_READ);
        RegionResult r;
        r.labels.assign(labels, labels + c.labels.size());
        r.mask.assign(mask, mask + c.mask.size());
        return r;
    }

private:
    GuardedBuffer image_, ref_, seeds_, neighbors_, labels_, mask_;
};

// What every call must leave behind, whatever the scalars:
//  - a pixel the caller excluded (positive label or nonzero mask) keeps
//    both values;
//  - no -1 is left where the caller did not put one;
//  - a changed pixel holds a region label of this call with mask 0, or
//    label 0 with mask 1 (rejected);
//  - each region is connected: every pixel labelled L by the call is
//    reachable from seed L through neighbour entries of pixels labelled L;
//  - with no neighbours a region is at most its seed pixel;
//  - a NaN contrast accepts every examined pixel, so masks stay as given.
inline void check_region_result(const RegionCase &c, const RegionResult &r)
{
    const size_t n = c.pixels();
    const uint32_t regions = c.regions();
    std::vector<uint8_t> is_seed(n, 0);
    for (uint32_t i = 0; i < regions; ++i) is_seed[c.seeds[i]] = 1;
    for (size_t p = 0; p < n; ++p) {
        const bool changed = r.labels[p] != c.labels[p] || r.mask[p] != c.mask[p];
        if (c.labels[p] > 0 || c.mask[p] != 0)
            FUZZ_CHECK(!changed, "a pixel the caller excluded is left alone");
        if (r.labels[p] == -1)
            FUZZ_CHECK(c.labels[p] == -1, "no -1 is left that the caller did not put there");
        if (!changed) continue;
        const bool joined = r.labels[p] >= 1 && static_cast<uint32_t>(r.labels[p]) <= regions &&
                            r.mask[p] == c.mask[p];
        const bool rejected = r.labels[p] == 0 && r.mask[p] == 1;
        FUZZ_CHECK(joined || rejected,
                   "an examined pixel joins a region of the call or is rejected");
        if (c.n_neighbors == 0)
            FUZZ_CHECK(is_seed[p], "without neighbours only seed pixels are examined");
        if (std::isnan(c.contrast))
            FUZZ_CHECK(!rejected, "a NaN contrast accepts every examined pixel");
    }

    // Connectivity of every region the call grew.
    std::vector<uint8_t> reached(n, 0);
    std::vector<uint64_t> stack;
    for (uint32_t i = 0; i < regions; ++i) {
        const int16_t label = static_cast<int16_t>(i + 1);
        const uint64_t seed = c.seeds[i];
        if (r.labels[seed] != label || c.labels[seed] == label || reached[seed]) continue;
        reached[seed] = 1;
        stack.assign(1, seed);
        while (!stack.empty()) {
            const uint64_t p = stack.back();
            stack.pop_back();
            for (unsigned k = 0; k < c.n_neighbors; ++k) {
                const uint64_t q = c.neighbors[p * c.n_neighbors + k];
                if (!reached[q] && r.labels[q] == label && c.labels[q] != label) {
                    reached[q] = 1;
                    stack.push_back(q);
                }
            }
        }
    }
    for (size_t p = 0; p < n; ++p)
        if (r.labels[p] > 0 && r.labels[p] != c.labels[p])
            FUZZ_CHECK(reached[p], "every pixel of a region is reachable from its seed");
}

#ifdef GRIDKERNELS_FUZZ_REFERENCE
// The same call on the literal transcriptions, in plain arrays.
inline RegionResult run_reference(const RegionCase &c, Grower g, uint32_t n_seeds)
{
    RegionResult r{c.labels, c.mask};
    const uint64_t *neighbors = c.null_neighbors ? nullptr : c.neighbors.data();
    if (g == Grower::mask)
        reference::extract_mask(c.image.data(), r.labels.data(), r.mask.data(), c.seeds.data(),
                                neighbors, n_seeds, c.n_neighbors, c.contrast, c.dark_level);
    else
        reference::extract_mask_er(c.image.data(), c.ref_image.data(), r.labels.data(),
                                   r.mask.data(), c.seeds.data(), neighbors, n_seeds,
                                   c.n_neighbors, c.contrast);
    return r;
}
#endif

// Checks that involve more calls:
//  - no seed: nothing is read or written (all arrays inaccessible);
//  - the status entry point gives the same bits, on one thread and (one
//    case in four) on three;
//  - reversing the slots of every neighbour row changes nothing;
//  - seeds past the label range are ignored: the call equals the call
//    with only the first 32767 seeds.
inline RegionResult check_region_calls(RegionRunner &runner, const RegionCase &c, Grower g)
{
    const RegionResult r = runner.run(c, g, c.n_seeds());
    check_region_result(c, r);
    // (A call with more seeds than labels is held to the call with fewer
    // below; the transcription's one heap of them all is slow.)
    const bool many = c.n_seeds() > max_regions;
#ifdef GRIDKERNELS_FUZZ_REFERENCE
    if (!many)
        FUZZ_CHECK(run_reference(c, g, c.n_seeds()) == r,
                   "the library grows regions as the transcription does");
#endif
    FUZZ_CHECK(runner.run(c, g, c.n_seeds(), Entry{true, gk_options_default()}) == r,
               "the status entry point gives the plain export's bits");
    FUZZ_CHECK(runner.run(c, g, c.n_seeds(),
                          Entry{true, gk_options_default(), nullptr, GK_OK, true}) == r,
               "sg_grow with the table gives the plain export's bits");
    // (Starting threads costs more than most of these calls: one case in
    // four, and not with 32767 seeds and more, which the thread tests
    // cover.)
    if (c.pixels() % 4 == 1 && !many)
        FUZZ_CHECK(runner.run(c, g, c.n_seeds(), Entry{true, {sizeof(gk_options), 3, GK_PATH_AUTO}}) == r,
                   "three threads give the bits of one");
    if (c.seeds.empty()) {
        FUZZ_CHECK(r.labels == c.labels && r.mask == c.mask, "no seed changes nothing");
        return r;
    }

    if (many) {
        FUZZ_CHECK(runner.run(c, g, max_regions) == r, "seeds past the label range grow nothing");
        return r;
    }

    RegionCase reversed = c;
    for (size_t p = 0; p < c.pixels(); ++p)
        for (unsigned k = 0; k < c.n_neighbors; ++k)
            reversed.neighbors[p * c.n_neighbors + k] =
                c.neighbors[p * c.n_neighbors + (c.n_neighbors - 1 - k)];
    FUZZ_CHECK(runner.run(reversed, g, c.n_seeds()) == r,
               "the slot order within a neighbour row changes nothing");
    return r;
}

}  // namespace fuzz

#endif
