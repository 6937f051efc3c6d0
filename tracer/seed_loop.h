// The seed loop: which seeds a call traces, in what order, on how many
// threads, what it keeps per seed (state, trajectories) and how it stops
// on the host's cancel flag. Independent of the field and the integrator:
// those come in as a pass, a function that advances the seeds a LaneFeed
// hands out (for the cell field: the lane passes of lane_passes.inc).
//
// Seeds are independent: each one's result depends only on its own start
// position, the field and the scalars. A trace is a chain of dependent
// lookups, so instead of one seed at a time the passes keep several seeds
// in flight ("lanes") and advance them in turn; while one lane waits for
// its cell's coefficients the others compute. Every lane performs exactly
// the operations of its seed's own trace, and a lane whose seed ends takes
// the next seed, so results are those of tracing the seeds one by one.
//
// Internal to the library; header only (templates over the Track).
#ifndef FLOWTRACE_SEED_LOOP_H
#define FLOWTRACE_SEED_LOOP_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "call_setup.h"
#include "cell_field.h"
#include "flowtrace.h"
#include "lane_feed.h"
#include "worker_team.h"

namespace flowtrace_internal {

// What a call keeps per seed beside its position, through hooks the lanes
// call when a seed starts, after every move and when it stops. The plain
// exports keep nothing: every hook of Untracked is empty and compiles away.
struct Untracked {
    struct Seed {};
    uint64_t max_steps;
    double step;

    void open_chunk(uint64_t, uint64_t) const {}
    bool final(uint64_t) const { return false; }
    void untraced(uint64_t) const {}
    // The seed's iteration count and step size; false when it has no
    // iteration left.
    bool begin(uint64_t, Position, Seed &, uint64_t &left, double &h) const
    {
        left = max_steps;
        h = step;
        return left != 0;
    }
    bool records() const { return false; }
    bool room(const Seed &) const { return true; }
    void record(uint64_t, Seed &, Position) const {}
    void end(uint64_t, const Seed &, uint64_t, double, Stop) const {}
};

// ft_trace with a state: iterations, step size and reason per seed in the
// caller's arrays, and with paths the positions each trace passes.
struct Tracked {
    struct Seed {
        uint64_t done;      // iterations of earlier calls
        uint64_t budgeted;  // iterations granted in this call
        uint64_t count;     // positions written in this call
    };
    uint64_t max_steps, budget;
    double step;
    uint64_t *iterations;
    double *h;  // NULL for explicit Euler, which has no step size control
    uint8_t *reason;
    double *points;  // NULL without paths
    uint64_t capacity;
    uint64_t *counts;

    // A seed no earlier call started. A seed paused by a full buffer before
    // its first iteration has started: its first position was written.
    bool fresh(uint64_t s) const { return iterations[s] == 0 && reason[s] != FT_BUFFER_FULL; }

    // Every trajectory of a chunk starts empty when the chunk is handed
    // out, so that the seeds a call skips or never reaches (after a
    // cancel) list nothing.
    void open_chunk(uint64_t first, uint64_t count) const
    {
        if (counts != nullptr) std::fill(counts + first, counts + first + count, uint64_t{0});
    }
    // A seed with a final reason is skipped.
    bool final(uint64_t s) const { return reason[s] != FT_RUNNING && reason[s] != FT_BUFFER_FULL; }
    void untraced(uint64_t s) const
    {
        const bool started = !fresh(s);
        reason[s] = started ? FT_LEFT_DOMAIN : FT_OUTSIDE;
        if (h != nullptr && !started) h[s] = step;
    }
    bool begin(uint64_t s, Position p, Seed &seed, uint64_t &left, double &step_size) const
    {
        const bool started = !fresh(s);
        seed.done = started ? iterations[s] : 0;
        seed.count = 0;
        step_size = started && h != nullptr ? h[s] : step;
        if (!started) record(s, seed, p);
        left = seed.done < max_steps ? max_steps - seed.done : 0;
        if (budget != 0 && budget < left) left = budget;
        seed.budgeted = left;
        if (left == 0) end(s, seed, 0, step_size, Stop::exhausted);
        return left != 0;
    }
    bool records() const { return points != nullptr; }
    bool room(const Seed &seed) const { return points == nullptr || seed.count < capacity; }
    void record(uint64_t s, Seed &seed, Position p) const
    {
        if (points == nullptr) return;
        double *at = points + 2 * (s * capacity + seed.count);
        at[0] = p.y;
        at[1] = p.x;
        ++seed.count;
    }
    void end(uint64_t s, const Seed &seed, uint64_t left, double step_size, Stop why) const
    {
        const uint64_t done = seed.done + (seed.budgeted - left);
        if (why == Stop::cancelled && done == 0) {
            // Cancelled before its first iteration: left as it was, so that
            // a later call starts it (and lists its start) as if this call
            // had never reached it.
            if (counts != nullptr) counts[s] = 0;
            return;
        }
        // A cancelled seed pauses as if its budget had run out.
        iterations[s] = done;
        reason[s] = why == Stop::left_domain   ? FT_LEFT_DOMAIN
                    : why == Stop::stuck       ? FT_STUCK
                    : why == Stop::buffer_full ? FT_BUFFER_FULL
                    : done >= max_steps        ? FT_MAX_STEPS
                                               : FT_RUNNING;
        if (h != nullptr) h[s] = step_size;
        if (counts != nullptr) counts[s] = seed.count;
    }
};

// Hands out the seeds to trace, chunk by chunk as `chunks` gives them to
// this thread. Seeds that are not traced (outside the domain, NaN, or no
// cell to look up) are written back at once; seeds the track finished
// earlier are skipped. For long traces through a field larger than the
// caches, the seeds of a chunk are handed out in the order of their cells
// along a Z-order curve: seeds traced at the same time then lie close
// together and share the cache lines of the field. Otherwise they go in
// index order.
//
// A sorted chunk is too large to sort whole on the stack. Its seeds are
// counted per range of the curve (bucket), then handed out window by
// window: each window gathers the untaken seeds of the next buckets that
// fit in it and sorts them, so that the chunk goes out in curve order (a
// bucket larger than a window goes out in several, in index order between
// them). One bit per seed says it was taken; a seed not yet taken still
// holds its start position, so its key is the same at every scan.
template <class Track>
class SeedFeed {
public:
    // A sorted feed needs chunks of at most chunk_capacity seeds.
    static constexpr int chunk_bits = 14;
    static constexpr uint64_t chunk_capacity = uint64_t{1} << chunk_bits;

    SeedFeed(double *ys, double *xs, Domain d, bool traced, bool sorted,
             gridkernels_internal::GuidedChunkFeed &chunks, const Track &track)
        : ys_(ys), xs_(xs), d_(d), traced_(traced), sorted_(sorted), chunks_(chunks), track_(track)
    {
        // Coarsen the cells to key_bits per axis: blocks of 2^key_shift
        // cells a side, still far smaller than the region the lanes cover.
        const double extent = d.y_max > d.x_max ? d.y_max : d.x_max;
        while (extent >= std::ldexp(1.0, key_bits + key_shift_)) ++key_shift_;
    }

    bool take(uint64_t &s, Position &p)
    {
        for (;;) {
            if (sorted_) {
                if (taken_ < window_size_) {
                    s = first_ + (window_[taken_++] & chunk_index_mask);
                    p = Position{ys_[s], xs_[s]};
                    return true;
                }
                if (fill_window()) continue;
            } else {
                while (next_ < end_) {
                    s = next_++;
                    p = Position{ys_[s], xs_[s]};
                    if (admit(s, p)) return true;
                }
            }
            if (!next_chunk()) return false;
        }
    }

    void give_back(uint64_t s, Position p)
    {
        ys_[s] = p.y;
        xs_[s] = p.x;
    }

    // After a cancel: the chunks nobody took yet are opened and left, so
    // that their seeds list nothing.
    void drain()
    {
        uint64_t count = 0;
        while (!exhausted_ && chunks_.next(first_, count)) track_.open_chunk(first_, count);
        exhausted_ = true;
    }

private:
    // A window entry is a 32-bit (Z-order key, index in chunk): 512 of them
    // take 2 KiB of stack, the chunk's bits another 2 KiB.
    static constexpr uint64_t window_capacity = 512;
    static constexpr uint32_t chunk_index_mask = chunk_capacity - 1;
    static constexpr int key_bits = (32 - chunk_bits) / 2;
    // Buckets: the keys' top bucket_bits bits.
    static constexpr int bucket_bits = 8;
    static constexpr int n_buckets = 1 << bucket_bits;

    bool next_chunk()
    {
        uint64_t count = 0;
        if (exhausted_ || !chunks_.next(first_, count)) {
            exhausted_ = true;
            return false;
        }
        next_ = first_;
        end_ = first_ + count;
        track_.open_chunk(first_, count);
        if (sorted_) count_buckets(count);
        return true;
    }

    // Whether seed s is traced; the others are settled here.
    bool admit(uint64_t s, Position p)
    {
        if (track_.final(s)) return false;
        if (traced_ && in_domain(p, d_)) return true;
        track_.untraced(s);
        give_back(s, p);
        return false;
    }

    // The low key_bits bits of t spread to the even bit positions.
    static uint32_t spread(uint32_t t)
    {
        t &= (uint32_t{1} << key_bits) - 1;
        t = (t | t << 8) & 0x00ff00ffu;
        t = (t | t << 4) & 0x0f0f0f0fu;
        t = (t | t << 2) & 0x33333333u;
        t = (t | t << 1) & 0x55555555u;
        return t;
    }

    // The bits of a and b interleaved, key_bits of each (a and b are below
    // 2^key_bits for every position in the domain).
    static uint32_t z_order(uint32_t a, uint32_t b) { return spread(a) << 1 | spread(b); }

    // The cell block of a coordinate in the domain.
    uint32_t block_of(double t) const
    {
        return static_cast<uint32_t>(static_cast<uint64_t>(t) >> key_shift_);
    }

    // The curve key of a seed that has not been taken.
    uint32_t key_of(uint64_t s) const { return z_order(block_of(ys_[s]), block_of(xs_[s])); }

    static int bucket_of(uint32_t key) { return static_cast<int>(key >> (2 * key_bits - bucket_bits)); }

    void set_taken(uint64_t i) { taken_bits_[i / 64] |= uint64_t{1} << (i % 64); }

    // Settles the chunk's seeds that are not traced (they count as taken)
    // and counts the others per bucket.
    void count_buckets(uint64_t count)
    {
        chunk_size_ = count;
        std::fill(taken_bits_, taken_bits_ + (count + 63) / 64, uint64_t{0});
        std::fill(bucket_count_, bucket_count_ + n_buckets, uint16_t{0});
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t s = first_ + i;
            if (!admit(s, Position{ys_[s], xs_[s]})) {
                set_taken(i);
                continue;
            }
            ++bucket_count_[bucket_of(key_of(s))];
        }
        next_bucket_ = 0;
        window_size_ = taken_ = 0;
    }

    // The next window of the chunk, sorted by key; false when every seed
    // of the chunk was taken.
    bool fill_window()
    {
        window_size_ = taken_ = 0;
        while (next_bucket_ < n_buckets && bucket_count_[next_bucket_] == 0) ++next_bucket_;
        if (next_bucket_ == n_buckets) return false;
        // The buckets [lo, hi) that fit together, or a part of bucket lo.
        const int lo = next_bucket_;
        int hi = lo;
        uint64_t fits = 0;
        while (hi < n_buckets && fits + bucket_count_[hi] <= window_capacity)
            fits += bucket_count_[hi++];
        if (hi == lo) {
            hi = lo + 1;
            fits = window_capacity;
        }
        // Only the untaken seeds are looked at, 64 bits of the chunk at a time.
        for (uint64_t w = 0; w * 64 < chunk_size_ && window_size_ < fits; ++w) {
            for (uint64_t open = ~taken_bits_[w]; open != 0 && window_size_ < fits;
                 open &= open - 1) {
                const uint64_t i = w * 64 + static_cast<uint64_t>(__builtin_ctzll(open));
                if (i >= chunk_size_) break;
                const uint32_t key = key_of(first_ + i);
                const int bucket = bucket_of(key);
                if (bucket < lo || bucket >= hi) continue;
                taken_bits_[w] |= uint64_t{1} << (i % 64);
                --bucket_count_[bucket];
                window_[window_size_++] = key << chunk_bits | static_cast<uint32_t>(i);
            }
        }
        std::sort(window_, window_ + window_size_);
        return true;
    }

    double *ys_, *xs_;
    Domain d_;
    bool traced_, sorted_, exhausted_ = false;
    gridkernels_internal::GuidedChunkFeed &chunks_;
    const Track &track_;
    uint64_t first_ = 0, next_ = 0, end_ = 0;
    int key_shift_ = 0;
    uint64_t chunk_size_ = 0;
    uint64_t window_size_ = 0, taken_ = 0;
    int next_bucket_ = n_buckets;
    uint16_t bucket_count_[n_buckets];
    uint64_t taken_bits_[chunk_capacity / 64];
    uint32_t window_[window_capacity];
};

// A thread's seeds as the lane passes see them: SeedFeed and Track behind
// the calls of LaneFeed, and the per-seed state of the Track for each lane.
template <class Track>
class TrackFeed final : public LaneFeed {
public:
    TrackFeed(SeedFeed<Track> &seeds, const Track &track, bool records)
        : LaneFeed(records), seeds_(seeds), track_(track)
    {
    }

    bool begin(int i, Position &p, uint64_t &left, double &h, bool need_room) override
    {
        while (seeds_.take(s_[i], p)) {
            if (!track_.begin(s_[i], p, seed_[i], left, h)) {
                seeds_.give_back(s_[i], p);
                continue;
            }
            if (!need_room || track_.room(seed_[i])) return true;
            end(i, p, left, h, Stop::buffer_full);
        }
        return false;
    }
    void record(int i, Position p) override { track_.record(s_[i], seed_[i], p); }
    bool room(int i) const override { return track_.room(seed_[i]); }
    void end(int i, Position p, uint64_t left, double h, Stop why) override
    {
        track_.end(s_[i], seed_[i], left, h, why);
        seeds_.give_back(s_[i], p);
    }
    void move(int from, int to) override
    {
        s_[to] = s_[from];
        seed_[to] = seed_[from];
    }

private:
    SeedFeed<Track> &seeds_;
    const Track &track_;
    uint64_t s_[lane_count];
    typename Track::Seed seed_[lane_count];
};

// A team hands out chunks of a share 1/(2 * threads) of the seeds left:
// large ones first, for sorted windows that gather neighbours, and down to
// one lane set at the end, so that the threads finish close together.
constexpr uint64_t least_team_chunk = lane_count;

// Where the seeds of a call lie and how they are handed out.
struct SeedSpace {
    double *ys, *xs;  // read, and written back as the seeds end
    uint64_t n;
    Domain domain;    // a seed outside is not traced
    bool traced;      // false: no seed is (a field without a cell)
    bool sorted;      // hand seeds out in curve order (see SeedFeed)
};

// Traces seeds [0, n) of one call on setup.threads threads (1: the calling
// thread only). Each thread runs pass(feed) -> bool on its own LaneFeed,
// which returns true when it stopped on the cancel flag. GK_ERR_THREADS
// when the threads could not be started (then nothing was written),
// GK_CANCELLED when a thread saw the cancel flag and stopped its seeds,
// GK_OK otherwise.
template <class Track, class Pass>
gk_status trace_seeds(const SeedSpace &space, const Track &track,
                      const gridkernels_internal::CallSetup &setup, const Pass &pass)
{
    using Feed = SeedFeed<Track>;
    const uint64_t n = space.n;
    int threads = setup.threads;
    // One thread takes the seeds window by window (or all at once).
    const uint64_t most = space.sorted ? Feed::chunk_capacity : n;
    gridkernels_internal::GuidedChunkFeed chunks(
        n, threads > 1 ? 2 * static_cast<uint64_t>(threads) : 1,
        threads > 1 ? least_team_chunk : most, most);
    if (static_cast<uint64_t>(threads) > chunks.most_chunks())
        threads = static_cast<int>(chunks.most_chunks());

    std::atomic<bool> cancelled{false};
    auto work = [&](int) {
        Feed seeds(space.ys, space.xs, space.domain, space.traced, space.sorted, chunks, track);
        TrackFeed<Track> feed(seeds, track, track.records());
        if (!pass(static_cast<LaneFeed &>(feed))) return;
        seeds.drain();
        cancelled.store(true, std::memory_order_relaxed);
    };
    if (!gridkernels_internal::run_team(threads, work, setup.team)) return GK_ERR_THREADS;
    return cancelled.load(std::memory_order_relaxed) ? GK_CANCELLED : GK_OK;
}

}  // namespace flowtrace_internal

#endif
