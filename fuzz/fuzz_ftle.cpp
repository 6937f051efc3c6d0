// Fuzz target: ft_ftle on small 2-D and 3-D seed grids, with and without
// the delta stencil, its inputs in read-only guarded buffers. Checks: the
// status is GK_ERR_ARGUMENT exactly when the arguments are invalid, and
// then sigma is untouched; otherwise the result is the same bits on one
// thread and on several, NaN wherever a stopped particle enters the
// seed's differences, and (where available) the transcription's bits.
#include <sys/mman.h>

#include <vector>

#include "flowtrace_ftle.h"
#include "fuzz_input.h"
#include "guarded_alloc.h"

#ifdef GRIDKERNELS_FUZZ_REFERENCE
#include "ftle_reference.h"
#endif

using namespace fuzz;

namespace {

// Comparing through the bit pattern tells 0.0 from -0.0 and lets a NaN equal itself, which == on
// doubles would not.
uint64_t bits(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Half of the draws hit a special value; the rest span -4 to 4 for a duration and 0 to 8
// otherwise. A unit() of 0.25 gives (0.5 - 1) * 4 = -2 as a duration and 2 as a delta.
double scalar(FuzzInput &in, bool duration)
{
    switch (in.below(16)) {
    case 0: return 0.0;
    case 1: return -0.0;
    case 2: return nan_d();
    case 3: return inf_d();
    case 4: return -inf_d();
    case 5: return in.raw_double();
    case 6: return 1e-300;
    case 7: return duration ? -15.0 : 1e300;
    default: return (in.unit() * 2 - (duration ? 1 : 0)) * 4;
    }
}

// Strictly monotone coordinates, or (now and then) not.
std::vector<double> axis(FuzzInput &in, uint64_t n)
{
    std::vector<double> x(n);
    const double sign = in.below(2) ? 1.0 : -1.0;
    double at = coordinate(in, 8);
    for (uint64_t i = 0; i < n; ++i) {
        x[i] = at;
        // A zero step repeats the previous coordinate. A huge start such as 1e300 absorbs every
        // step, so that axis is constant too.
        at = at + sign * (in.below(32) == 0 ? 0.0 : 0.01 + in.unit());
    }
    // The n > 0 test comes first because index_below takes a remainder by n.
    if (n > 0 && in.below(32) == 0) x[in.index_below(n)] = coordinate(in, 8);
    return x;
}

// The first pair sets the direction and the loop holds later pairs to it. An equal first pair
// counts as descending there, so {1, 1, 0} passes the loop and only the last line rejects it.
bool strictly_monotone(const std::vector<double> &x)
{
    for (double v : x)
        if (!std::isfinite(v)) return false;
    for (size_t i = 2; i < x.size(); ++i)
        if ((x[1] > x[0]) ? !(x[i] > x[i - 1]) : !(x[i] < x[i - 1])) return false;
    return x.size() < 2 || x[1] != x[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    static GuardedBuffer coords_buf[3], positions_buf, reached_buf, sigma_buf, many_buf;

    const int ndim = in.below(2) ? 3 : 2;
    const double delta = in.below(2) ? 0.0 : scalar(in, false);
    const double T = scalar(in, true);
    // False for zero, negative and NaN deltas, but true for +infinity, which gets stencil-sized
    // arrays although the call is invalid.
    const bool with_delta = delta > 0;
    ft_seed_grid grid{};
    // Now and then a dimension count the library has no grids of.
    const int32_t bad_ndims[] = {0, 1, 4, -1};
    // Only the struct gets the bad count; the local ndim still sizes every array below.
    grid.ndim = in.below(64) == 0 ? bad_ndims[in.below(4)] : ndim;
    grid.reserved = in.below(64) == 0 ? 1 : 0;
    std::vector<std::vector<double>> coords(3);
    // delta >= 0 turns away NaN but admits -0.0. A negative T is valid.
    bool valid = grid.ndim == ndim && grid.reserved == 0 && delta >= 0 && std::isfinite(delta) &&
                 T != 0 && std::isfinite(T);
    uint64_t seeds = 1;
    for (int a = 0; a < ndim; ++a) {
        grid.shape[a] = in.below(16) == 0 ? in.below(2) : 2 + in.below(5);
        seeds *= grid.shape[a];
        coords[a] = axis(in, grid.shape[a]);
        // With a delta the axes don't affect validity, so they are left out more often.
        const bool given = with_delta ? in.below(4) != 0 : in.below(32) != 0;
        grid.coords[a] = given ? coords_buf[a].place_copy(coords[a]) : nullptr;
        coords_buf[a].protect(PROT_READ);
        if (!with_delta && (grid.shape[a] < 2 || !given || !strictly_monotone(coords[a])))
            valid = false;
    }
    // With a delta each seed owns 2 * ndim consecutive particles: a 2 x 2 x 2 grid has 8 * 6 = 48,
    // each with 3 coordinates.
    const uint64_t particles = seeds * (with_delta ? 2 * ndim : 1);
    std::vector<double> positions(particles * ndim);
    for (double &p : positions) p = in.below(4) == 0 ? coefficient(in) : gentle_coefficient(in);
    std::vector<uint8_t> reached(particles);
    for (uint8_t &r : reached) r = in.below(8) != 0;
    const bool use_reached = in.below(2) != 0;
    const bool null_positions = in.below(32) == 0, null_sigma = in.below(32) == 0;
    // Null arrays are an error only if there are seeds; an empty grid stays valid.
    if (seeds > 0 && (null_positions || null_sigma)) valid = false;
    gk_options o = gk_options_default();
    o.threads = static_cast<int32_t>(in.below(4)) + 1;

    const double *pos = null_positions ? nullptr : positions_buf.place_copy(positions);
    positions_buf.protect(PROT_READ);
    const uint8_t *reach = use_reached ? reached_buf.place_copy(reached) : nullptr;
    reached_buf.protect(PROT_READ);
    double *sigma = null_sigma ? nullptr : sigma_buf.place<double>(seeds);
    // The fill value lets a rejected call show that it wrote nothing.
    if (sigma != nullptr)
        for (uint64_t p = 0; p < seeds; ++p) sigma[p] = -7.0;

    const gk_status status = ft_ftle(&grid, delta, pos, reach, T, sigma, &o);
    FUZZ_CHECK(status == (valid ? GK_OK : GK_ERR_ARGUMENT), "status as the arguments say");
    if (status != GK_OK) {
        if (sigma != nullptr)
            for (uint64_t p = 0; p < seeds; ++p) FUZZ_CHECK(sigma[p] == -7.0, "nothing written");
        return 0;
    }
    if (seeds == 0) return 0;

    // One thread against several.
    gk_options one = gk_options_default();
    // A separate buffer, so the first result stays available for the comparison.
    double *again = many_buf.place<double>(seeds);
    FUZZ_CHECK(ft_ftle(&grid, delta, pos, reach, T, again, &one) == GK_OK, "second call");
    for (uint64_t p = 0; p < seeds; ++p) FUZZ_CHECK(bits(again[p]) == bits(sigma[p]), "threads");

    // A stopped particle of the seed's own stencil makes it NaN.
    if (use_reached)
        for (uint64_t p = 0; p < seeds; ++p) {
            bool stopped = false;
            if (with_delta) {
                for (int q = 0; q < 2 * ndim; ++q) stopped = stopped || !reached[p * 2 * ndim + q];
            } else {
                stopped = !reached[p];
                uint64_t stride = 1, rest = p;
                // The last axis varies fastest, so the walk starts there with stride 1. On a 2 x 3
                // grid, p = 4 looks at 3 and 5 along the last axis, then at 1 and itself along the
                // first, since an edge node stands in for its missing neighbour.
                for (int a = ndim - 1; a >= 0; --a) {
                    const uint64_t node = rest % grid.shape[a];
                    rest /= grid.shape[a];
                    const uint64_t lo = node > 0 ? p - stride : p;
                    const uint64_t hi = node + 1 < grid.shape[a] ? p + stride : p;
                    stopped = stopped || !reached[lo] || !reached[hi];
                    stride *= grid.shape[a];
                }
            }
            if (stopped) FUZZ_CHECK(bits(sigma[p]) == 0x7ff8000000000000ull, "stopped: NaN");
        }
    // sigma[p] == sigma[p] fails only for NaN, so every NaN result must carry this one pattern.
    for (uint64_t p = 0; p < seeds; ++p)
        FUZZ_CHECK(sigma[p] == sigma[p] || bits(sigma[p]) == 0x7ff8000000000000ull, "one NaN");

#ifdef GRIDKERNELS_FUZZ_REFERENCE
    std::vector<double> expected(seeds);
    ft_seed_grid g = grid;
    // The reference reads the plain vectors, so an axis passed as null to the library is present
    // here.
    for (int a = 0; a < ndim; ++a) g.coords[a] = coords[a].data();
    reference::ftle(&g, delta, positions.data(), use_reached ? reached.data() : nullptr, T,
                    expected.data(), nullptr);
    for (uint64_t p = 0; p < seeds; ++p)
        FUZZ_CHECK(bits(expected[p]) == bits(sigma[p]), "the transcription's bits");
#endif
    return 0;
}
