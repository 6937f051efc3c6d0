// Tracing seed points through a steady 2-D velocity field given per cell as
// bilinear coefficients: explicit Euler, Heun with step-size control, and
// Heun that also rasterizes the nodes its traces pass.
//
// Every product, quotient and sum below is rounded on its own, in the
// grouping written (the build turns contraction into fused multiply-add
// off), so results are identical on every compiler and target.

#include "flowtrace_internal.h"
#include "lanes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "call_setup.h"
#include "worker_team.h"

namespace flowtrace_internal {

// ---------------------------------------------------------------------------
// The cell field
// ---------------------------------------------------------------------------

Domain domain_of(uint64_t n_rows, uint64_t n_cols, double margin)
{
    return Domain{static_cast<double>(n_rows) - margin,
                  static_cast<double>(n_cols) - margin};
}

namespace {

// A position's cell index and its fractional parts within the cell.
struct CellPoint {
    uint64_t k;
    double fy, fx;
};

// Integer part of a coordinate inside the grid, as modf truncates it. Such
// a coordinate is not negative and far below 2^63, so truncation through
// int64_t is exact (and much cheaper than a call). With far_lines, a cell
// past the last one (the far grid line of explicit_euler's domain) is
// pulled back onto the last cell, where the fraction becomes 1; the Heun
// tracers' domain keeps every position inside an existing cell. n is the
// axis' node count, at least 2 whenever a lookup happens.
inline int64_t cell_of(double t, uint64_t n, bool far_lines)
{
    const int64_t i = static_cast<int64_t>(t);
    if (!far_lines) return i;
    const uint64_t last = n - 2;
    return static_cast<uint64_t>(i) > last ? static_cast<int64_t>(last) : i;
}

inline CellPoint locate(const CellField &f, double y, double x, bool far_lines = true)
{
    const int64_t i = cell_of(y, f.n_rows, far_lines);
    const int64_t j = cell_of(x, f.n_cols, far_lines);
    // For every grid that fits in memory this is exactly the double
    // computation (n_cols - 1)*i + j: the cell count is far below 2^53.
    const uint64_t k = static_cast<uint64_t>(i) * (f.n_cols - 1) + static_cast<uint64_t>(j);
    return CellPoint{k, y - static_cast<double>(i), x - static_cast<double>(j)};
}

// The eight coefficients of one cell.
struct Coefficients {
    double u0, ux, uy, uxy, v0, vx, vy, vxy;
};

inline Coefficients coefficients_of(const CellField &f, uint64_t k)
{
    return Coefficients{f.u0[k], f.ux[k], f.uy[k], f.uxy[k],
                        f.v0[k], f.vx[k], f.vy[k], f.vxy[k]};
}

// The bilinear velocity, in exactly this grouping.
inline Velocity bilinear(const Coefficients &c, double fy, double fx)
{
    const double p = fy * fx;
    const double u = ((c.ux * fx + c.u0) + c.uy * fy) + c.uxy * p;
    const double v = ((c.vx * fx + c.v0) + c.vy * fy) + c.vxy * p;
    return Velocity{v, u};
}

inline Velocity velocity_in(const CellField &f, CellPoint c)
{
    return bilinear(coefficients_of(f, c.k), c.fy, c.fx);
}

}  // namespace

Velocity velocity_at(const CellField &field, double y, double x)
{
    return velocity_in(field, locate(field, y, x));
}

double direction_of(int32_t backward)
{
    // 1 - 2*backward in 32-bit arithmetic (wrapping, never overflowing),
    // narrowed to its low 8 bits as a signed byte.
    const uint32_t wide = 1u - 2u * static_cast<uint32_t>(backward);
    const int low = static_cast<int>(wide & 0xffu);
    return static_cast<double>(low < 128 ? low : low - 256);
}

// ---------------------------------------------------------------------------
// The Heun step with step-size control
// ---------------------------------------------------------------------------

namespace {

inline double magnitude(double t) { return std::fabs(t); }

#include "step_rules.inc"

// The Euler displacement of a velocity over a step h, added to a position:
// first the velocity times h, then times the direction.
inline Position euler_move(Position p, Velocity vel, double h, double direction)
{
    return Position{p.y + (vel.v * h) * direction, p.x + (vel.u * h) * direction};
}

inline Velocity average(Velocity a, Velocity b)
{
    return Velocity{(a.v + b.v) * 0.5, (a.u + b.u) * 0.5};
}

// The verdict on one attempt with quotient r: accept it, or shrink h and
// try again while attempts are left. heun_step and the lane passes both
// decide by the rules of step_rules.inc, so that the tests of one hold the
// other.
enum class Verdict { accept, retry, give_up };

inline Verdict judge(double r, double &h, int &attempts_left)
{
    if (accepts(r)) return Verdict::accept;
    h = reduced(h, r);
    return --attempts_left != 0 ? Verdict::retry : Verdict::give_up;
}

inline bool in_domain(Position p, Domain d) { return in_domain(p.y, p.x, d); }

inline Velocity velocity_at(const CellField &f, Position p)
{
    return velocity_in(f, locate(f, p.y, p.x));
}

}  // namespace

Step heun_step(const CellField &field, double &y, double &x, double &h,
               double direction, double tol, double y_max, double x_max)
{
    const Domain d{y_max, x_max};
    const Position p{y, x};
    const Velocity start = velocity_at(field, p);
    int attempts_left = attempt_limit;
    for (;;) {
        const Position pred = euler_move(p, start, h, direction);
        if (!in_domain(pred, d)) return Step::not_moved;
        const Velocity avg = average(start, velocity_at(field, pred));
        const Position mid = euler_move(p, avg, h * 0.5, direction);
        if (!in_domain(mid, d)) return Step::not_moved;
        const Velocity at_mid = velocity_at(field, mid);
        const double r = acceptance(avg.v, avg.u, at_mid.v, at_mid.u, tol, tol / 100);
        switch (judge(r, h, attempts_left)) {
        case Verdict::accept: {
            const Position accepted = euler_move(p, avg, h, direction);
            y = accepted.y;
            x = accepted.x;
            return Step::moved;
        }
        case Verdict::retry: break;
        case Verdict::give_up: return Step::not_moved;
        }
    }
}

// ---------------------------------------------------------------------------
// Nodes and the segment fill
// ---------------------------------------------------------------------------

namespace {

inline int64_t floor_to_int(double t)
{
    const int64_t i = static_cast<int64_t>(t);
    return static_cast<double>(i) > t ? i - 1 : i;
}

// Threads tracing into one raster only ever store 1: a relaxed atomic byte
// store makes that race-free at the cost of a plain store.
inline void mark_byte(uint8_t *node) { __atomic_store_n(node, uint8_t{1}, __ATOMIC_RELAXED); }

inline void mark(uint8_t *raster, uint64_t n_cols, int64_t row, int64_t col)
{
    mark_byte(raster + (static_cast<uint64_t>(row) * n_cols + static_cast<uint64_t>(col)));
}

inline bool finite(double t) { return t - t == 0; }

inline double clamp(double t, double lo, double hi)
{
    return t < lo ? lo : (t > hi ? hi : t);
}

// The no-crossing value: the parameter of a crossing that never comes.
constexpr double no_crossing = 1.7976931348623157e308;

// Parameter of the first crossing of a line away from `start`, in the
// direction of travel, and the distance between crossings.
struct Crossings {
    double next, spacing;
};

inline Crossings crossings(double start, double delta, double edge_offset)
{
    if (delta == 0) return Crossings{no_crossing, no_crossing};
    const double edge = static_cast<double>(floor_to_int(start + 0.5)) + edge_offset;
    return Crossings{std::fabs((edge - start) / delta), std::fabs(1 / delta)};
}

}  // namespace

int64_t node_of(double t) { return floor_to_int(t + 0.5); }

namespace {

// node_of a coordinate of the clip box. On rasters so large that n - 0.50001
// rounds up to n this could name the node past the edge; never let it.
inline int64_t node_in(double t, uint64_t n)
{
    const int64_t node = node_of(t);
    return static_cast<uint64_t>(node) >= n ? static_cast<int64_t>(n - 1) : node;
}

}  // namespace

void fill_segment(uint8_t *raster, uint64_t n_rows, uint64_t n_cols,
                  Position a, Position b)
{
    if (n_rows == 0 || n_cols == 0) return;
    if (!finite(a.y) || !finite(a.x) || !finite(b.y) || !finite(b.x)) return;

    const double near_edge = -0.5;
    const double far_row = static_cast<double>(n_rows) - 0.50001;
    const double far_col = static_cast<double>(n_cols) - 0.50001;

    // Order by row: the walk always runs towards larger rows.
    Position p = a, q = b;
    if (a.y > b.y) { p = b; q = a; }

    // Clip P: move it to the latest entry into the clip box. Endpoints so
    // far apart that their difference overflows, or so far outside that the
    // clipped point is not finite, never come from a trace step: they mark
    // nothing.
    double dy = q.y - p.y, dx = q.x - p.x;
    if (!finite(dy) || !finite(dx)) return;
    {
        bool clip = false;
        double t = 0;
        auto entry = [&](double c) { if (!clip || c > t) t = c; clip = true; };
        if (p.y < near_edge && dy != 0) entry((near_edge - p.y) / dy);
        if (dx > 0 && p.x < near_edge) entry((near_edge - p.x) / dx);
        if (dx < 0 && p.x > far_col) entry((far_col - p.x) / dx);
        if (clip) {
            p.y = p.y + dy * t;
            p.x = p.x + t * dx;
        }
    }
    // Clip Q: move it to the earliest exit from the clip box.
    dy = q.y - p.y;
    dx = q.x - p.x;
    {
        bool clip = false;
        double t = 0;
        auto exit = [&](double c) { if (!clip || c < t) t = c; clip = true; };
        if (q.y > far_row && dy != 0) exit((far_row - p.y) / dy);
        if (dx > 0 && q.x > far_col) exit((far_col - p.x) / dx);
        if (dx < 0 && q.x < near_edge) exit((near_edge - p.x) / dx);
        if (clip) {
            q.y = p.y + dy * t;
            q.x = p.x + t * dx;
        }
    }
    if (!finite(p.y) || !finite(p.x) || !finite(q.y) || !finite(q.x)) return;
    // Clipping can overshoot the box by a rounding error; pull such an
    // endpoint back so that both nodes lie inside the raster.
    p.y = clamp(p.y, near_edge, far_row);
    p.x = clamp(p.x, near_edge, far_col);
    q.y = clamp(q.y, near_edge, far_row);
    q.x = clamp(q.x, near_edge, far_col);

    dy = q.y - p.y;
    dx = q.x - p.x;
    const int64_t col_step = q.x > p.x ? 1 : -1;
    // Rows grow along the walk; only clipping a segment that misses the
    // raster altogether can turn that round.
    const int64_t row_step = dy < 0 ? -1 : 1;
    Crossings row = crossings(p.y, dy, 0.5);
    Crossings col = crossings(p.x, dx, col_step > 0 ? 0.5 : -0.5);

    // Walk node by node from P's node to Q's: exactly as many row and
    // column steps as the two nodes are apart, each taken on the axis whose
    // line the segment crosses first (a tie steps the column), so the chain
    // is 4-connected and ends on Q's node.
    int64_t r = node_in(p.y, n_rows), c = node_in(p.x, n_cols);
    const int64_t end_r = node_in(q.y, n_rows), end_c = node_in(q.x, n_cols);
    uint64_t rows_left = static_cast<uint64_t>(end_r > r ? end_r - r : r - end_r);
    uint64_t cols_left = static_cast<uint64_t>(end_c > c ? end_c - c : c - end_c);
    while (rows_left + cols_left != 0) {
        const bool column = rows_left == 0 || (cols_left != 0 && col.next <= row.next);
        if (column) {
            col.next = col.next + col.spacing;
            c += col_step;
            --cols_left;
        } else {
            row.next = row.next + row.spacing;
            r += row_step;
            --rows_left;
        }
        mark(raster, n_cols, r, c);
    }
}

void fill_gap(uint8_t *raster, const CellField &f, Position a, int64_t &row,
              int64_t &col, Position b)
{
    const int64_t new_row = node_of(b.y), new_col = node_of(b.x);
    const int64_t dr = new_row - row, dc = new_col - col;
    if ((dr < 0 ? -dr : dr) + (dc < 0 ? -dc : dc) > 1)
        fill_segment(raster, f.n_rows, f.n_cols, a, b);
    row = new_row;
    col = new_col;
}

// ---------------------------------------------------------------------------
// The vector paths
// ---------------------------------------------------------------------------

int32_t automatic_path()
{
#if defined(__x86_64__)
    static const int32_t path = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return GK_PATH_AVX512;
        if (__builtin_cpu_supports("avx2")) return GK_PATH_AVX2;
        return GK_PATH_SSE2;
    }();
    return path;
#else
    return GK_PATH_SCALAR;
#endif
}

const LanePasses *lane_passes(int32_t path)
{
    if (path == GK_PATH_AUTO) path = automatic_path();
    switch (path) {
    case GK_PATH_SCALAR: return &scalar::passes;
#if defined(__x86_64__)
    case GK_PATH_SSE2: return &sse2::passes;
    case GK_PATH_AVX2: return __builtin_cpu_supports("avx2") ? &avx2::passes : nullptr;
    case GK_PATH_AVX512:
        return __builtin_cpu_supports("avx512f") ? &avx512::passes : nullptr;
#endif
    default: return nullptr;
    }
}

// ---------------------------------------------------------------------------
// The seed loop
//
// Seeds are independent: each one's result depends only on its own start
// position, the field and the scalars. A trace is a chain of dependent
// lookups, so instead of one seed at a time the tracers keep several seeds
// in flight ("lanes") and advance them in turn; while one lane waits for
// its cell's coefficients the others compute. Every lane performs exactly
// the operations of its seed's own trace, and a lane whose seed ends takes
// the next seed, so results are those of tracing the seeds one by one.
// ---------------------------------------------------------------------------

namespace {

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

// Sorting the seeds pays where the field does not fit in the second-level
// cache and each trace runs long enough to amortise it.
inline bool worth_sorting(const CellField &f, uint64_t n_seeds, uint64_t steps)
{
    const uint64_t cells = (f.n_rows - 1) * (f.n_cols - 1);
    return n_seeds > static_cast<uint64_t>(lane_count) && steps >= 64 && f.n_rows >= 2 &&
           f.n_cols >= 2 && cells >= (uint64_t{1} << 15);
}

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

// Traces seeds [0, n) of one call with `method` on setup.threads threads
// (1: the calling thread only), on setup's vector path. GK_ERR_THREADS
// when the threads could not be started (then nothing was written),
// GK_CANCELLED when a thread saw the cancel flag and stopped its seeds,
// GK_OK otherwise.
template <class Track>
gk_status trace_seeds(int32_t method, const CellField &f, double step, int32_t backward,
                      double tol, double *ys, double *xs, uint64_t n, uint8_t *raster,
                      uint64_t steps, const Track &track,
                      const gridkernels_internal::CallSetup &setup)
{
    using Feed = SeedFeed<Track>;
    int threads = setup.threads;
    const LanePasses &passes = *lane_passes(setup.vector_path);
    const bool sorted = worth_sorting(f, n, steps);
    // One thread takes the seeds window by window (or all at once).
    const uint64_t most = sorted ? Feed::chunk_capacity : n;
    gridkernels_internal::GuidedChunkFeed chunks(
        n, threads > 1 ? 2 * static_cast<uint64_t>(threads) : 1,
        threads > 1 ? least_team_chunk : most, most);
    if (static_cast<uint64_t>(threads) > chunks.most_chunks())
        threads = static_cast<int>(chunks.most_chunks());

    const double direction = direction_of(backward);
    const bool euler = method == FT_EULER;
    const Domain d = domain_of(f.n_rows, f.n_cols, euler ? 1 : 1.5);
    // Without a cell there is no velocity anywhere: explicit_euler traces
    // nothing. The Heun tracers' domain is empty then.
    const bool traced = !euler || (f.n_rows >= 2 && f.n_cols >= 2);
    const TraceParams params{d, step, direction, tol, setup.cancel, setup.progress};
    std::atomic<bool> cancelled{false};
    auto work = [&](int) {
        Feed seeds(ys, xs, d, traced, sorted, chunks, track);
        TrackFeed<Track> feed(seeds, track, track.records());
        const bool stopped =
            euler ? passes.euler(f, feed, params)
                  : passes.heun(f, feed, params, method == FT_HEUN_RASTERIZE ? raster : nullptr);
        if (!stopped) return;
        seeds.drain();
        cancelled.store(true, std::memory_order_relaxed);
    };
    if (!gridkernels_internal::run_team(threads, work, setup.team)) return GK_ERR_THREADS;
    return cancelled.load(std::memory_order_relaxed) ? GK_CANCELLED : GK_OK;
}

}  // namespace
}  // namespace flowtrace_internal

using namespace flowtrace_internal;

extern "C" FLOWTRACE_API void explicit_euler(
    const double *u0, const double *v0, const double *ux, const double *vx,
    const double *uy, const double *vy, const double *uxy, const double *vxy,
    double *ys, double *xs, uint64_t n_seeds, double step, uint64_t n_rows,
    uint64_t n_cols, int32_t backward, uint64_t max_steps)
{
    const CellField f{u0, v0, ux, vx, uy, vy, uxy, vxy, n_rows, n_cols};
    trace_seeds(FT_EULER, f, step, backward, 0, ys, xs, n_seeds, nullptr, max_steps,
                Untracked{max_steps, step}, gridkernels_internal::CallSetup{});
}

extern "C" FLOWTRACE_API void flowtrace(
    const double *u0, const double *v0, const double *ux, const double *vx,
    const double *uy, const double *vy, const double *uxy, const double *vxy,
    double *ys, double *xs, uint64_t n_seeds, double step, uint64_t n_rows,
    uint64_t n_cols, int32_t backward, double tol, uint64_t max_steps)
{
    const CellField f{u0, v0, ux, vx, uy, vy, uxy, vxy, n_rows, n_cols};
    trace_seeds(FT_HEUN, f, step, backward, tol, ys, xs, n_seeds, nullptr, max_steps,
                Untracked{max_steps, step}, gridkernels_internal::CallSetup{});
}

extern "C" FLOWTRACE_API void flowtrace_rasterize(
    const double *u0, const double *v0, const double *ux, const double *vx,
    const double *uy, const double *vy, const double *uxy, const double *vxy,
    double *ys, double *xs, uint64_t n_seeds, double step, uint64_t n_rows,
    uint64_t n_cols, int32_t backward, double tol, uint8_t *raster,
    uint64_t max_steps)
{
    const CellField f{u0, v0, ux, vx, uy, vy, uxy, vxy, n_rows, n_cols};
    trace_seeds(FT_HEUN_RASTERIZE, f, step, backward, tol, ys, xs, n_seeds, raster, max_steps,
                Untracked{max_steps, step}, gridkernels_internal::CallSetup{});
}

// ---------------------------------------------------------------------------
// The extended entry point
// ---------------------------------------------------------------------------

namespace {

// a * b * size, or false when that byte count does not fit in 64 bits.
bool bytes_fit(uint64_t a, uint64_t b, uint64_t size)
{
    uint64_t n;
    return !__builtin_mul_overflow(a, b, &n) && !__builtin_mul_overflow(n, size, &n);
}

bool planes_given(const ft_field &f)
{
    return f.u0 && f.v0 && f.ux && f.vx && f.uy && f.vy && f.uxy && f.vxy;
}

// GK_OK when the arguments allow the call; checks every pointer the call
// would follow and every size whose byte count it would form.
gk_status check_arguments(const ft_field *field, const ft_params *params, const double *ys,
                          const double *xs, uint64_t n_seeds, const uint8_t *raster,
                          const ft_state *state, const ft_paths *paths,
                          const gridkernels_internal::CallSetup &setup)
{
    if (field == nullptr || params == nullptr) return GK_ERR_ARGUMENT;
    const int32_t method = params->method;
    if (method != FT_EULER && method != FT_HEUN && method != FT_HEUN_RASTERIZE)
        return GK_ERR_ARGUMENT;
    const int32_t path = setup.vector_path;
    if (paths != nullptr && (state == nullptr || paths->capacity == 0)) return GK_ERR_ARGUMENT;

    const uint64_t rows = field->n_rows, cols = field->n_cols;
    if (!bytes_fit(n_seeds, 1, sizeof(double))) return GK_ERR_ARGUMENT;
    if (rows >= 1 && cols >= 1 && !bytes_fit(rows - 1, cols - 1, sizeof(double)))
        return GK_ERR_ARGUMENT;
    if (method == FT_HEUN_RASTERIZE && !bytes_fit(rows, cols, 1)) return GK_ERR_ARGUMENT;
    if (paths != nullptr && !bytes_fit(n_seeds, paths->capacity, 2 * sizeof(double)))
        return GK_ERR_ARGUMENT;

    if (n_seeds != 0) {
        if (ys == nullptr || xs == nullptr) return GK_ERR_ARGUMENT;
        if (state != nullptr &&
            (state->iterations == nullptr || state->reason == nullptr ||
             (method != FT_EULER && state->h == nullptr)))
            return GK_ERR_ARGUMENT;
        if (paths != nullptr && (paths->points == nullptr || paths->counts == nullptr))
            return GK_ERR_ARGUMENT;
        // Planes and raster are read only where a seed can be traced.
        if (params->max_steps != 0 && rows >= 2 && cols >= 2) {
            if (!planes_given(*field)) return GK_ERR_ARGUMENT;
            if (method == FT_HEUN_RASTERIZE && raster == nullptr) return GK_ERR_ARGUMENT;
        }
    }
    if (lane_passes(path) == nullptr) return GK_ERR_UNSUPPORTED;
    return GK_OK;
}

gk_status trace_checked(const ft_field *field, const ft_params *params, double *ys, double *xs,
                        uint64_t n_seeds, uint8_t *raster, ft_state *state,
                        const ft_paths *paths, const gk_options *options)
{
    gridkernels_internal::CallSetup setup;
    gk_status status = gridkernels_internal::read_options(options, setup);
    if (status == GK_OK)
        status = check_arguments(field, params, ys, xs, n_seeds, raster, state, paths, setup);
    if (status != GK_OK) return status;

    const CellField f{field->u0, field->v0, field->ux,  field->vx, field->uy,
                      field->vy, field->uxy, field->vxy, field->n_rows, field->n_cols};
    const ft_params p = *params;
    // A host that cancelled before the call gets nothing written.
    if (setup.cancelled()) return GK_CANCELLED;
    if (state == nullptr)
        return trace_seeds(p.method, f, p.step, p.backward, p.tol, ys, xs, n_seeds, raster,
                           p.max_steps, Untracked{p.max_steps, p.step}, setup);
    const Tracked track{p.max_steps,
                        state->budget,
                        p.step,
                        state->iterations,
                        p.method == FT_EULER ? nullptr : state->h,
                        state->reason,
                        paths != nullptr ? paths->points : nullptr,
                        paths != nullptr ? paths->capacity : 0,
                        paths != nullptr ? paths->counts : nullptr};
    const uint64_t budget = state->budget;
    const uint64_t steps = budget != 0 && budget < p.max_steps ? budget : p.max_steps;
    return trace_seeds(p.method, f, p.step, p.backward, p.tol, ys, xs, n_seeds, raster, steps,
                       track, setup);
}

}  // namespace

extern "C" FLOWTRACE_API gk_status ft_trace(const ft_field *field, const ft_params *params,
                                            double *ys, double *xs, uint64_t n_seeds,
                                            uint8_t *raster, ft_state *state,
                                            const ft_paths *paths, const gk_options *options)
{
    return gridkernels_internal::guarded_call([&] {
        return trace_checked(field, params, ys, xs, n_seeds, raster, state, paths, options);
    });
}

extern "C" FLOWTRACE_API int32_t ft_vector_path(void) { return automatic_path(); }
