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
    return c;
}

inline double margin_of(Tracer t) { return t == Tracer::euler ? 1.0 : 1.5; }

// Whether the seed loop traces a seed at (y, x): the closed box test with
// NaN outside, and for explicit_euler a grid that has cells at all.
inline bool traced(const TracerCase &c, Tracer t, double y, double x)
{
    if (c.max_steps == 0) return false;
    if (t == Tracer::euler && (c.n_rows < 2 || c.n_cols < 2)) return false;
    const double y_max = static_cast<double>(c.n_rows) - margin_of(t);
    const double x_max = static_cast<double>(c.n_cols) - margin_of(t);
    return y >= 0 && y <= y_max && x >= 0 && x <= x_max;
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

// Hands a case to one tracer in guarded arrays: the planes read-only, and
// inaccessible when no seed is traced (then no plane may be read); the
// raster inaccessible when no seed is traced (then nothing may be marked,
// and the raster is never read).
class TracerRunner {
public:
    Outcome run(const TracerCase &c, Tracer t, int32_t backward, double step,
                bool with_raster_pattern = true)
    {
        const bool touch = any_traced(c, t);
        const double *p[8];
        for (int i = 0; i < 8; ++i) {
            p[i] = planes_[i].place_copy(c.planes[i]);
            planes_[i].protect(touch ? PROT_READ : PROT_NONE);
        }
        double *ys = ys_.place_copy(c.ys);
        double *xs = xs_.place_copy(c.xs);
        const uint64_t n = c.ys.size();
        Outcome out;
        switch (t) {
        case Tracer::euler:
            explicit_euler(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], ys, xs, n,
                           step, c.n_rows, c.n_cols, backward, c.max_steps);
            break;
        case Tracer::heun:
            flowtrace(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], ys, xs, n, step,
                      c.n_rows, c.n_cols, backward, c.tol, c.max_steps);
            break;
        case Tracer::rasterize: {
            uint8_t *raster = raster_.place<uint8_t>(c.raster.size());
            if (with_raster_pattern && !c.raster.empty())
                std::memcpy(raster, c.raster.data(), c.raster.size());
            else if (!c.raster.empty())
                std::memset(raster, 0, c.raster.size());
            if (!touch) raster_.protect(PROT_NONE);
            flowtrace_rasterize(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], ys, xs,
                                n, step, c.n_rows, c.n_cols, backward, c.tol, raster,
                                c.max_steps);
            raster_.protect(PROT_READ);
            out.raster.assign(raster, raster + c.raster.size());
            break;
        }
        }
        out.ys.assign(ys, ys + n);
        out.xs.assign(xs, xs + n);
        return out;
    }

private:
    GuardedBuffer planes_[8], ys_, xs_, raster_;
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
