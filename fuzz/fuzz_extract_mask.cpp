// Fuzz target: extract_mask over small images with guarded arrays, preset
// labels and masks, random or grid neighbour tables and odd scalars.
#include "region_case.h"

#include <cmath>

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const RegionCase c = decode_region(in);
    static RegionRunner runner;
    const RegionResult r = check_region_calls(runner, c, Grower::mask);

    // With a contrast that is not negative (nor NaN) a seed's threshold
    // never exceeds its own value, so the first seed joins region 1 if its
    // pixel is open.
    if (!c.seeds.empty() && c.contrast >= 0) {
        const uint64_t seed = c.seeds[0];
        if (c.labels[seed] <= 0 && c.mask[seed] == 0)
            FUZZ_CHECK(r.labels[seed] == 1, "the first open seed joins region 1");
    }
    // A NaN dark_level never halves the coefficient, and neither does a
    // dark_level of -infinity.
    if (std::isnan(c.dark_level)) {
        RegionCase never = c;
        never.dark_level = -INFINITY;
        FUZZ_CHECK(runner.run(never, Grower::mask, c.n_seeds()) == r,
                   "a NaN dark_level never halves the coefficient");
    }
    return 0;
}
