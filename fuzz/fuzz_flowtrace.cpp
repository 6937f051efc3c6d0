// Fuzz target: flowtrace (Heun with step-size control) on small grids with
// guarded planes and seeds.
#include "tracer_case.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const TracerCase c = decode_tracer(in);
    static TracerRunner runner;
    const Outcome out = check_common(runner, c, Tracer::heun);
    check_heun(c, Tracer::heun, out);
    return 0;
}
