// Fuzz target: extract_mask_er over small images with guarded arrays,
// preset labels and masks, random or grid neighbour tables and odd
// scalars.
#include "region_case.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    RegionCase c = decode_region(in);
    // Now and then test the image itself, to compare with extract_mask.
    const bool same_image = in.below(4) == 0;
    if (same_image) c.ref_image = c.image;
    static RegionRunner runner;
    const RegionResult r = check_region_calls(runner, c, Grower::mask_er);

    // A seed that is rejected leaves its region empty: with the first
    // seed's pixel open, it ends labelled 1, or unlabelled and masked.
    if (!c.seeds.empty()) {
        const uint64_t seed = c.seeds[0];
        if (c.labels[seed] <= 0 && c.mask[seed] == 0)
            FUZZ_CHECK(r.labels[seed] == 1 || (r.labels[seed] == 0 && r.mask[seed] == 1),
                       "the first open seed is examined");
        if (r.mask[seed] == 1 && c.mask[seed] == 0) {
            bool label_one_used = false;
            for (size_t p = 0; p < c.pixels(); ++p)
                label_one_used = label_one_used || (r.labels[p] == 1 && c.labels[p] != 1);
            FUZZ_CHECK(!label_one_used, "a rejected first seed leaves region 1 empty");
        }
    }
    // Testing the image itself is extract_mask with dark_level 0.
    if (same_image) {
        RegionCase plain = c;
        plain.dark_level = 0;
        FUZZ_CHECK(runner.run(plain, Grower::mask, c.n_seeds()) == r,
                   "extract_mask_er on the image itself is extract_mask with dark_level 0");
    }
    return 0;
}
