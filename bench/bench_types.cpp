// Region growing on the wider image types (sg_grow_typed on the implicit
// grid), beside the 8-bit rows, all in the same run:
//
//   BM_T1_types/<type>    the 2048 x 2048 blob image of BM_W4, 8-connected,
//                         its 64 lattice seeds, as
//       uint8             the image itself (the 8-bit bit-tree queue)
//       uint16_same, int16_same, float32_same
//                         the same values in the wider type: the same
//                         regions, the same examined pixels, the wide queue
//       uint16            v * 256 + a noise byte (65536 levels in use), the
//                         contrast divided by 256: about the same regions
//       float32           v + a noise fraction of 1/256 steps
//   BM_T3_small_blobs/seeds:N/threads:M   an 8192 x 8192 uint16 image of
//                         small blobs (a 3 x 3 core in every 8 x 8 cell)
//                         with N = 1,000,000 seeds (nearly one per blob) or
//                         1,000 spread evenly, int32 labels, on
//                         1, 2, 4, 8 threads and all cores
//
// Counters: pixels/s per examined pixel (labelled or rejected), examined;
// bitexact 1 when the last timed run left the labels and mask of a
// one-thread call and, for the *_same rows, those of the uint8 image.
// Compare rows by pixels/s: uint16 / uint8 and float32 / uint8 per
// examined pixel, 1,000,000 seeds / 1,000 seeds.
// Reproduce: build/bench/gridkernels_bench --benchmark_filter='BM_T'
#include "workloads.h"

#include <benchmark/benchmark.h>
#include <seedgrow.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

bool smoke()
{
    const char *s = std::getenv("GRIDKERNELS_BENCH_SMOKE");
    return s != nullptr && *s != '\0' && std::strcmp(s, "0") != 0;
}

// One typed grid call: the image bytes, their type, the labels' type.
struct TypedCall {
    std::vector<uint8_t> bytes;
    uint32_t image_type;
    uint32_t label_type;
    std::vector<uint64_t> seeds;
    sg_grid grid;
    uint64_t pixels;
    float contrast;

    size_t label_bytes() const { return label_type == SG_LABELS_INT32 ? 4 : 2; }
    gk_status run(void *labels, uint8_t *mask, const gk_options *options) const
    {
        sg_neighbourhood nb{};
        nb.kind = SG_NEIGHBOURS_GRID;
        nb.grid = grid;
        const sg_test test{SG_TEST_IMAGE, contrast, 0.0f, nullptr};
        return sg_grow_typed(bytes.data(), image_type, &nb, &test, labels, label_type, mask,
                             seeds.data(), static_cast<uint32_t>(seeds.size()), options);
    }
};

template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T> &values)
{
    std::vector<uint8_t> b(values.size() * sizeof(T));
    std::memcpy(b.data(), values.data(), b.size());
    return b;
}

sg_grid grid2(uint64_t side, uint32_t connectivity)
{
    sg_grid g{};
    g.ndim = 2;
    g.connectivity = connectivity;
    g.shape[0] = g.shape[1] = side;
    return g;
}

// The W4 image in `type`; `spread` adds the noise below the 8-bit step.
TypedCall w4_in(const std::string &type, bool spread)
{
    const bench::ImageWorkload w = bench::make_image_workload(smoke() ? 256 : 2048, 8, 0xb10b5, false);
    TypedCall c{{}, SG_UINT8, SG_LABELS_INT16, w.seeds, grid2(w.width, 8), w.pixels(), 0x1.0p-10f};
    uint64_t state = 0x5eed;
    auto noise = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>(state >> 56);
    };
    if (type == "uint8") {
        c.bytes = w.image;
    } else if (type == "float32") {
        std::vector<float> v;
        for (uint8_t x : w.image) v.push_back(x + (spread ? noise() / 256.0f : 0.0f));
        c.bytes = bytes_of(v);
        c.image_type = SG_FLOAT32;
    } else if (type == "int16") {
        std::vector<int16_t> v(w.image.begin(), w.image.end());
        c.bytes = bytes_of(v);
        c.image_type = SG_INT16;
    } else {
        std::vector<uint16_t> v;
        for (uint8_t x : w.image) v.push_back(static_cast<uint16_t>(spread ? x * 256 + noise() : x));
        c.bytes = bytes_of(v);
        c.image_type = SG_UINT16;
        if (spread) c.contrast /= 256.0f;
    }
    return c;
}

// Small blobs: a bright 3 x 3 core (about 30000) in every 8 x 8 cell of a
// noisy dark background (about 5000); `n_seeds` seeds spread evenly over
// the cores (at most one per core).
TypedCall small_blobs(uint64_t n_seeds)
{
    const uint64_t side = smoke() ? 512 : 8192, cell = 8;
    std::vector<uint16_t> v(side * side);
    uint64_t state = 0xb10b;
    for (uint64_t r = 0; r < side; ++r)
        for (uint64_t c = 0; c < side; ++c) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const unsigned n = static_cast<unsigned>(state >> 52);  // 0 .. 4095
            const bool core = r % cell >= 3 && r % cell <= 5 && c % cell >= 3 && c % cell <= 5;
            v[r * side + c] = static_cast<uint16_t>((core ? 28000 : 3000) + n);
        }
    TypedCall call{bytes_of(v), SG_UINT16, SG_LABELS_INT32, {}, grid2(side, 8), side * side,
                   0x1.0p-17f};
    const uint64_t cells = side / cell, n = std::min(n_seeds, cells * cells);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t k = i * (cells * cells) / n;
        call.seeds.push_back((k / cells * cell + 4) * side + k % cells * cell + 4);
    }
    return call;
}

// The labels and mask of one call on `threads` threads (empty on failure).
struct Grown {
    std::vector<uint8_t> labels, mask;
    bool operator==(const Grown &o) const { return labels == o.labels && mask == o.mask; }
};

Grown grown(const TypedCall &call, int threads)
{
    Grown g{std::vector<uint8_t>(call.pixels * call.label_bytes(), 0), std::vector<uint8_t>(call.pixels, 0)};
    gk_options options = gk_options_default();
    options.threads = threads;
    if (call.run(g.labels.data(), g.mask.data(), &options) != GK_OK) return {};
    return g;
}

// expected: the result the rows' runs must give (a one-thread call, or the
// uint8 image's regions for a row of the same values in a wider type).
void bm_typed(benchmark::State &state, const TypedCall &call, int threads, const Grown &expected)
{
    Grown first = grown(call, threads);
    if (first.labels.empty()) {
        state.SkipWithError("the call failed");
        return;
    }
    std::vector<uint8_t> &labels = first.labels, &mask = first.mask;
    gk_options options = gk_options_default();
    options.threads = threads;
    uint64_t examined = 0;
    for (uint64_t p = 0; p < call.pixels; ++p) examined += mask[p] != 0;
    for (uint64_t p = 0; p < call.pixels; ++p) {
        bool labelled = false;
        for (size_t b = 0; b < call.label_bytes(); ++b) labelled |= labels[p * call.label_bytes() + b] != 0;
        examined += labelled;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::memset(labels.data(), 0, labels.size());
        std::memset(mask.data(), 0, mask.size());
        state.ResumeTiming();
        call.run(labels.data(), mask.data(), &options);
        benchmark::ClobberMemory();
    }
    state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(examined),
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["examined"] = static_cast<double>(examined);
    state.counters["bitexact"] = first == expected;
}

// make_expected: the call whose one-thread result the row must equal.
void register_typed(const std::string &name, std::function<TypedCall()> make,
                    std::function<TypedCall()> make_expected, int threads)
{
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) {
        static std::map<std::string, std::unique_ptr<TypedCall>> calls;
        static std::map<std::string, Grown> expected;
        auto &slot = calls[name];
        if (!slot) {
            slot = std::make_unique<TypedCall>(make());
            expected[name] = grown(make_expected(), 1);
        }
        bm_typed(s, *slot, threads, expected[name]);
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

const bool registered = [] {
    for (const char *type : {"uint8", "uint16_same", "int16_same", "float32_same", "uint16", "float32"}) {
        const std::string t = type;
        const bool same = t.find("_same") != std::string::npos;
        const std::string base = same ? t.substr(0, t.find("_same")) : t;
        register_typed(
            "BM_T1_types/" + t, [base, same] { return w4_in(base, !same); },
            [base, same] { return same ? w4_in("uint8", false) : w4_in(base, true); }, 1);
    }
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (uint64_t n : {uint64_t{1000}, uint64_t{1000000}})
        for (int threads : {1, 2, 4, 8, cores}) {
            if (threads > cores || (threads == 8 && cores == 8)) continue;
            register_typed("BM_T3_small_blobs/seeds:" + std::to_string(n) + "/threads:" +
                               std::to_string(threads),
                           [n] { return small_blobs(n); }, [n] { return small_blobs(n); }, threads);
        }
    return true;
}();

}  // namespace
