// Fuzz target: flowtrace_rasterize on small grids with guarded planes,
// seeds and raster. Besides the checks shared with the other tracers:
//  - it writes back exactly the positions flowtrace writes back (bits);
//  - every raster byte keeps its value or becomes 1 (the raster starts
//    with a pattern that holds no 1);
//  - seeds are independent: traced one at a time, each gives the same
//    position, and the union of their marks is the marks of the call;
//  - the marks of one traced seed include its own node and form one
//    4-connected set.
#include "tracer_case.h"

#include <cmath>
#include <vector>

using namespace fuzz;

namespace {

int64_t node(double t) { return static_cast<int64_t>(std::floor(t + 0.5)); }

// Whether the bytes equal to 1 form one 4-connected set containing
// (row, col).
bool connected_from(const std::vector<uint8_t> &raster, uint64_t n_rows,
                    uint64_t n_cols, int64_t row, int64_t col)
{
    size_t marked = 0;
    for (uint8_t b : raster) marked += b == 1;
    const auto at = [&](int64_t r, int64_t c) { return static_cast<size_t>(r) * n_cols + static_cast<size_t>(c); };
    if (raster[at(row, col)] != 1) return false;
    std::vector<uint8_t> seen(raster.size(), 0);
    std::vector<std::pair<int64_t, int64_t>> stack{{row, col}};
    seen[at(row, col)] = 1;
    size_t reached = 0;
    while (!stack.empty()) {
        const auto [r, c] = stack.back();
        stack.pop_back();
        ++reached;
        const int64_t next[4][2] = {{r - 1, c}, {r + 1, c}, {r, c - 1}, {r, c + 1}};
        for (const auto &n : next) {
            if (n[0] < 0 || n[1] < 0 || n[0] >= static_cast<int64_t>(n_rows) ||
                n[1] >= static_cast<int64_t>(n_cols))
                continue;
            const size_t i = at(n[0], n[1]);
            if (raster[i] == 1 && !seen[i]) {
                seen[i] = 1;
                stack.push_back({n[0], n[1]});
            }
        }
    }
    return reached == marked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const TracerCase c = decode_tracer(in);
    static TracerRunner runner;
    const Outcome out = check_common(runner, c, Tracer::rasterize);
    check_heun(c, Tracer::rasterize, out);

    const Outcome plain = runner.run(c, Tracer::heun, c.backward, c.step);
    for (size_t s = 0; s < c.ys.size(); ++s)
        FUZZ_CHECK(same_bits(out.ys[s], plain.ys[s]) && same_bits(out.xs[s], plain.xs[s]),
                   "flowtrace_rasterize writes back the positions of flowtrace");

    for (size_t i = 0; i < c.raster.size(); ++i)
        FUZZ_CHECK(out.raster[i] == c.raster[i] || out.raster[i] == 1,
                   "a raster byte is marked with 1 or keeps its value");

    std::vector<uint8_t> union_of_seeds(c.raster.size(), 0);
    TracerCase one = c;
    for (size_t s = 0; s < c.ys.size(); ++s) {
        one.ys.assign(1, c.ys[s]);
        one.xs.assign(1, c.xs[s]);
        const Outcome alone = runner.run(one, Tracer::rasterize, c.backward, c.step,
                                         /*with_raster_pattern=*/false);
        FUZZ_CHECK(same_bits(alone.ys[0], out.ys[s]) && same_bits(alone.xs[0], out.xs[s]),
                   "a seed traced alone ends where it ends among the others");
        for (size_t i = 0; i < alone.raster.size(); ++i) {
            FUZZ_CHECK(alone.raster[i] <= 1, "only 1 is written into the raster");
            if (alone.raster[i] == 1) union_of_seeds[i] = 1;
        }
        if (traced(c, Tracer::rasterize, c.ys[s], c.xs[s]))
            FUZZ_CHECK(connected_from(alone.raster, c.n_rows, c.n_cols, node(c.ys[s]),
                                      node(c.xs[s])),
                       "one seed's marks hold its node and are 4-connected");
    }
    for (size_t i = 0; i < c.raster.size(); ++i)
        FUZZ_CHECK(union_of_seeds[i] == (out.raster[i] == 1 ? 1 : 0),
                   "the marks of a call are the union of its seeds' marks");
    return 0;
}
