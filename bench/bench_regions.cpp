// Region-growing rows beside the table exports' pairs of bench_main.cpp,
// registered from here, all in the same run:
//
//   BM_W4_extract_mask/grid, BM_W5_extract_mask_er/grid
//       the 2048 x 2048 blob image of BM_W4/BM_W5 on the implicit
//       8-connected grid (sg_extract_mask_grid, sg_extract_mask_er_grid)
//   BM_R5_scene/grid          a 2048 x 2048 photograph-like image (flat
//                             objects over a shaded backdrop, little noise)
//   BM_R6_quantised/grid      the W4 image in 8 grey levels: plateaus of
//                             equal values, the queue's ties
//   BM_R1_volume_26/grid      a 256^3 blob volume, 26-connected (its table
//                             would take 3.5 GB)
//   BM_R2_large_2d/grid       a 16384 x 16384 blob image, 8-connected (its
//                             table would take 16 GiB)
//   BM_R3_discs/grid_threads:N     a 4096 x 4096 image of 2025 separate
//                             discs, a seed in each, 8-connected, on N threads
//                             (N = 1, 2, 4, 8 and all cores)
//   BM_R7_touching_blobs/grid_threads:N   2000 overlapping Gaussian blobs
//                             on a 4096 x 4096 image, a seed at each centre,
//                             contrast 2^-9: regions that touch
//   BM_R4_one_region/grid_threads:N   2025 seeds on one 4096 x 4096 plateau
//                             that the first region takes whole: every later
//                             region conflicts with it
// The threaded rows report wall time and the process's CPU time.
//
// Counters as in bench_main.cpp (pixels/s per examined pixel), and
//   bitexact     W4, W5, R5, R6: equal to the transcription's result with
//                the table (W4's, which serves every 2048 x 2048 image); R1, R2 (whose tables do not fit): equal to the same
//                call taken through the general n-D code, on the grid with
//                a leading axis of length 1 added (every pixel is then a
//                border pixel, and the fast paths are not used)
//   peak_bytes   peak live bytes the call allocated (queue and undo record)
//   array_bytes  the caller's image, labels and mask
//   table_bytes  what the table of the same grid would take
#include "alloc_tracking.h"
#include "workloads.h"

#include <benchmark/benchmark.h>
#include <reference.h>
#include <seedgrow.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

namespace {

// The contrast of BM_W4 and BM_W5 (bench_main.cpp), used by every row but
// the single plateau's (1: every pixel joins).
constexpr float w4_contrast = 0x1.0p-10f;

bool smoke()
{
    const char *s = std::getenv("GRIDKERNELS_BENCH_SMOKE");
    return s != nullptr && *s != '\0' && std::strcmp(s, "0") != 0;
}

// The image of BM_W4 and BM_W5 (bench_main.cpp makes it with the same
// arguments), the large image, and the volume.
const bench::ImageWorkload &w4_image()
{
    static const bench::ImageWorkload w =
        bench::make_image_workload(smoke() ? 256 : 2048, 8, 0xb10b5);
    return w;
}

const bench::ImageWorkload &scene_image()
{
    static const bench::ImageWorkload w = bench::make_scene_workload(smoke() ? 256 : 2048, 8, 0x5ce7e);
    return w;
}

const bench::ImageWorkload &quantised_image()
{
    static const bench::ImageWorkload w = [] {
        bench::ImageWorkload q = bench::make_image_workload(smoke() ? 256 : 2048, 8, 0xb10b5, false);
        bench::quantise(q, 8);
        return q;
    }();
    return w;
}

const bench::ImageWorkload &large_image()
{
    static const bench::ImageWorkload w =
        bench::make_image_workload(smoke() ? 1024 : 16384, 8, 0x1a26e, false);
    return w;
}

const bench::ImageWorkload &discs(bool joined)
{
    static const bench::ImageWorkload separate =
        bench::make_disc_workload(smoke() ? 512 : 4096, smoke() ? 6 : 45, 0xd15c, false);
    static const bench::ImageWorkload plateau =
        bench::make_disc_workload(smoke() ? 512 : 4096, smoke() ? 6 : 45, 0xd15c, true);
    return joined ? plateau : separate;
}

const bench::ImageWorkload &touching_blobs()
{
    static const bench::ImageWorkload w =
        bench::make_touching_blobs_workload(smoke() ? 512 : 4096, smoke() ? 32 : 2000, 0xb70b5);
    return w;
}

const bench::VolumeWorkload &volume()
{
    static const bench::VolumeWorkload w = bench::make_volume_workload(smoke() ? 32 : 256, 4, 0x301);
    return w;
}

// One grid call: the image, the grid, the seeds, which test.
struct GridCall {
    const uint8_t *image, *ref_image;  // ref_image null: extract_mask
    std::vector<uint64_t> seeds;
    sg_grid grid;
    uint64_t pixels;
    float contrast = w4_contrast;

    gk_status run(int16_t *labels, uint8_t *mask, const gk_options *options) const
    {
        return run_on(grid, labels, mask, options);
    }
    gk_status run_on(const sg_grid &g, int16_t *labels, uint8_t *mask,
                     const gk_options *options) const
    {
        const auto n = static_cast<uint32_t>(seeds.size());
        return ref_image == nullptr
                   ? sg_extract_mask_grid(image, labels, mask, seeds.data(), n, &g, contrast,
                                          0.0f, options)
                   : sg_extract_mask_er_grid(image, ref_image, labels, mask, seeds.data(), n,
                                             &g, contrast, options);
    }
    // The same grid with a leading axis of length 1: the same neighbours
    // (offsets that step along the new axis leave the grid), the same
    // radius, all taken through the general code.
    sg_grid lifted() const
    {
        static const uint32_t by_radius[4][4] = {{0}, {2, 0}, {4, 8}, {6, 18, 26}};
        static const uint32_t lifted_by_radius[4][4] = {{0}, {4, 0}, {6, 18}, {8, 32, 64}};
        sg_grid g{};
        g.ndim = grid.ndim + 1;
        g.shape[0] = 1;
        for (uint32_t d = 0; d < grid.ndim; ++d) g.shape[d + 1] = grid.shape[d];
        for (uint32_t r = 0; r < grid.ndim; ++r)
            if (by_radius[grid.ndim][r] == grid.connectivity)
                g.connectivity = lifted_by_radius[grid.ndim][r];
        return g;
    }
};

sg_grid grid_of(uint32_t ndim, uint64_t side, uint32_t connectivity)
{
    sg_grid g{};
    g.ndim = ndim;
    g.connectivity = connectivity;
    for (uint32_t d = 0; d < ndim; ++d) g.shape[d] = side;
    return g;
}

struct Outcome {
    std::vector<int16_t> labels;
    std::vector<uint8_t> mask;
    uint64_t examined() const
    {
        uint64_t n = 0;
        for (size_t p = 0; p < labels.size(); ++p) n += (labels[p] > 0) + (mask[p] != 0);
        return n;
    }
    bool operator==(const Outcome &o) const { return labels == o.labels && mask == o.mask; }
};

// The transcription's result on an image of W4's size, through W4's table,
// once per test.
const Outcome &transcription_result(const bench::ImageWorkload &w, bool er)
{
    static std::map<std::pair<const bench::ImageWorkload *, bool>, std::unique_ptr<Outcome>> cache;
    auto &slot = cache[{&w, er}];
    if (!slot) {
        const bench::ImageWorkload &table = w4_image();
        slot = std::make_unique<Outcome>(
            Outcome{std::vector<int16_t>(w.pixels(), 0), std::vector<uint8_t>(w.pixels(), 0)});
        const auto n = static_cast<uint32_t>(w.seeds.size());
        if (er)
            reference::extract_mask_er(w.image.data(), w.ref_image.data(), slot->labels.data(),
                                       slot->mask.data(), w.seeds.data(), table.neighbors.data(), n,
                                       bench::ImageWorkload::n_neighbors, w4_contrast);
        else
            reference::extract_mask(w.image.data(), slot->labels.data(), slot->mask.data(),
                                    w.seeds.data(), table.neighbors.data(), n,
                                    bench::ImageWorkload::n_neighbors, w4_contrast, 0.0f);
    }
    return *slot;
}

// What the first (untimed) call of a benchmark showed, kept for its
// repetitions.
struct FirstCall {
    bench::AllocationFigures allocations{};
    uint64_t examined = 0;
    int exact = 0;  // 1: equal to the independent result (see bitexact)
    gk_status status = GK_OK;
};

// The call through the general code (GridCall::lifted), once per call.
const Outcome &general_path_result(const std::string &key, const GridCall &call)
{
    static std::map<std::string, std::unique_ptr<Outcome>> cache;
    auto &slot = cache[key];
    if (!slot) {
        slot = std::make_unique<Outcome>(Outcome{std::vector<int16_t>(call.pixels, 0),
                                                 std::vector<uint8_t>(call.pixels, 0)});
        const sg_grid g = call.lifted();
        if (call.run_on(g, slot->labels.data(), slot->mask.data(), nullptr) != GK_OK)
            slot->labels.clear();  // compares unequal
    }
    return *slot;
}

void bm_grid(benchmark::State &state, const std::string &key, const GridCall &call,
             const Outcome *expected, const gk_options options)
{
    static std::map<std::string, FirstCall> first_calls;
    Outcome out{std::vector<int16_t>(call.pixels, 0), std::vector<uint8_t>(call.pixels, 0)};
    auto found = first_calls.find(key);
    if (found == first_calls.end()) {
        FirstCall f;
        bench::open_allocation_window();
        f.status = call.run(out.labels.data(), out.mask.data(), &options);
        f.allocations = bench::close_allocation_window();
        f.examined = out.examined();
        // Rows of one workload (thread counts) share the general-path result.
        f.exact = out == (expected != nullptr ? *expected
                                              : general_path_result(key.substr(0, key.find('/')), call));
        found = first_calls.emplace(key, f).first;
    }
    const FirstCall &f = found->second;
    if (f.status != GK_OK) {
        state.SkipWithError("the call failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::memset(out.labels.data(), 0, out.labels.size() * sizeof(int16_t));
        std::memset(out.mask.data(), 0, out.mask.size());
        state.ResumeTiming();
        call.run(out.labels.data(), out.mask.data(), &options);
        benchmark::ClobberMemory();
    }
    state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(f.examined),
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["examined"] = static_cast<double>(f.examined);
    state.counters["bitexact"] = f.exact;
    state.counters["allocs"] = static_cast<double>(f.allocations.allocations);
    state.counters["peak_bytes"] = static_cast<double>(f.allocations.peak_bytes);
    state.counters["array_bytes"] = static_cast<double>(call.pixels * 4);
    state.counters["table_bytes"] = static_cast<double>(call.pixels * call.grid.connectivity * 8);
    std::string size;
    for (uint32_t d = 0; d < call.grid.ndim; ++d)
        size += (d ? "x" : "") + std::to_string(call.grid.shape[d]);
    state.SetLabel(size + ", " + std::to_string(call.grid.connectivity) + "-connected, " +
                   std::to_string(call.seeds.size()) + " seeds");
}

void register_grid(const std::string &name, std::function<GridCall()> make,
                   std::function<const Outcome *()> expected, int32_t threads)
{
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) {
        static std::map<std::string, std::unique_ptr<GridCall>> calls;
        auto &slot = calls[name];
        if (!slot) slot = std::make_unique<GridCall>(make());
        bm_grid(s, name, *slot, expected(), gk_options{sizeof(gk_options), threads, GK_PATH_AUTO});
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

GridCall image_call(const bench::ImageWorkload &w, bool er)
{
    return GridCall{w.image.data(), er ? w.ref_image.data() : nullptr, w.seeds,
                    grid_of(2, w.width, 8), w.pixels()};
}

const bool registered = [] {
    for (bool er : {false, true}) {
        const std::string base = er ? "BM_W5_extract_mask_er" : "BM_W4_extract_mask";
        register_grid(base + "/grid", [er] { return image_call(w4_image(), er); },
                      [er] { return &transcription_result(w4_image(), er); }, 1);
    }
    register_grid("BM_R5_scene/grid", [] { return image_call(scene_image(), false); },
                  [] { return &transcription_result(scene_image(), false); }, 1);
    register_grid("BM_R6_quantised/grid", [] { return image_call(quantised_image(), false); },
                  [] { return &transcription_result(quantised_image(), false); }, 1);
    register_grid("BM_R1_volume_26/grid", [] {
        const bench::VolumeWorkload &v = volume();
        return GridCall{v.image.data(), nullptr, v.seeds, grid_of(3, v.side, 26), v.pixels()};
    }, [] { return static_cast<const Outcome *>(nullptr); }, 1);
    register_grid("BM_R2_large_2d/grid", [] {
        const bench::ImageWorkload &w = large_image();
        return GridCall{w.image.data(), nullptr, w.seeds, grid_of(2, w.width, 8), w.pixels()};
    }, [] { return static_cast<const Outcome *>(nullptr); }, 1);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (bool joined : {false, true})
        for (int threads : {1, 2, 4, 8, cores}) {
            if (threads == 8 && cores == 8) continue;
            const std::string name = std::string(joined ? "BM_R4_one_region" : "BM_R3_discs") +
                                     "/grid_threads:" + std::to_string(threads);
            register_grid(name, [joined] {
                const bench::ImageWorkload &w = discs(joined);
                return GridCall{w.image.data(), nullptr, w.seeds, grid_of(2, w.width, 8),
                                w.pixels(), joined ? 1.0f : w4_contrast};
            }, [] { return static_cast<const Outcome *>(nullptr); }, threads);
        }
    for (int threads : {1, 2, 4, 8, cores}) {
        if (threads == 8 && cores == 8) continue;
        register_grid("BM_R7_touching_blobs/grid_threads:" + std::to_string(threads), [] {
            const bench::ImageWorkload &w = touching_blobs();
            return GridCall{w.image.data(), nullptr, w.seeds, grid_of(2, w.width, 8), w.pixels(),
                            0x1.0p-9f};
        }, [] { return static_cast<const Outcome *>(nullptr); }, threads);
    }
    return true;
}();

}  // namespace
