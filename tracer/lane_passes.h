// The tracers' lane passes, on vectors of LANE_WIDTH doubles, compiled into
// the namespace LANE_NAMESPACE by one small source file per vector path
// (lanes_*.cpp), each with its own instruction set. No include guard: one
// inclusion per translation unit.
//
// The tracers keep lane_count seeds in flight ("lanes") and advance them
// round by round; a lane whose seed ends takes the next seed. Each round is
// a few passes over all lanes, and a pass computes LANE_WIDTH lanes at once
// on the lanes' state, kept as one array per quantity. Every lane still
// performs exactly the operations of its seed's own trace: a vector
// operation rounds each element as the scalar operation would, and lanes a
// step does not concern compute too but keep their old values. So every
// width gives the same bits (lanes_scalar.cpp is the portable fallback).
//
// Between the passes, the lanes that moved into another cell load its
// eight coefficients one by one, side by side, so that their cache misses
// overlap; a trace moves about half a cell per step, so most lookups fall
// in the cell the lane already holds.

#include <cstdint>

#include "lanes.h"
#include "vector_paths.h"
#include "segment_fill.h"

namespace flowtrace_internal {
namespace LANE_NAMESPACE {
namespace {

#include "lane_vectors.h"
#include "lane_watch.h"
#include "step_rules.h"
#include "bilinear.h"

// Outside when y < 0, y > y_max, x < 0 or x > x_max; NaN is outside too.
inline Mask in_domain(Real y, Real x, Domain d)
{
    return (y >= 0) & (y <= d.y_max) & (x >= 0) & (x <= d.x_max);
}

// The state of all lanes, one array per quantity.
struct alignas(64) Lanes {
    // The coefficients of the cell `held` (u0, ux, uy, uxy, v0, vx, vy, vxy);
    // -1 holds none.
    double coef[8][lane_count];
    double held[lane_count];
    // The point being looked up: its cell index and fractions.
    double want[lane_count], fy[lane_count], fx[lane_count];
    double y[lane_count], x[lane_count];  // current positions
    uint64_t left[lane_count];            // iterations left
    int64_t done[lane_count];             // the trace stops this round
    int64_t why[lane_count];              // and why (a Stop)
    int64_t room[lane_count];             // the trajectory can take a position
    int64_t inside[lane_count];           // Euler: the position; Heun: both trial
                                          // points of the attempt in the domain
    int64_t stuck[lane_count];            // Euler: the iteration did not move it
    // Heun only.
    double h[lane_count];                 // current step size
    double h_start[lane_count];           // the step size the iteration began with
    double start_v[lane_count], start_u[lane_count];  // velocity at (y, x)
    double avg_v[lane_count], avg_u[lane_count];      // of the current attempt
    double attempts_left[lane_count];
    int64_t fresh[lane_count];     // an iteration begins: start to look up
    int64_t accepted[lane_count];  // the attempt moved the lane
};

// The lane at `from` takes the place of lane `to`, with its seed.
void move_lane(Lanes &l, SeedFeed &feed, int from, int to)
{
    double *const reals[] = {l.coef[0], l.coef[1], l.coef[2], l.coef[3], l.coef[4],
                             l.coef[5], l.coef[6], l.coef[7], l.held, l.want, l.fy,
                             l.fx, l.y, l.x, l.h, l.h_start, l.start_v, l.start_u,
                             l.avg_v, l.avg_u, l.attempts_left};
    for (double *a : reals) a[to] = a[from];
    int64_t *const flags[] = {l.done, l.why, l.inside, l.stuck, l.room, l.fresh, l.accepted};
    for (int64_t *a : flags) a[to] = a[from];
    l.left[to] = l.left[from];
    feed.move(from, to);
}

// A lane without a seed: a NaN position looks nothing up and moves nowhere.
void retire_lane(Lanes &l, int i)
{
    l.y[i] = l.x[i] = __builtin_nan("");
    l.fresh[i] = 0;
    l.room[i] = -1;
}

// The next seed into lane i that has an iteration to make, started (a seed
// whose iterations are used up pauses at once); false when none is left.
bool next_seed(SeedFeed &feed, int i, Particle &p)
{
    while (feed.take(i, p)) {
        feed.start(i, p);
        if (p.left != 0) return true;
        feed.end(i, p, Stop::running, 0);
    }
    return false;
}

// Lane i's seed, at p with step size h, as the feed takes it back.
inline Particle seed_of(const Lanes &l, int i, Position p, double h)
{
    return Particle{{p.y, p.x, 0}, 0, h, l.left[i]};
}

// Lane i's seed moved to p.
inline void record_move(SeedFeed &feed, int i, Position p)
{
    const double at[2] = {p.y, p.x};
    feed.record(i, at, 0);
}

// The Stop codes as lane values, chosen among by masks.
constexpr int64_t stop_code(Stop why) { return static_cast<int64_t>(why); }

inline Mask same_bits(Real a, Real b)
{
    return reinterpret_cast<Mask>(a) == reinterpret_cast<Mask>(b);
}

// Cell lookups
// ------------

// Locates the points (y, x) of the lanes i .. i + width - 1 where `wanted`
// is set: their cells' indices and fractions. Without far_lines every point
// lies inside an existing cell; with them (explicit_euler's domain) a point
// on the far grid line reads the last cell, where its fraction becomes 1.
// The cell index (n_cols - 1)*i + j is exact in doubles: the cell count of
// any field in memory is far below 2^53.
template <bool FarLines>
inline void locate(Lanes &l, int i, Real y, Real x, Mask wanted, const CellField &f)
{
    Real row = whole_part(y), col = whole_part(x);
    if (FarLines) {
        const double last_row = static_cast<double>(f.n_rows - 2);
        const double last_col = static_cast<double>(f.n_cols - 2);
        row = row > last_row ? Real{} + last_row : row;
        col = col > last_col ? Real{} + last_col : col;
    }
    const Real k = row * static_cast<double>(f.n_cols - 1) + col;
    store(l.want + i, wanted ? k : load(l.held + i));
    store(l.fy + i, y - row);
    store(l.fx + i, x - col);
}

// Loads the coefficients of every lane whose wanted cell is not the one it
// holds: first the list of such lanes, without a branch, then their loads.
void load_new_cells(Lanes &l, const CellField &f, int n)
{
    uint8_t stale[lane_count];
    int n_stale = 0;
    for (int i = 0; i < n; ++i) {
        stale[n_stale] = static_cast<uint8_t>(i);
        n_stale += l.want[i] != l.held[i];
    }
    for (int m = 0; m < n_stale; ++m) {
        const int i = stale[m];
        const auto k = static_cast<uint64_t>(static_cast<int64_t>(l.want[i]));
        l.coef[0][i] = f.u0[k];
        l.coef[1][i] = f.ux[k];
        l.coef[2][i] = f.uy[k];
        l.coef[3][i] = f.uxy[k];
        l.coef[4][i] = f.v0[k];
        l.coef[5][i] = f.vx[k];
        l.coef[6][i] = f.vy[k];
        l.coef[7][i] = f.vxy[k];
        l.held[i] = l.want[i];
    }
}

struct Velocities {
    Real v, u;
};

// The bilinear velocity at the looked-up points.
inline Velocities velocity(const Lanes &l, int i)
{
    const BilinearVelocity<Real> vel =
        bilinear(load(l.coef[0] + i), load(l.coef[1] + i), load(l.coef[2] + i),
                 load(l.coef[3] + i), load(l.coef[4] + i), load(l.coef[5] + i),
                 load(l.coef[6] + i), load(l.coef[7] + i), load(l.fy + i), load(l.fx + i));
    return Velocities{vel.v, vel.u};
}

// The node floor(t + 0.5) of coordinates, as doubles: exact where
// |t| < 2^50 (adding and removing 1.5 * 2^52 rounds to an integer, one too
// large where it rounded up).
inline Real node_value(Real t)
{
    const Real s = t + 0.5;
    const Real r = (s + 0x1.8p52) - 0x1.8p52;
    return r > s ? r - 1 : r;
}

// Non-negative integers below 2^52 held as doubles, as integers: the low
// bits of t + 2^52 are t.
inline Mask whole_value(Real t)
{
    const Real offset = Real{} + 0x1p52;
    return reinterpret_cast<Mask>(t + offset) - reinterpret_cast<Mask>(offset);
}

// Explicit Euler
// --------------

// One lookup and one displacement per iteration and round. A trace stops
// when it leaves the domain, when its iterations are used up, when its
// trajectory is full, or when an iteration leaves its position unchanged
// (bit for bit: a zero velocity, or one too small to move it): the
// position is all an iteration reads, so every later one would repeat it
// exactly, and the trajectory lists that point only once. Once a round
// sees the cancel flag, every lane stops where that round's iteration left
// it, and no seed is taken any more.
void trace_euler(const CellField &field, SeedFeed &feed, const TraceParams &tp, Watcher &watch)
{
    const CellField f = field;  // a local copy the compiler keeps at hand
    const Domain d = tp.domain;
    const double step = tp.step, direction = tp.direction;
    Lanes l{};  // zeroed: the vector passes also run over lanes past the active ones
    for (double &k : l.held) k = -1;
    // A seed whose trajectory is already full stops at once.
    auto begin_seed = [&](int i) {
        Particle p;
        while (next_seed(feed, i, p)) {
            if (!feed.records || feed.room(i)) {
                l.y[i] = p.pos[0];
                l.x[i] = p.pos[1];
                l.left[i] = p.left;
                return true;
            }
            feed.end(i, p, Stop::buffer_full, 0);
        }
        return false;
    };
    int active = 0;
    while (active < lane_count && begin_seed(active)) ++active;
    for (int i = active; i < lane_count; ++i) retire_lane(l, i);
    bool stop = false;

    while (active > 0) {
        const int n = vector_span(active);
        for (int i = 0; i < n; i += width) {
            const Real y = load(l.y + i), x = load(l.x + i);
            locate<true>(l, i, y, x, in_domain(y, x, d), f);
        }
        load_new_cells(l, f, n);
        Mask ended{};
        for (int i = 0; i < n; i += width) {
            const Velocities vel = velocity(l, i);
            const Real from_y = load(l.y + i), from_x = load(l.x + i);
            const Real y = from_y + (vel.v * step) * direction;
            const Real x = from_x + (vel.u * step) * direction;
            const Count left = load(l.left + i) - 1;
            const Mask inside = in_domain(y, x, d);
            const Mask stuck = same_bits(y, from_y) & same_bits(x, from_x);
            const Mask done = (left == 0) | ~inside | stuck;
            store(l.y + i, y);
            store(l.x + i, x);
            store(l.left + i, left);
            store(l.inside + i, inside);
            store(l.stuck + i, stuck);
            store(l.done + i, done);
            ended |= done;
        }
        count_progress(watch, static_cast<uint64_t>(active));  // every lane made an iteration
        stop = cancel_seen(watch);
        if (!stop && !feed.records && !any(ended)) continue;
        for (int i = 0; i < active;) {
            const Position p{l.y[i], l.x[i]};
            // A lane not done by the vector pass stops only when its
            // trajectory is full.
            const Stop why = !l.inside[i] ? Stop::left_domain
                             : l.stuck[i] ? Stop::stuck
                             : l.left[i] == 0 ? Stop::running : Stop::buffer_full;
            if (feed.records && why != Stop::stuck) {
                record_move(feed, i, p);
                if (!feed.room(i)) l.done[i] = -1;
            }
            if (l.done[i]) {
                feed.end(i, seed_of(l, i, p, step), why, 0);
                if (!stop && begin_seed(i)) { ++i; continue; }
            } else {
                if (!stop) { ++i; continue; }
                feed.end(i, seed_of(l, i, p, step), Stop::cancelled, 0);
            }
            drop_lane(
                active, i, [&](int from, int to) { move_lane(l, feed, from, to); },
                [&](int k) { retire_lane(l, k); });
        }
    }
    flush_progress(watch);
}

// Heun with step-size control
// ---------------------------

// The rasterizer's marks, a policy of the Heun pass the way recording is a
// policy of the feed: NoMarks (flowtrace) compiles every call away,
// RasterMarks (flowtrace_rasterize) marks the start node of every
// iteration and fills the gap of every long accepted step.
//
// The marks of a round are stored one round later, after a prefetch:
// storing into a line that is not cached holds up every later store, and
// the order of the marks does not matter (each sets a byte to 1, as a
// relaxed atomic store, so that threads sharing the raster do not race).
// The verdict pass queues the start marks of the lanes whose next
// iteration begins where the vectors already hold its node; the lanes that
// leave a gap or take a new seed queue theirs one by one, and only they
// and the lanes that stop need work lane by lane after a round.
struct NoMarks {
    void start(int, Position) {}
    void store_queued() {}
    void before_verdict(int, Real, Real) {}
    Mask after_verdict(int, Mask, Mask, Real, Real) { return Mask{}; }
    bool gap(int) const { return false; }
    void fill(int, Position, bool) {}
    void move(int, int) {}
};

class RasterMarks {
public:
    RasterMarks(uint8_t *raster, const CellField &f)
        : raster_(raster), f_(f), n_cols_(static_cast<double>(f.n_cols))
    {
    }

    // A seed starts in lane i at p: its node is marked.
    void start(int i, Position p)
    {
        row_[i] = static_cast<double>(node_of(p.y));
        col_[i] = static_cast<double>(node_of(p.x));
        mark_start(i);
    }
    // Stores the marks queued so far.
    void store_queued()
    {
        for (int m = 0; m < n_pending_; ++m)
            __atomic_store_n(pending_[m], uint8_t{1}, __ATOMIC_RELAXED);
        n_pending_ = 0;
    }
    // The positions (y, x) of lanes i .. i + width - 1 before the verdict.
    void before_verdict(int i, Real y, Real x)
    {
        store(from_y_ + i, y);
        store(from_x_ + i, x);
    }
    // After the verdict: the lanes whose step was accepted stand at
    // (new_y, new_x). A step that lands at most one node away leaves no
    // gap, and the lanes where an iteration begins there queue its start
    // mark; the others are settled by fill(). Returns the lanes to fill.
    Mask after_verdict(int i, Mask accepted, Mask fresh, Real new_y, Real new_x)
    {
        // fill_gap decides for far-flung points (that end the trace).
        const Real row = load(row_ + i), col = load(col_ + i);
        const Real new_row = node_value(new_y), new_col = node_value(new_x);
        const Mask near = (magnitude(new_y) < 0x1p50) & (magnitude(new_x) < 0x1p50) &
                          (magnitude(new_row - row) + magnitude(new_col - col) <= 1);
        const Mask gap = accepted & ~near;
        const Real next_row = accepted & near ? new_row : row;
        const Real next_col = accepted & near ? new_col : col;
        store(gap_ + i, gap);
        store(row_ + i, next_row);
        store(col_ + i, next_col);
        mark_starts(fresh & ~gap, next_row, next_col);
        return gap;
    }
    bool gap(int i) const { return gap_[i] != 0; }
    // Lane i's step that may leave a gap landed at p: fills the gap, and
    // queues the start mark of the lane's next iteration when one begins.
    void fill(int i, Position p, bool fresh)
    {
        int64_t row = static_cast<int64_t>(row_[i]), col = static_cast<int64_t>(col_[i]);
        fill_gap(raster_, f_, Position{from_y_[i], from_x_[i]}, row, col, p);
        row_[i] = static_cast<double>(row);
        col_[i] = static_cast<double>(col);
        if (fresh) mark_start(i);
    }
    void move(int from, int to)
    {
        from_y_[to] = from_y_[from];
        from_x_[to] = from_x_[from];
        row_[to] = row_[from];
        col_[to] = col_[from];
        gap_[to] = gap_[from];
    }

private:
    void queue(uint8_t *node)
    {
        __builtin_prefetch(node, 1);
        pending_[n_pending_++] = node;
    }
    void mark_start(int i)
    {
        queue(raster_ + (static_cast<uint64_t>(static_cast<int64_t>(row_[i])) * f_.n_cols +
                         static_cast<uint64_t>(static_cast<int64_t>(col_[i]))));
    }
    // The nodes row * n_cols + col of the lanes where `start` is set, which
    // lie in the raster (exact in doubles: the raster fits in memory).
    void mark_starts(Mask start, Real row, Real col)
    {
        const Mask node = whole_value(row * n_cols_ + col);
        for (int e = 0; e < width; ++e)
            if (start[e]) queue(raster_ + static_cast<uint64_t>(node[e]));
    }

    uint8_t *const raster_;
    const CellField f_;
    const double n_cols_;
    uint8_t *pending_[lane_count];  // at most one mark per lane between stores
    int n_pending_ = 0;
    // The position before the move, the node of (y, x) (exact integers as
    // doubles), and whether the move may leave a gap.
    alignas(64) double from_y_[lane_count] = {}, from_x_[lane_count] = {};
    alignas(64) double row_[lane_count] = {}, col_[lane_count] = {};
    alignas(64) int64_t gap_[lane_count] = {};
};

// Each round runs one attempt of every lane: the velocity where iterations
// begin and the predictor, the midpoint, then the verdict.
//
// A trace stops when an iteration ends outside the domain, when its
// iterations are used up, when an accepted step that moves finds the
// trajectory full (the iteration is undone: a later call makes it again),
// or when an iteration ends without moving (bit for bit) and with the step
// size it began with: a trial point of its first attempt outside the
// domain or NaN, or an accepted step of zero length (a stagnation point,
// or a velocity too small to move the position). An iteration is a pure
// function of that position and step size, so every later one would
// repeat it exactly, marks included; the trajectory lists the point once.
//
// Once a round sees the cancel flag, every lane stops at the start of the
// iteration in hand: a lane between attempts drops them (they moved
// nothing) and keeps the step size the iteration began with, so that a
// later call makes that iteration again, exactly. No seed is taken any
// more.
template <class Marks>
void trace_heun(const CellField &field, SeedFeed &feed, const TraceParams &tp, Marks &marks,
                Watcher &watch)
{
    const CellField f = field;  // a local copy the compiler keeps at hand
    const Domain d = tp.domain;
    const double direction = tp.direction, tol = tp.tol, tol_floor = tp.tol / 100;
    Lanes l{};  // zeroed: the vector passes also run over lanes past the active ones
    for (double &k : l.held) k = -1;

    const bool records = feed.records;
    auto begin_seed = [&](int i) {
        Particle p;
        if (!next_seed(feed, i, p)) return false;
        l.y[i] = p.pos[0];
        l.x[i] = p.pos[1];
        l.left[i] = p.left;
        l.h[i] = p.h;
        l.h_start[i] = l.h[i];
        l.fresh[i] = -1;
        l.attempts_left[i] = attempt_limit;
        l.room[i] = !records || feed.room(i) ? -1 : 0;
        marks.start(i, Position{p.pos[0], p.pos[1]});
        return true;
    };

    int active = 0;
    while (active < lane_count && begin_seed(active)) ++active;
    for (int i = active; i < lane_count; ++i) retire_lane(l, i);
    const Mask ids = lane_ids();
    bool stop = false;

    while (active > 0) {
        const int n = vector_span(active);
        for (int i = 0; i < n; i += width) {  // where iterations begin
            const Real y = load(l.y + i), x = load(l.x + i);
            locate<false>(l, i, y, x, load(l.fresh + i), f);
        }
        load_new_cells(l, f, n);
        for (int i = 0; i < n; i += width) {  // start velocity, predictor
            const Mask fresh = load(l.fresh + i);
            const Velocities vel = velocity(l, i);
            const Real sv = fresh ? vel.v : load(l.start_v + i);
            const Real su = fresh ? vel.u : load(l.start_u + i);
            store(l.start_v + i, sv);
            store(l.start_u + i, su);
            store(l.fresh + i, Mask{});
            const Real y = load(l.y + i), x = load(l.x + i), h = load(l.h + i);
            const Real pred_y = y + (sv * h) * direction;
            const Real pred_x = x + (su * h) * direction;
            const Mask inside = in_domain(pred_y, pred_x, d);
            store(l.inside + i, inside);
            locate<false>(l, i, pred_y, pred_x, inside, f);
        }
        load_new_cells(l, f, n);
        for (int i = 0; i < n; i += width) {  // midpoint
            const Velocities vel = velocity(l, i);
            const Real av = (load(l.start_v + i) + vel.v) * 0.5;
            const Real au = (load(l.start_u + i) + vel.u) * 0.5;
            store(l.avg_v + i, av);
            store(l.avg_u + i, au);
            const Real half = load(l.h + i) * 0.5;
            const Real mid_y = load(l.y + i) + (av * half) * direction;
            const Real mid_x = load(l.x + i) + (au * half) * direction;
            const Mask inside = load(l.inside + i) & in_domain(mid_y, mid_x, d);
            store(l.inside + i, inside);
            locate<false>(l, i, mid_y, mid_x, inside, f);
        }
        load_new_cells(l, f, n);
        marks.store_queued();
        Mask ended{};
        Mask iterations{};  // per lane: iterations that ended this round
        for (int i = 0; i < n; i += width) {  // verdict, and the end of iterations
            const Velocities vel = velocity(l, i);
            const Real av = load(l.avg_v + i), au = load(l.avg_u + i);
            const Real r = acceptance(av, au, vel.v, vel.u, tol, tol_floor);
            const Mask inside = load(l.inside + i);
            const Mask passed = inside & accepts(r);
            const Real y = load(l.y + i), x = load(l.x + i);
            const Real h = load(l.h + i), h_start = load(l.h_start + i);
            const Real step_y = y + (av * h) * direction;
            const Real step_x = x + (au * h) * direction;
            const Mask moves = passed & ~(same_bits(step_y, y) & same_bits(step_x, x));
            const Mask full = moves & ~load(l.room + i);  // undone, stops
            const Mask accepted = moves & ~full;          // moved, to be recorded
            const Mask rejected = inside & ~passed;
            marks.before_verdict(i, y, x);
            store(l.accepted + i, accepted);
            const Real new_y = accepted ? step_y : y;
            const Real new_x = accepted ? step_x : x;
            const Real new_h = full ? h_start : rejected ? reduced(h, r) : h;
            Real attempts = load(l.attempts_left + i);
            attempts = rejected ? attempts - 1 : attempts;
            const Mask iteration_ended = ~full & (~rejected | (attempts == 0));
            iterations -= iteration_ended & (ids + i < active);  // lanes past active hold no seed
            Count left = load(l.left + i);
            left = iteration_ended ? left - 1 : left;
            const Mask outside = ~in_domain(new_y, new_x, d);
            const Mask stuck = ~accepted & same_bits(new_h, h_start);
            const Mask done = full | (iteration_ended & (outside | stuck | (left == 0)));
            const Mask why = full      ? Mask{} + stop_code(Stop::buffer_full)
                             : outside ? Mask{} + stop_code(Stop::left_domain)
                             : stuck   ? Mask{} + stop_code(Stop::stuck)
                                       : Mask{} + stop_code(Stop::running);
            const Mask fresh = iteration_ended & ~done;
            ended |= marks.after_verdict(i, accepted, fresh, new_y, new_x);
            store(l.y + i, new_y);
            store(l.x + i, new_x);
            store(l.h + i, new_h);
            store(l.h_start + i, fresh ? new_h : h_start);
            store(l.left + i, left);
            store(l.done + i, done);
            store(l.why + i, why);
            store(l.fresh + i, fresh);
            store(l.attempts_left + i, fresh ? Real{} + attempt_limit : attempts);
            ended |= done;
        }
        count_progress(watch, static_cast<uint64_t>(lane_sum(iterations)));
        stop = cancel_seen(watch);
        if (!stop && !records && !any(ended)) continue;
        for (int i = 0; i < active;) {
            if (!stop && !records && !l.done[i] && !marks.gap(i)) { ++i; continue; }
            const Position p{l.y[i], l.x[i]};
            if (marks.gap(i)) marks.fill(i, p, l.fresh[i] != 0);
            if (l.accepted[i]) {
                if (records) {
                    record_move(feed, i, p);
                    l.room[i] = feed.room(i) ? -1 : 0;
                }
                l.accepted[i] = 0;
            }
            if (l.done[i]) {
                feed.end(i, seed_of(l, i, p, l.h[i]), static_cast<Stop>(l.why[i]), 0);
                if (!stop && begin_seed(i)) { ++i; continue; }
            } else {
                if (!stop) { ++i; continue; }
                feed.end(i, seed_of(l, i, p, l.h_start[i]), Stop::cancelled, 0);
            }
            drop_lane(
                active, i,
                [&](int from, int to) {
                    move_lane(l, feed, from, to);
                    marks.move(from, to);
                },
                [&](int k) { retire_lane(l, k); });
        }
    }
    marks.store_queued();
    flush_progress(watch);
}

void trace_heun_any(const CellField &f, SeedFeed &feed, const TraceParams &tp, uint8_t *raster,
                    Watcher &watch)
{
    if (raster == nullptr) {
        NoMarks none;
        trace_heun(f, feed, tp, none, watch);
        return;
    }
    RasterMarks marks(raster, f);
    trace_heun(f, feed, tp, marks, watch);
}

}  // namespace

extern const LanePasses passes{trace_euler, trace_heun_any};

}  // namespace LANE_NAMESPACE
}  // namespace flowtrace_internal
