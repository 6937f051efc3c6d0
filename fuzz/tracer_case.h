// A decoded tracer call and a runner that hands it to the library in
// guarded arrays, shared by the three tracer targets.
#ifndef GRIDKERNELS_FUZZ_TRACER_CASE_H
#define GRIDKERNELS_FUZZ_TRACER_CASE_H

#include "flowtrace.h"
#include "fuzz_input.h"
#include "guarded_alloc.h"

#include <cmath>
#include <cstdint>
#include <vector>

#ifdef GRIDKERNELS_FUZZ_REFERENCE
#include "reference.h"
#endif

namespace fuzz {

enum class Tracer { euler, heun, rasterize };

struct TracerCase {
    uint64_t n_rows = 0, n_cols = 0;
    std::vector<double> planes[8];  // u0, v0, ux, vx, uy, vy, uxy, vxy
    std::vector<double> ys, xs;
    double step = 0, tol = 0;
    int32_t backward = 0;
    uint64_t max_steps = 0;
    std::vector<uint8_t> raster;  // the raster's contents before the call
    // ft_trace: threads, iterations per call, trajectory capacity and the
    // vector path (GK_PATH_*; one this processor lacks runs as GK_PATH_AUTO).
    int32_t threads = 1;
    uint64_t budget = 0, capacity = 1;
    int32_t vector_path = GK_PATH_AUTO;

    uint64_t cells() const
    {
        return n_rows >= 1 && n_cols >= 1 ? (n_rows - 1) * (n_cols - 1) : 0;
    }
};

inline TracerCase decode_tracer(FuzzInput &in)
{
    TracerCase c;
    c.n_rows = in.below(13);
    c.n_cols = in.below(13);
    const uint64_t cells = c.cells();
    const unsigned field_mode = in.below(4);
    for (auto &plane : c.planes) {
        plane.assign(cells, 0.0);
        switch (field_mode) {
        case 0: {  // one value over the whole plane
            const double v = coefficient(in);
            for (double &d : plane) d = v;
            break;
        }
        case 1:  // any value in any cell
            for (double &d : plane) d = coefficient(in);
            break;
        case 2:  // small finite values, or a plane of zeros
            if (in.below(2) == 0)
                for (double &d : plane) d = gentle_coefficient(in);
            break;
        default:  // a few odd cells in a small finite field
            for (double &d : plane) d = in.below(8) == 0 ? coefficient(in) : gentle_coefficient(in);
            break;
        }
    }
    const unsigned n_seeds = in.below(9);
    for (unsigned s = 0; s < n_seeds; ++s) {
        c.ys.push_back(coordinate(in, c.n_rows));
        c.xs.push_back(coordinate(in, c.n_cols));
    }
    c.step = step_value(in);
    c.tol = tol_value(in);
    c.backward = backward_value(in);
    c.max_steps = max_steps_value(in);
    // Any pattern except 1, so that every 1 after a call is a mark.
    c.raster.resize(c.n_rows * c.n_cols);
    for (uint8_t &b : c.raster) {
        b = in.byte();
        if (b == 1) b = 0;
    }
    static const uint64_t budgets[] = {0, 1, 2, 7};
    static const uint64_t capacities[] = {1, 2, 3, 100};
    c.threads = 1 + static_cast<int32_t>(in.below(4));
    c.budget = budgets[in.below(4)];
    c.capacity = capacities[in.below(4)];
    c.vector_path = static_cast<int32_t>(in.below(5));
    const ft_field none{};
    const ft_params probe{FT_HEUN, 0, 1, 1, 0};
    const gk_options forced{sizeof(gk_options), 1, c.vector_path};
    if (ft_trace(&none, &probe, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &forced) != GK_OK)
        c.vector_path = GK_PATH_AUTO;
    return c;
}

inline double margin_of(Tracer t) { return t == Tracer::euler ? 1.0 : 1.5; }

// Whether (y, x) lies in the tracer's domain: the closed box test with
// NaN outside, and for explicit_euler a grid that has cells at all.
inline bool inside(const TracerCase &c, Tracer t, double y, double x)
{
    if (t == Tracer::euler && (c.n_rows < 2 || c.n_cols < 2)) return false;
    const double y_max = static_cast<double>(c.n_rows) - margin_of(t);
    const double x_max = static_cast<double>(c.n_cols) - margin_of(t);
    return y >= 0 && y <= y_max && x >= 0 && x <= x_max;
}

// Whether the seed loop traces a seed at (y, x).
inline bool traced(const TracerCase &c, Tracer t, double y, double x)
{
    return c.max_steps != 0 && inside(c, t, y, x);
}

inline bool any_traced(const TracerCase &c, Tracer t)
{
    for (size_t s = 0; s < c.ys.size(); ++s)
        if (traced(c, t, c.ys[s], c.xs[s])) return true;
    return false;
}

// The direction factor (int8_t)(1 - 2*backward), computed independently.
inline int direction_of(int32_t backward)
{
    const uint32_t wide = 1u - 2u * static_cast<uint32_t>(backward);
    const int low = static_cast<int>(wide & 0xffu);
    return low < 128 ? low : low - 256;
}

// A small backward argument with the given (odd) direction factor.
inline int32_t backward_for(int direction) { return (1 - direction) / 2; }

struct Outcome {
    std::vector<double> ys, xs;
    std::vector<uint8_t> raster;
};

inline int32_t method_of(Tracer t)
{
    return t == Tracer::euler ? FT_EULER : t == Tracer::heun ? FT_HEUN : FT_HEUN_RASTERIZE;
}

// What the calls of ft_trace with a state and trajectories gave, joined
// over the calls.
struct TrackedOutcome {
    Outcome out;
    std::vector<std::vector<double>> paths;  // (y, x) pairs per seed
    std::vector<uint8_t> reasons;
    std::vector<uint64_t> iterations;
    int calls = 0;
};

// Hands a case to one tracer in guarded arrays: the planes read-only, and
// inaccessible when no seed is traced (then no plane may be read); the
// raster inaccessible when no seed is traced (then nothing may be marked,
// and the raster is never read). The same arrays go to the plain export or
// to ft_trace, whose state and trajectory arrays are guarded as well.
class TracerRunner {
public:
    Outcome run(const TracerCase &c, Tracer t, int32_t backward, double step,
                bool with_raster_pattern = true)
    {
        const Call k = place(c, t, with_raster_pattern);
        const double *const *p = k.planes;
        const uint64_t n = c.ys.size();
        switch (t) {
        case Tracer::euler:
            explicit_euler(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], k.ys, k.xs, n,
                           step, c.n_rows, c.n_cols, backward, c.max_steps);
            break;
        case Tracer::heun:
            flowtrace(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], k.ys, k.xs, n, step,
                      c.n_rows, c.n_cols, backward, c.tol, c.max_steps);
            break;
        case Tracer::rasterize:
            flowtrace_rasterize(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], k.ys, k.xs,
                                n, step, c.n_rows, c.n_cols, backward, c.tol, k.raster,
                                c.max_steps);
            break;
        }
        return outcome(c, k);
    }

    // One ft_trace call without state on c.threads threads.
    Outcome run_extended(const TracerCase &c, Tracer t)
    {
        const Call k = place(c, t, true);
        const ft_field field = field_of(c, k);
        const ft_params params = params_of(c, t);
        const gk_options options{sizeof(gk_options), c.threads, c.vector_path};
        FUZZ_CHECK(ft_trace(&field, &params, k.ys, k.xs, c.ys.size(), k.raster, nullptr,
                            nullptr, &options) == GK_OK,
                   "ft_trace accepts the arguments of a plain call");
        return outcome(c, k);
    }

    // ft_trace with a state and trajectories, c.budget iterations per call,
    // called until every seed is final.
    TrackedOutcome run_tracked(const TracerCase &c, Tracer t)
    {
        const Call k = place(c, t, true);
        const uint64_t n = c.ys.size();
        uint64_t *iterations = iterations_.place<uint64_t>(n);
        double *h = h_.place<double>(n);
        uint8_t *reason = reason_.place<uint8_t>(n);
        double *points = points_.place<double>(n * c.capacity * 2);
        uint64_t *counts = counts_.place<uint64_t>(n);
        for (uint64_t s = 0; s < n; ++s) iterations[s] = 0, h[s] = -1, reason[s] = FT_RUNNING;
        ft_state state{iterations, h, reason, c.budget};
        const ft_paths paths{points, c.capacity, counts};
        const ft_field field = field_of(c, k);
        const ft_params params = params_of(c, t);
        const gk_options options{sizeof(gk_options), c.threads, c.vector_path};
        TrackedOutcome r;
        r.paths.resize(n);
        for (bool running = n != 0; running; ++r.calls) {
            // Every call makes an iteration or writes a position of every
            // seed it does not finish.
            FUZZ_CHECK(r.calls <= static_cast<int>(2 * c.max_steps + 4),
                       "chunked calls finish every seed");
            FUZZ_CHECK(ft_trace(&field, &params, k.ys, k.xs, n, k.raster, &state, &paths,
                                &options) == GK_OK,
                       "ft_trace accepts a state and trajectories");
            running = false;
            for (uint64_t s = 0; s < n; ++s) {
                FUZZ_CHECK(counts[s] <= c.capacity, "a trajectory fits its buffer");
                const double *first = points + 2 * s * c.capacity;
                r.paths[s].insert(r.paths[s].end(), first, first + 2 * counts[s]);
                running = running || reason[s] == FT_RUNNING || reason[s] == FT_BUFFER_FULL;
            }
        }
        r.out = outcome(c, k);
        r.reasons.assign(reason, reason + n);
        r.iterations.assign(iterations, iterations + n);
        return r;
    }

private:
    struct Call {
        const double *planes[8];
        double *ys, *xs;
        uint8_t *raster;
    };

    Call place(const TracerCase &c, Tracer t, bool with_raster_pattern)
    {
        const bool touch = any_traced(c, t);
        Call k{};
        for (int i = 0; i < 8; ++i) {
            k.planes[i] = planes_[i].place_copy(c.planes[i]);
            planes_[i].protect(touch ? PROT_READ : PROT_NONE);
        }
        k.ys = ys_.place_copy(c.ys);
        k.xs = xs_.place_copy(c.xs);
        k.raster = nullptr;
        if (t == Tracer::rasterize) {
            k.raster = raster_.place<uint8_t>(c.raster.size());
            if (with_raster_pattern && !c.raster.empty())
                std::memcpy(k.raster, c.raster.data(), c.raster.size());
            else if (!c.raster.empty())
                std::memset(k.raster, 0, c.raster.size());
            if (!touch) raster_.protect(PROT_NONE);
        }
        return k;
    }

    Outcome outcome(const TracerCase &c, const Call &k)
    {
        Outcome out;
        if (k.raster != nullptr) {
            raster_.protect(PROT_READ);
            out.raster.assign(k.raster, k.raster + c.raster.size());
        }
        out.ys.assign(k.ys, k.ys + c.ys.size());
        out.xs.assign(k.xs, k.xs + c.xs.size());
        return out;
    }

    static ft_field field_of(const TracerCase &c, const Call &k)
    {
        const double *const *p = k.planes;
        return ft_field{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], c.n_rows, c.n_cols};
    }
    static ft_params params_of(const TracerCase &c, Tracer t)
    {
        return ft_params{method_of(t), c.backward, c.step, c.tol, c.max_steps};
    }

    GuardedBuffer planes_[8], ys_, xs_, raster_;
    GuardedBuffer iterations_, h_, reason_, points_, counts_;
};

#ifdef GRIDKERNELS_FUZZ_REFERENCE
// The same call on the literal transcriptions, in plain arrays.
inline Outcome run_reference(const TracerCase &c, Tracer t, int32_t backward, double step)
{
    const auto &p = c.planes;
    Outcome out{c.ys, c.xs, c.raster};
    const uint64_t n = c.ys.size();
    switch (t) {
    case Tracer::euler:
        reference::explicit_euler(p[0].data(), p[1].data(), p[2].data(), p[3].data(),
                                  p[4].data(), p[5].data(), p[6].data(), p[7].data(),
                                  out.ys.data(), out.xs.data(), n, step, c.n_rows, c.n_cols,
                                  backward, c.max_steps);
        out.raster.clear();
        break;
    case Tracer::heun:
        reference::flowtrace(p[0].data(), p[1].data(), p[2].data(), p[3].data(), p[4].data(),
                             p[5].data(), p[6].data(), p[7].data(), out.ys.data(),
                             out.xs.data(), n, step, c.n_rows, c.n_cols, backward, c.tol,
                             c.max_steps);
        out.raster.clear();
        break;
    case Tracer::rasterize:
        reference::flowtrace_rasterize(p[0].data(), p[1].data(), p[2].data(), p[3].data(),
                                       p[4].data(), p[5].data(), p[6].data(), p[7].data(),
                                       out.ys.data(), out.xs.data(), n, step, c.n_rows,
                                       c.n_cols, backward, c.tol, out.raster.data(),
                                       c.max_steps);
        break;
    }
    return out;
}
#endif

// With any_nan, a NaN matches any NaN: vector paths may combine two NaN
// coefficients in either operand order, which picks the sign and payload.
inline bool same_positions(const Outcome &a, const Outcome &b, bool any_nan = false)
{
    auto same = any_nan ? same_or_nan : same_bits;
    for (size_t s = 0; s < a.ys.size(); ++s)
        if (!same(a.ys[s], b.ys[s]) || !same(a.xs[s], b.xs[s])) return false;
    return a.raster == b.raster;
}

// ft_trace against the plain export's outcome `out`: one call on several
// threads and the case's vector path gives its bits; so do calls of a few
// iterations each with a state, whose trajectories start at the seed, end
// at its final position and list one position per moving iteration; every
// seed ends with a final reason.
inline void check_extended(TracerRunner &runner, const TracerCase &c, Tracer t,
                           const Outcome &out)
{
    const bool forced = c.vector_path != GK_PATH_AUTO;
    auto same = forced ? same_or_nan : same_bits;
    FUZZ_CHECK(same_positions(runner.run_extended(c, t), out, forced),
               "ft_trace traces and marks as the plain export does");
    const TrackedOutcome tracked = runner.run_tracked(c, t);
    FUZZ_CHECK(same_positions(tracked.out, out, forced),
               "chunked ft_trace calls trace and mark as one plain call");
    for (size_t s = 0; s < c.ys.size(); ++s) {
        const std::vector<double> &path = tracked.paths[s];
        const uint8_t reason = tracked.reasons[s];
        FUZZ_CHECK(reason >= FT_LEFT_DOMAIN && reason <= FT_STUCK, "every seed ends final");
        FUZZ_CHECK(tracked.iterations[s] <= c.max_steps, "at most max_steps iterations");
        if (!inside(c, t, c.ys[s], c.xs[s])) {
            FUZZ_CHECK(path.empty() && reason == FT_OUTSIDE, "a seed outside lists nothing");
            continue;
        }
        FUZZ_CHECK(path.size() >= 2 && same_bits(path[0], c.ys[s]) && same_bits(path[1], c.xs[s]),
                   "a trajectory starts at its seed");
        FUZZ_CHECK(same(path[path.size() - 2], out.ys[s]) &&
                       same(path[path.size() - 1], out.xs[s]),
                   "a trajectory ends at the final position");
        // Explicit Euler moves in every iteration but a final one at a
        // fixed point; a Heun iteration moves when its step is accepted.
        const uint64_t moves = path.size() / 2 - 1;
        const uint64_t euler_moves = tracked.iterations[s] - (reason == FT_STUCK ? 1 : 0);
        FUZZ_CHECK(t == Tracer::euler ? moves == euler_moves : moves <= tracked.iterations[s],
                   "a trajectory lists one position per moving iteration");
        for (size_t i = 2; i < path.size(); i += 2)
            FUZZ_CHECK(!(same_bits(path[i], path[i - 2]) && same_bits(path[i + 1], path[i - 1])),
                       "a trajectory lists no point twice in a row");
    }
}

// ft_velocity at the seeds (any coordinates): refused without a cell and
// then nothing written; otherwise NaN for a NaN coordinate and, inside the
// grid, the transcription's lookup bit for bit.
inline void check_velocity(const TracerCase &c)
{
    const size_t n = c.ys.size();
    const ft_field f{c.planes[0].data(), c.planes[1].data(), c.planes[2].data(),
                     c.planes[3].data(), c.planes[4].data(), c.planes[5].data(),
                     c.planes[6].data(), c.planes[7].data(), c.n_rows, c.n_cols};
    std::vector<double> v(n, -7.0), u(n, -7.0);
    const gk_status st = ft_velocity(&f, c.ys.data(), c.xs.data(), n, v.data(), u.data(), nullptr);
    const bool cells = c.n_rows >= 2 && c.n_cols >= 2;
    FUZZ_CHECK(st == (cells || n == 0 ? GK_OK : GK_ERR_ARGUMENT),
               "ft_velocity needs a cell for any position");
    for (size_t s = 0; s < n; ++s) {
        if (!cells) {
            FUZZ_CHECK(v[s] == -7.0 && u[s] == -7.0, "a refused ft_velocity writes nothing");
            continue;
        }
        if (std::isnan(c.ys[s]) || std::isnan(c.xs[s]))
            FUZZ_CHECK(std::isnan(v[s]) && std::isnan(u[s]), "a NaN coordinate gives NaN");
#ifdef GRIDKERNELS_FUZZ_REFERENCE
        const bool inside = c.ys[s] >= 0 && c.xs[s] >= 0 &&
                            c.ys[s] <= static_cast<double>(c.n_rows - 1) &&
                            c.xs[s] <= static_cast<double>(c.n_cols - 1);
        if (!inside) continue;
        const double *p[8];
        for (int i = 0; i < 8; ++i) p[i] = c.planes[i].data();
        double want_v, want_u;
        reference::velocity_at(p, c.n_rows, c.n_cols, c.ys[s], c.xs[s], want_v, want_u);
        FUZZ_CHECK(same_or_nan(v[s], want_v) && same_or_nan(u[s], want_u),
                   "ft_velocity inside the grid is the transcription's lookup");
#endif
    }
}

// Checks every tracer shares: seeds that are not traced come back with
// their own bit patterns; a call with the same direction factor from
// another backward value gives the same bits; the opposite direction with
// the negated step gives the same positions (exact negation on both sides
// of every product).
inline Outcome check_common(TracerRunner &runner, const TracerCase &c, Tracer t)
{
    const Outcome out = runner.run(c, t, c.backward, c.step);
#ifdef GRIDKERNELS_FUZZ_REFERENCE
    // The literal transcriptions give the same positions (a NaN's payload
    // aside) and the same raster.
    const Outcome ref = run_reference(c, t, c.backward, c.step);
    for (size_t s = 0; s < c.ys.size(); ++s)
        FUZZ_CHECK(same_or_nan(out.ys[s], ref.ys[s]) && same_or_nan(out.xs[s], ref.xs[s]),
                   "the library traces as the transcription does");
    FUZZ_CHECK(out.raster == ref.raster, "the library marks as the transcription does");
#endif
    for (size_t s = 0; s < c.ys.size(); ++s) {
        if (traced(c, t, c.ys[s], c.xs[s])) continue;
        FUZZ_CHECK(same_bits(out.ys[s], c.ys[s]) && same_bits(out.xs[s], c.xs[s]),
                   "a seed that is not traced is written back unchanged");
    }
    check_extended(runner, c, t, out);
    check_velocity(c);

    const int d = direction_of(c.backward);
    const Outcome same = runner.run(c, t, backward_for(d), c.step);
    for (size_t s = 0; s < c.ys.size(); ++s)
        FUZZ_CHECK(same_bits(out.ys[s], same.ys[s]) && same_bits(out.xs[s], same.xs[s]),
                   "backward values with the same direction factor trace alike");
    FUZZ_CHECK(out.raster == same.raster,
               "backward values with the same direction factor mark alike");

    const Outcome mirrored = runner.run(c, t, backward_for(-d), -c.step);
    for (size_t s = 0; s < c.ys.size(); ++s)
        FUZZ_CHECK(same_or_nan(out.ys[s], mirrored.ys[s]) &&
                       same_or_nan(out.xs[s], mirrored.xs[s]),
                   "the opposite direction with the negated step traces alike");
    FUZZ_CHECK(out.raster == mirrored.raster,
               "the opposite direction with the negated step marks alike");
    return out;
}

inline bool all_finite(const std::vector<double> &v)
{
    for (double d : v)
        if (!std::isfinite(d)) return false;
    return true;
}

// The Heun tracers: a traced seed only ever moves to an accepted point,
// and an accepted point is finite (its midpoint lay inside the domain), so
// a traced seed ends finite. A tol that cannot accept never moves a seed.
inline void check_heun(const TracerCase &c, Tracer t, const Outcome &out)
{
    const bool cannot_accept = c.tol == 0 || std::isnan(c.tol) || std::isinf(c.tol);
    for (size_t s = 0; s < c.ys.size(); ++s) {
        if (!traced(c, t, c.ys[s], c.xs[s])) continue;
        FUZZ_CHECK(std::isfinite(out.ys[s]) && std::isfinite(out.xs[s]),
                   "a traced seed of a Heun tracer ends at a finite position");
        if (cannot_accept)
            FUZZ_CHECK(same_bits(out.ys[s], c.ys[s]) && same_bits(out.xs[s], c.xs[s]),
                       "a tol of 0, NaN or infinity never moves a seed");
    }
}

}  // namespace fuzz

#endif
