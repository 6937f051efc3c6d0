// Benchmarks of the five exports. Every workload is timed twice in one run:
// through the built shared libraries (".../library") and through the
// literal transcriptions the tests compare against (".../reference").
//
//   BM_W1_flowtrace         flowtrace on the 513 x 513-node double gyre
//   BM_W1_flowtrace_small   the same on 65 x 65 nodes (fits in L1/L2)
//   BM_W1_flowtrace_large   the same on 4097 x 4097 nodes (1 GiB of planes)
//   BM_W2_flowtrace_rasterize, BM_W3_explicit_euler   on the 513 x 513 field
//   BM_W4_extract_mask, BM_W5_extract_mask_er   2048 x 2048 blob image
//   BM_W1_flowtrace_threads, BM_W2_flowtrace_rasterize_threads,
//   BM_W3_explicit_euler_threads   W1, W2, W3 through ft_trace on 1, 2, 4,
//                     8 and all cores: wall time, and the CPU time of all
//                     threads
//   BM_W1.._W3 .../path=P   W1, W2, W3 through ft_trace on one thread with
//                     vector path P forced (scalar, sse2, avx2, avx512)
//
// Before timing, each benchmark makes one untimed call inside an allocation
// window and compares its results bit for bit with the transcription's:
//   bitexact          1 when positions (and raster, labels, mask) equal the
//                     transcription's bit for bit, else 0
//   allocs            operator new calls during that call
//   iterations/s      seed-loop turns per second; the turns of a call are
//                     counted by the transcription (one Heun step call, or
//                     one Euler update, per turn)
//   pixels/s          examined pixels (labelled + rejected) per second
//   queue_peak_bytes  peak live bytes allocated during the region call
//   queue_peak_candidates  peak number of queued candidates, counted by
//                     the transcription (one queue holding every seed and
//                     candidate under the full ordering)
//   bytes_per_candidate  queue_peak_bytes / queue_peak_candidates
//
// GRIDKERNELS_BENCH_SMOKE=1 shrinks every workload so that a whole run takes
// seconds (used by the smoke check); the names stay the same.

#include "alloc_tracking.h"
#include "workloads.h"

#include <benchmark/benchmark.h>
#include <flowtrace.h>
#include <reference.h>
#include <seedgrow.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using bench::FlowWorkload;
using bench::ImageWorkload;

// --- workload sizes ------------------------------------------------------

struct Sizes {
    uint64_t flow_cells = 512, small_cells = 64, large_cells = 4096;
    uint64_t n_seeds = 10000;
    uint64_t max_steps = 1000;
    uint64_t image_side = 2048;
    uint64_t seeds_per_side = 8;
};

const Sizes &sizes()
{
    static const Sizes s = [] {
        Sizes z;
        const char *smoke = std::getenv("GRIDKERNELS_BENCH_SMOKE");
        if (smoke != nullptr && *smoke != '\0' && std::strcmp(smoke, "0") != 0) {
            z.flow_cells = 64;
            z.small_cells = 8;
            z.large_cells = 512;
            z.n_seeds = 100;
            z.max_steps = 50;
            z.image_side = 256;
        }
        return z;
    }();
    return s;
}

constexpr double trace_step = 0.5;
constexpr double trace_tol = 1e-3;
constexpr int32_t forward = 0;
constexpr float region_contrast = 0x1.0p-10f;
constexpr float region_dark_level = 0.0f;

enum class Impl { library, reference };
enum class Tracer { heun, rasterize, euler };
enum class Grower { mask, mask_er };

const char *impl_name(Impl impl) { return impl == Impl::library ? "library" : "reference"; }

// --- cached workloads ------------------------------------------------------

const FlowWorkload &flow_workload(uint64_t cells)
{
    static std::map<uint64_t, std::unique_ptr<FlowWorkload>> cache;
    auto &slot = cache[cells];
    if (!slot)
        slot = std::make_unique<FlowWorkload>(
            bench::make_flow_workload(cells, sizes().n_seeds, 0x5eed0000 + cells));
    return *slot;
}

const ImageWorkload &image_workload()
{
    static const ImageWorkload w =
        bench::make_image_workload(sizes().image_side, sizes().seeds_per_side, 0xb10b5);
    return w;
}

// --- calling the two implementations -------------------------------------

// The library's extended entry point on `threads` threads and a vector path
// (GK_PATH_*), which the caller has checked this processor offers.
void run_tracer_threads(Tracer t, const FlowWorkload &w, double *ys, double *xs,
                        uint8_t *raster, int32_t threads, int32_t path = GK_PATH_AUTO)
{
    const ft_field field{w.u0.data(), w.v0.data(), w.ux.data(), w.vx.data(), w.uy.data(),
                         w.vy.data(), w.uxy.data(), w.vxy.data(), w.n_rows, w.n_cols};
    const int32_t method = t == Tracer::heun        ? FT_HEUN
                           : t == Tracer::rasterize ? FT_HEUN_RASTERIZE
                                                    : FT_EULER;
    const ft_params params{method, forward, trace_step, trace_tol, sizes().max_steps};
    const gk_options options{sizeof(gk_options), threads, path};
    if (ft_trace(&field, &params, ys, xs, w.seed_ys.size(), raster, nullptr, nullptr,
                 &options) != GK_OK)
        std::abort();
}

// threads 0: the plain export (or the transcription); otherwise the
// library's extended entry point on that many threads.
void run_tracer(Tracer t, Impl impl, const FlowWorkload &w, double *ys, double *xs,
                uint8_t *raster, int32_t threads = 0, int32_t path = GK_PATH_AUTO)
{
    if (threads != 0) return run_tracer_threads(t, w, ys, xs, raster, threads, path);
    const uint64_t n = w.seed_ys.size();
    const double *p[8] = {w.u0.data(), w.v0.data(), w.ux.data(), w.vx.data(),
                          w.uy.data(), w.vy.data(), w.uxy.data(), w.vxy.data()};
    const uint64_t steps = sizes().max_steps;
    switch (t) {
    case Tracer::heun:
        (impl == Impl::library ? ::flowtrace : reference::flowtrace)(
            p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], ys, xs, n, trace_step,
            w.n_rows, w.n_cols, forward, trace_tol, steps);
        break;
    case Tracer::rasterize:
        (impl == Impl::library ? ::flowtrace_rasterize : reference::flowtrace_rasterize)(
            p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], ys, xs, n, trace_step,
            w.n_rows, w.n_cols, forward, trace_tol, raster, steps);
        break;
    case Tracer::euler:
        (impl == Impl::library ? ::explicit_euler : reference::explicit_euler)(
            p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], ys, xs, n, trace_step,
            w.n_rows, w.n_cols, forward, steps);
        break;
    }
}

void run_grower(Grower g, Impl impl, const ImageWorkload &w, int16_t *labels, uint8_t *mask)
{
    const auto n_seeds = static_cast<uint32_t>(w.seeds.size());
    if (g == Grower::mask)
        (impl == Impl::library ? ::extract_mask : reference::extract_mask)(
            w.image.data(), labels, mask, w.seeds.data(), w.neighbors.data(), n_seeds,
            ImageWorkload::n_neighbors, region_contrast, region_dark_level);
    else
        (impl == Impl::library ? ::extract_mask_er : reference::extract_mask_er)(
            w.image.data(), w.ref_image.data(), labels, mask, w.seeds.data(),
            w.neighbors.data(), n_seeds, ImageWorkload::n_neighbors, region_contrast);
}

// --- what the transcription computes, once per workload -------------------

struct TraceBaseline {
    std::vector<double> ys, xs;
    std::vector<uint8_t> raster;
    uint64_t iterations = 0;
};

const TraceBaseline &trace_baseline(Tracer t, uint64_t cells)
{
    static std::map<std::pair<int, uint64_t>, std::unique_ptr<TraceBaseline>> cache;
    auto &slot = cache[{static_cast<int>(t), cells}];
    if (!slot) {
        const FlowWorkload &w = flow_workload(cells);
        slot = std::make_unique<TraceBaseline>();
        slot->ys = w.seed_ys;
        slot->xs = w.seed_xs;
        if (t == Tracer::rasterize) slot->raster.assign(w.n_rows * w.n_cols, 0);
        run_tracer(t, Impl::reference, w, slot->ys.data(), slot->xs.data(),
                   slot->raster.data());
        slot->iterations = reference::last_iteration_count();
    }
    return *slot;
}

struct RegionBaseline {
    std::vector<int16_t> labels;
    std::vector<uint8_t> mask;
    uint64_t examined = 0;
    uint64_t peak_candidates = 0;
};

const RegionBaseline &region_baseline(Grower g)
{
    static std::map<int, std::unique_ptr<RegionBaseline>> cache;
    auto &slot = cache[static_cast<int>(g)];
    if (!slot) {
        const ImageWorkload &w = image_workload();
        slot = std::make_unique<RegionBaseline>();
        slot->labels.assign(w.pixels(), 0);
        slot->mask.assign(w.pixels(), 0);
        run_grower(g, Impl::reference, w, slot->labels.data(), slot->mask.data());
        slot->peak_candidates = reference::last_peak_queue_length();
        for (uint64_t p = 0; p < w.pixels(); ++p)
            slot->examined += (slot->labels[p] > 0) + (slot->mask[p] != 0);
    }
    return *slot;
}

// Allocation figures and the bit comparison of one untimed call, made once
// per benchmark (Google Benchmark calls a benchmark function several times:
// for the iteration estimate and once per repetition).
struct CheckedCall {
    bench::AllocationFigures allocations{};
    bool exact = false;
};

template <class Call>
const CheckedCall &checked_call(const std::string &key, Call call)
{
    static std::map<std::string, CheckedCall> cache;
    auto found = cache.find(key);
    if (found == cache.end()) {
        CheckedCall c;
        bench::open_allocation_window();
        c.exact = call();
        c.allocations = bench::close_allocation_window();
        found = cache.emplace(key, c).first;
    }
    return found->second;
}

template <class T>
bool same_bits(const std::vector<T> &a, const std::vector<T> &b)
{
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// --- the benchmarks --------------------------------------------------------

// Whether ft_trace accepts the vector path on this processor.
bool path_available(int32_t path)
{
    const ft_field none{};
    const ft_params p{FT_HEUN, forward, trace_step, trace_tol, 0};
    const gk_options o{sizeof(gk_options), 1, path};
    return ft_trace(&none, &p, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &o) == GK_OK;
}

void bm_tracer(benchmark::State &state, Tracer t, Impl impl, uint64_t cells, int32_t threads = 0,
               int32_t path = GK_PATH_AUTO)
{
    if (path != GK_PATH_AUTO && !path_available(path)) {
        state.SkipWithError("this processor lacks the vector path");
        return;
    }
    const FlowWorkload &w = flow_workload(cells);
    const TraceBaseline &base = trace_baseline(t, cells);

    std::vector<double> ys = w.seed_ys, xs = w.seed_xs;
    std::vector<uint8_t> raster(t == Tracer::rasterize ? w.n_rows * w.n_cols : 0, 0);

    const std::string key = "trace " + std::to_string(static_cast<int>(t)) + " " +
                            impl_name(impl) + " " + std::to_string(cells) + " threads " +
                            std::to_string(threads) + " path " + std::to_string(path);
    const CheckedCall &checked = checked_call(key, [&] {
        run_tracer(t, impl, w, ys.data(), xs.data(), raster.data(), threads, path);
        return same_bits(ys, base.ys) && same_bits(xs, base.xs) &&
               same_bits(raster, base.raster);
    });

    for (auto _ : state) {
        state.PauseTiming();
        std::copy(w.seed_ys.begin(), w.seed_ys.end(), ys.begin());
        std::copy(w.seed_xs.begin(), w.seed_xs.end(), xs.begin());
        std::fill(raster.begin(), raster.end(), 0);
        state.ResumeTiming();
        run_tracer(t, impl, w, ys.data(), xs.data(), raster.data(), threads, path);
        benchmark::ClobberMemory();
    }

    state.counters["iterations/s"] = benchmark::Counter(
        static_cast<double>(base.iterations), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["iterations"] = static_cast<double>(base.iterations);
    state.counters["allocs"] = static_cast<double>(checked.allocations.allocations);
    state.counters["bitexact"] = checked.exact ? 1 : 0;
    state.counters["nodes"] = static_cast<double>(w.n_rows);
    state.SetLabel(std::to_string(w.n_rows) + "x" + std::to_string(w.n_cols) + " nodes, " +
                   std::to_string(w.seed_ys.size()) + " seeds");
}

void bm_grower(benchmark::State &state, Grower g, Impl impl)
{
    const ImageWorkload &w = image_workload();
    const RegionBaseline &base = region_baseline(g);

    std::vector<int16_t> labels(w.pixels(), 0);
    std::vector<uint8_t> mask(w.pixels(), 0);

    const std::string key =
        "grow " + std::to_string(static_cast<int>(g)) + " " + impl_name(impl);
    const CheckedCall &checked = checked_call(key, [&] {
        run_grower(g, impl, w, labels.data(), mask.data());
        return same_bits(labels, base.labels) && same_bits(mask, base.mask);
    });

    for (auto _ : state) {
        state.PauseTiming();
        std::fill(labels.begin(), labels.end(), 0);
        std::fill(mask.begin(), mask.end(), 0);
        state.ResumeTiming();
        run_grower(g, impl, w, labels.data(), mask.data());
        benchmark::ClobberMemory();
    }

    const double candidates = static_cast<double>(base.peak_candidates);
    state.counters["pixels/s"] = benchmark::Counter(
        static_cast<double>(base.examined), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["examined"] = static_cast<double>(base.examined);
    state.counters["queue_peak_bytes"] = static_cast<double>(checked.allocations.peak_bytes);
    state.counters["queue_peak_candidates"] = candidates;
    state.counters["bytes_per_candidate"] =
        candidates > 0 ? static_cast<double>(checked.allocations.peak_bytes) / candidates : 0;
    state.counters["allocs"] = static_cast<double>(checked.allocations.allocations);
    state.counters["bitexact"] = checked.exact ? 1 : 0;
    state.SetLabel(std::to_string(w.height) + "x" + std::to_string(w.width) + " pixels, " +
                   std::to_string(w.seeds.size()) + " seeds");
}

void register_pair(const std::string &name, void (*fn)(benchmark::State &, Impl))
{
    for (Impl impl : {Impl::library, Impl::reference})
        benchmark::RegisterBenchmark((name + "/" + impl_name(impl)).c_str(),
                                     [fn, impl](benchmark::State &s) { fn(s, impl); })
            ->Unit(benchmark::kMillisecond);
}

template <Tracer T>
void register_tracer(const std::string &name, uint64_t cells)
{
    for (Impl impl : {Impl::library, Impl::reference})
        benchmark::RegisterBenchmark(
            (name + "/" + impl_name(impl)).c_str(),
            [impl, cells](benchmark::State &s) { bm_tracer(s, T, impl, cells); })
            ->Unit(benchmark::kMillisecond);
}

// The scaling rows: the library's extended entry point on 1, 2, 4, 8 and
// all cores (argument "threads"), wall time beside the CPU time of all
// threads.
template <Tracer T>
void register_tracer_threads(const std::string &name, uint64_t cells)
{
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    auto *b = benchmark::RegisterBenchmark(
        name.c_str(), [cells](benchmark::State &s) {
            bm_tracer(s, T, Impl::library, cells, static_cast<int32_t>(s.range(0)));
        });
    b->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
    for (int n : {1, 2, 4, 8})
        if (n < cores) b->Arg(n);
    b->Arg(cores);
}

// The library on each vector path, forced, on one thread: rows
// NAME/path=PATH.
template <Tracer T>
void register_tracer_paths(const std::string &name, uint64_t cells)
{
    const std::pair<int32_t, const char *> paths[] = {{GK_PATH_SCALAR, "scalar"},
                                                      {GK_PATH_SSE2, "sse2"},
                                                      {GK_PATH_AVX2, "avx2"},
                                                      {GK_PATH_AVX512, "avx512"}};
    for (const auto &[path, path_name] : paths)
        benchmark::RegisterBenchmark(
            (name + "/path=" + path_name).c_str(),
            [cells, path = path](benchmark::State &s) {
                bm_tracer(s, T, Impl::library, cells, 1, path);
            })
            ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv)
{
    const Sizes &z = sizes();
    register_tracer<Tracer::heun>("BM_W1_flowtrace", z.flow_cells);
    register_tracer<Tracer::rasterize>("BM_W2_flowtrace_rasterize", z.flow_cells);
    register_tracer<Tracer::euler>("BM_W3_explicit_euler", z.flow_cells);
    register_pair("BM_W4_extract_mask",
                  [](benchmark::State &s, Impl impl) { bm_grower(s, Grower::mask, impl); });
    register_pair("BM_W5_extract_mask_er",
                  [](benchmark::State &s, Impl impl) { bm_grower(s, Grower::mask_er, impl); });
    register_tracer<Tracer::heun>("BM_W1_flowtrace_small", z.small_cells);
    register_tracer<Tracer::heun>("BM_W1_flowtrace_large", z.large_cells);
    register_tracer_threads<Tracer::heun>("BM_W1_flowtrace_threads", z.flow_cells);
    register_tracer_threads<Tracer::rasterize>("BM_W2_flowtrace_rasterize_threads", z.flow_cells);
    register_tracer_threads<Tracer::euler>("BM_W3_explicit_euler_threads", z.flow_cells);
    register_tracer_paths<Tracer::heun>("BM_W1_flowtrace", z.flow_cells);
    register_tracer_paths<Tracer::rasterize>("BM_W2_flowtrace_rasterize", z.flow_cells);
    register_tracer_paths<Tracer::euler>("BM_W3_explicit_euler", z.flow_cells);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
