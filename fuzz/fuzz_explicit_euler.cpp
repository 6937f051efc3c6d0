// Fuzz target: explicit_euler on small grids with guarded planes and seeds.
#include "tracer_case.h"

#include <cmath>

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const TracerCase c = decode_tracer(in);
    static TracerRunner runner;
    const Outcome out = check_common(runner, c, Tracer::euler);

    // A zero step moves no seed, numerically, as long as no velocity
    // overflows (four terms of at most 1e300 stay finite).
    bool moderate = true;
    for (const auto &plane : c.planes)
        for (double d : plane) moderate = moderate && std::fabs(d) <= 1e300;
    if (c.step == 0 && moderate) {
        for (size_t s = 0; s < c.ys.size(); ++s)
            FUZZ_CHECK(out.ys[s] == c.ys[s] || (std::isnan(out.ys[s]) && std::isnan(c.ys[s])),
                       "a zero step keeps every seed's row");
        for (size_t s = 0; s < c.xs.size(); ++s)
            FUZZ_CHECK(out.xs[s] == c.xs[s] || (std::isnan(out.xs[s]) && std::isnan(c.xs[s])),
                       "a zero step keeps every seed's column");
    }
    return 0;
}
