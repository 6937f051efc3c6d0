// The candidate queues alone: the pushes and pops of a grid growth replayed
// through the bucketed heap and through the bit-tree queue, side by side.
//
// The growth is sg_extract_mask_grid on a 2048 x 2048 image (W4's blobs,
// the photograph-like scene, W4 in 8 grey levels), 8-connected, contrast
// 2^-10. Its result says which pixels each region accepted: the replay
// grows the regions again in seed order, pops from the queue, and pushes a
// popped pixel's unseen neighbours if the region accepted it, with no
// contrast test and no canvas but one byte per pixel. Every pop is checked
// to be a pixel the call examined in that region (a queue that lost or made
// up pixels fails; the pop order itself is the unit tests' and the bit-exact
// battery's to check). Counters: pop_ns, ns per pop (one push goes with
// each), and the pops.
//
//   BM_queue/heap/IMAGE, BM_queue/bits/IMAGE   IMAGE: w4, scene, quantised
//   BM_queue/played_back/IMAGE   the heap's pops recorded and played back
//                                through the same replay: its cost alone
#include "bit_tree_queue.h"
#include "candidate_queue.h"
#include "workloads.h"

#include <benchmark/benchmark.h>
#include <seedgrow.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using seedgrow_internal::BitTreeQueue;
using seedgrow_internal::CandidateQueue;

bool smoke()
{
    const char *s = std::getenv("GRIDKERNELS_BENCH_SMOKE");
    return s != nullptr && *s != '\0' && std::strcmp(s, "0") != 0;
}

// An image, its seeds, and what the grid call made of it.
struct Replay {
    uint64_t side = 0;
    std::vector<uint8_t> image;
    std::vector<uint64_t> seeds;
    std::vector<int16_t> labels;
    std::vector<uint8_t> mask;
    uint64_t pops = 0;
};

std::unique_ptr<Replay> replay_of(bench::ImageWorkload w)
{
    auto r = std::make_unique<Replay>();
    r->side = w.width;
    r->image = std::move(w.image);
    r->seeds = std::move(w.seeds);
    r->labels.assign(r->image.size(), 0);
    r->mask.assign(r->image.size(), 0);
    sg_grid g{};
    g.ndim = 2;
    g.connectivity = 8;
    g.shape[0] = g.shape[1] = r->side;
    if (sg_extract_mask_grid(r->image.data(), r->labels.data(), r->mask.data(), r->seeds.data(),
                             static_cast<uint32_t>(r->seeds.size()), &g, 0x1.0p-10f, 0.0f,
                             nullptr) != GK_OK)
        std::abort();
    for (size_t p = 0; p < r->labels.size(); ++p) r->pops += (r->labels[p] > 0) + r->mask[p];
    return r;
}

const Replay &replay(const std::string &name)
{
    static std::unique_ptr<Replay> w4, scene, quantised;
    const uint64_t side = smoke() ? 256 : 2048;
    if (name == "w4") {
        if (!w4) w4 = replay_of(bench::make_image_workload(side, 8, 0xb10b5, false));
        return *w4;
    }
    if (name == "scene") {
        if (!scene) scene = replay_of(bench::make_scene_workload(side, 8, 0x5ce7e));
        return *scene;
    }
    if (!quantised) {
        bench::ImageWorkload q = bench::make_image_workload(side, 8, 0xb10b5, false);
        bench::quantise(q, 8);
        quantised = replay_of(std::move(q));
    }
    return *quantised;
}

// The regions grown again through `queue`; `seen` is 0 for every pixel on
// entry. A pixel is seen once queued, and stays so: accepted, it is its
// region's; rejected, masked for every later region. Returns the pops of
// pixels the call neither gave the region nor rejected (0).
template <class Queue>
uint64_t regrow(const Replay &r, Queue &queue, std::vector<uint8_t> &seen)
{
    const int64_t side = static_cast<int64_t>(r.side);
    const unsigned shift = static_cast<unsigned>(__builtin_ctzll(r.side));  // a power of two
    const uint8_t *image = r.image.data();
    uint64_t wrong = 0;
    for (size_t i = 0; i < r.seeds.size(); ++i) {
        const auto label = static_cast<int16_t>(i + 1);
        if (seen[r.seeds[i]]) continue;
        seen[r.seeds[i]] = 1;
        queue.push(image[r.seeds[i]], r.seeds[i]);
        while (!queue.empty()) {
            const uint64_t p = queue.pop().pixel;
            if (r.labels[p] != label) {
                wrong += r.mask[p] == 0;
                continue;  // rejected
            }
            const int64_t y = static_cast<int64_t>(p >> shift), x = static_cast<int64_t>(p & (r.side - 1));
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int64_t ny = y + dy, nx = x + dx;
                    if ((dy | dx) == 0 || ny < 0 || nx < 0 || ny >= side || nx >= side) continue;
                    const auto n = static_cast<uint64_t>(ny * side + nx);
                    if (seen[n]) continue;
                    seen[n] = 1;
                    queue.push(image[n], n);
                }
        }
    }
    return wrong;
}

// The pops of a queue recorded once and played back, pushes ignored: what
// the replay costs around a queue.
class PlayedBack {
public:
    explicit PlayedBack(const std::vector<seedgrow_internal::Candidate> &pops) : pops_(pops) {}
    void push(uint8_t, uint64_t) { ++queued_; }
    seedgrow_internal::Candidate pop()
    {
        --queued_;
        return pops_[next_++];
    }
    bool empty() const { return queued_ == 0; }

private:
    const std::vector<seedgrow_internal::Candidate> &pops_;
    size_t next_ = 0, queued_ = 0;
};

// A queue that records the pops of the one it wraps.
template <class Queue>
struct Recording {
    Queue &queue;
    std::vector<seedgrow_internal::Candidate> &pops;
    void push(uint8_t v, uint64_t p) { queue.push(v, p); }
    seedgrow_internal::Candidate pop()
    {
        pops.push_back(queue.pop());
        return pops.back();
    }
    bool empty() const { return queue.empty(); }
};

const std::vector<seedgrow_internal::Candidate> &pops_of(const std::string &name)
{
    static std::map<std::string, std::vector<seedgrow_internal::Candidate>> cache;
    auto &pops = cache[name];
    if (pops.empty()) {
        const Replay &r = replay(name);
        std::vector<uint8_t> seen(r.image.size(), 0);
        CandidateQueue heap;
        Recording<CandidateQueue> recording{heap, pops};
        regrow(r, recording, seen);
    }
    return pops;
}

template <class Queue>
void bm_queue(benchmark::State &state, const std::string &name)
{
    const Replay &r = replay(name);
    std::vector<uint8_t> seen(r.image.size());
    uint64_t wrong = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memset(seen.data(), 0, seen.size());
        state.ResumeTiming();
        if constexpr (std::is_same_v<Queue, BitTreeQueue>) {
            BitTreeQueue queue(r.image.data(), r.image.size());
            wrong += regrow(r, queue, seen);
        } else if constexpr (std::is_same_v<Queue, PlayedBack>) {
            PlayedBack queue(pops_of(name));
            wrong += regrow(r, queue, seen);
        } else {
            CandidateQueue queue;
            wrong += regrow(r, queue, seen);
        }
    }
    if (wrong != 0) state.SkipWithError("a pop fell on a pixel of another region");
    state.counters["pops"] = static_cast<double>(r.pops);
    state.counters["pop_ns"] = benchmark::Counter(
        static_cast<double>(r.pops) * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const bool registered = [] {
    for (const char *name : {"w4", "scene", "quantised"}) {
        benchmark::RegisterBenchmark((std::string("BM_queue/played_back/") + name).c_str(),
                                     [name](benchmark::State &s) { bm_queue<PlayedBack>(s, name); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_queue/heap/") + name).c_str(),
                                     [name](benchmark::State &s) { bm_queue<CandidateQueue>(s, name); })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_queue/bits/") + name).c_str(),
                                     [name](benchmark::State &s) { bm_queue<BitTreeQueue>(s, name); })
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
