// A fixed battery of calls of all five exports (then of ft_advect, ft_ftle,
// ft_flow_map, sg_grow_typed, ft_advect on field models and at coasts,
// each part after the total of the ones before, with its own)
// whose outputs are hashed, one line per call plus a total, so that builds
// with different compilers, optimisation levels and targets can be
// compared bit for bit.
//
// The inputs are made from integer arithmetic only (a 64-bit LCG, exact
// conversions, powers of two), so they are the same in every build. The
// calls cover the ordinary paths (traces through a field with full-mantissa
// coefficients, where any fused multiply-add changes the low bits) and the
// edges: NaN, infinite and signed-zero seeds and coefficients, seeds on the
// domain bounds and far grid lines, odd backward values, tol 0, negative or
// NaN, pre-marked rasters, pre-set labels and masks, NaN contrast, more
// seeds than labels.
//
// Built against the shared libraries (bitexact_battery) the tracer part is
// also run through flowtrace.so, loaded with dlopen, which must agree
// exactly. Built against the literal transcriptions (bitexact_reference)
// the same lines must come out.
//
// With BITEXACT_VECTOR_PATH set (scalar, sse2, avx2 or avx512) the tracer
// calls of bitexact_battery go through ft_trace with that vector path
// forced, and must still print the same lines; the second library's plain
// exports then check them as well.
//
// Output: "<call> <fnv1a-64 of its outputs>" per call, then "total <hash>".
// Exit status 1 if the second tracer library disagrees, 77 if this
// processor lacks the vector path asked for.

#include "flowtrace.h"
#include "flowtrace_ftle.h"
#include "seedgrow.h"

#include "grid_table.h"

#ifdef BATTERY_REFERENCE
#include "ftle_reference.h"
#include "reference.h"
#include "typed_growth_reference.h"
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// --- hashing ----------------------------------------------------------------

struct Fnv {
    uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void *data, size_t n)
    {
        const auto *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < n; ++i) {
            h ^= p[i];
            h *= 0x100000001b3ull;
        }
    }
    template <class T>
    void add(const std::vector<T> &v) { bytes(v.data(), v.size() * sizeof(T)); }
};

// --- deterministic inputs ---------------------------------------------------

struct Lcg {
    uint64_t s;
    uint64_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return s;
    }
    // Uniform in [0, 1) with a full 53-bit mantissa, exactly.
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
    double range(double lo, double hi) { return lo + (hi - lo) * unit(); }
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kDenorm = std::numeric_limits<double>::denorm_min();
const float kNaNf = std::numeric_limits<float>::quiet_NaN();
const float kInff = std::numeric_limits<float>::infinity();

struct Field {
    uint64_t n_rows = 0, n_cols = 0;
    std::vector<double> u0, v0, ux, vx, uy, vy, uxy, vxy;

    std::vector<double> *plane(int i)
    {
        std::vector<double> *p[] = {&u0, &v0, &ux, &vx, &uy, &vy, &uxy, &vxy};
        return p[i];
    }
    uint64_t cells() const
    {
        return n_rows >= 1 && n_cols >= 1 ? (n_rows - 1) * (n_cols - 1) : 0;
    }
};

// A rotating field with a drift and full-mantissa bilinear terms.
Field swirl(uint64_t n_rows, uint64_t n_cols, uint64_t salt, double strength)
{
    Field f;
    f.n_rows = n_rows;
    f.n_cols = n_cols;
    Lcg g{salt};
    const double cy = static_cast<double>(n_rows) * 0.5 - 0.3;
    const double cx = static_cast<double>(n_cols) * 0.5 + 0.2;
    for (uint64_t i = 0; i + 1 < n_rows; ++i)
        for (uint64_t j = 0; j + 1 < n_cols; ++j) {
            const double y = static_cast<double>(i), x = static_cast<double>(j);
            f.u0.push_back(-(y - cy) * strength + g.range(-0.2, 0.3));
            f.v0.push_back((x - cx) * strength + g.range(-0.2, 0.2));
            f.ux.push_back(g.range(-0.3, 0.3));
            f.vx.push_back(strength + g.range(-0.1, 0.1));
            f.uy.push_back(-strength + g.range(-0.1, 0.1));
            f.vy.push_back(g.range(-0.3, 0.3));
            f.uxy.push_back(g.range(-0.25, 0.25));
            f.vxy.push_back(g.range(-0.25, 0.25));
        }
    return f;
}

// A field of one constant value in every plane entry.
Field constant(uint64_t n_rows, uint64_t n_cols, double u, double v)
{
    Field f;
    f.n_rows = n_rows;
    f.n_cols = n_cols;
    const uint64_t n = f.cells();
    f.u0.assign(n, u);
    f.v0.assign(n, v);
    for (int p = 2; p < 8; ++p) f.plane(p)->assign(n, 0.0);
    return f;
}

struct Seeds {
    std::vector<double> ys, xs;
    void add(double y, double x)
    {
        ys.push_back(y);
        xs.push_back(x);
    }
};

Seeds random_seeds(int n, uint64_t salt, double y_max, double x_max)
{
    Seeds s;
    Lcg g{salt};
    for (int i = 0; i < n; ++i) {
        // Two statements: the order of evaluation of arguments varies.
        const double y = g.range(0, y_max);
        s.add(y, g.range(0, x_max));
    }
    return s;
}

// Seeds at the edges of the domain of a field with the given counts.
Seeds edge_seeds(uint64_t n_rows, uint64_t n_cols)
{
    const double r = static_cast<double>(n_rows), c = static_cast<double>(n_cols);
    Seeds s;
    const double ys[] = {0.0, -0.0, r - 1.5, r - 1.0, r - 2.0, std::nextafter(r - 1.5, kInf),
                         std::nextafter(r - 1.0, kInf), -kDenorm, kDenorm, 0.5,
                         std::nextafter(0.0, -1.0), 1e-300, r * 0.5};
    const double xs[] = {0.0, -0.0, c - 1.5, c - 1.0, c - 2.0, std::nextafter(c - 1.5, kInf),
                         std::nextafter(c - 1.0, kInf), -kDenorm, kDenorm, 0.5, c * 0.5};
    for (double y : ys)
        for (double x : xs) s.add(y, x);
    // Non-finite coordinates in either place.
    const double odd[] = {kNaN, -kNaN, kInf, -kInf, 1e308, -1e308};
    for (double v : odd) {
        s.add(v, c * 0.5);
        s.add(r * 0.5, v);
        s.add(v, v);
    }
    return s;
}

// --- the tracer battery -----------------------------------------------------

using EulerFn = void (*)(const double *, const double *, const double *, const double *,
                         const double *, const double *, const double *, const double *,
                         double *, double *, uint64_t, double, uint64_t, uint64_t, int32_t,
                         uint64_t);
using HeunFn = void (*)(const double *, const double *, const double *, const double *,
                        const double *, const double *, const double *, const double *,
                        double *, double *, uint64_t, double, uint64_t, uint64_t, int32_t,
                        double, uint64_t);
using RasterFn = void (*)(const double *, const double *, const double *, const double *,
                          const double *, const double *, const double *, const double *,
                          double *, double *, uint64_t, double, uint64_t, uint64_t, int32_t,
                          double, uint8_t *, uint64_t);

struct Tracers {
    EulerFn euler;
    HeunFn heun;
    RasterFn raster;
};

struct TracerBattery {
    Tracers t;
    std::vector<std::pair<std::string, uint64_t>> out;

    void record(const std::string &name, const Fnv &h) { out.emplace_back(name, h.h); }

    void euler(const std::string &name, const Field &f, const Seeds &s, double step,
               int32_t backward, uint64_t max_steps)
    {
        std::vector<double> ys = s.ys, xs = s.xs;
        t.euler(f.u0.data(), f.v0.data(), f.ux.data(), f.vx.data(), f.uy.data(), f.vy.data(),
                f.uxy.data(), f.vxy.data(), ys.data(), xs.data(), ys.size(), step, f.n_rows,
                f.n_cols, backward, max_steps);
        Fnv h;
        h.add(ys);
        h.add(xs);
        record("explicit_euler/" + name, h);
    }

    void heun(const std::string &name, const Field &f, const Seeds &s, double step,
              int32_t backward, double tol, uint64_t max_steps)
    {
        std::vector<double> ys = s.ys, xs = s.xs;
        t.heun(f.u0.data(), f.v0.data(), f.ux.data(), f.vx.data(), f.uy.data(), f.vy.data(),
               f.uxy.data(), f.vxy.data(), ys.data(), xs.data(), ys.size(), step, f.n_rows,
               f.n_cols, backward, tol, max_steps);
        Fnv h;
        h.add(ys);
        h.add(xs);
        record("flowtrace/" + name, h);
    }

    // The raster starts with a pattern of zeros and twos: the twos must
    // survive unless marked, nothing but 1 may be written.
    void raster(const std::string &name, const Field &f, const Seeds &s, double step,
                int32_t backward, double tol, uint64_t max_steps)
    {
        std::vector<double> ys = s.ys, xs = s.xs;
        std::vector<uint8_t> r(f.n_rows * f.n_cols);
        for (size_t i = 0; i < r.size(); ++i) r[i] = (i % 7 == 3) ? 2 : 0;
        t.raster(f.u0.data(), f.v0.data(), f.ux.data(), f.vx.data(), f.uy.data(), f.vy.data(),
                 f.uxy.data(), f.vxy.data(), ys.data(), xs.data(), ys.size(), step, f.n_rows,
                 f.n_cols, backward, tol, r.data(), max_steps);
        Fnv h;
        h.add(ys);
        h.add(xs);
        h.add(r);
        record("flowtrace_rasterize/" + name, h);
    }

    // The same Heun arguments through both Heun exports.
    void both(const std::string &name, const Field &f, const Seeds &s, double step,
              int32_t backward, double tol, uint64_t max_steps)
    {
        heun(name, f, s, step, backward, tol, max_steps);
        raster(name, f, s, step, backward, tol, max_steps);
    }

    void run()
    {
        const Field big = swirl(33, 47, 3, 0.0625);
        const Field tight = swirl(12, 9, 5, 0.5);
        const Seeds inside = random_seeds(160, 17, 31.5, 45.5);
        const Seeds small_inside = random_seeds(40, 19, 10.0, 7.0);
        const Seeds edges = edge_seeds(big.n_rows, big.n_cols);

        // Ordinary traces: full-mantissa arithmetic everywhere.
        euler("swirl/forward", big, inside, 0.37, 0, 300);
        euler("swirl/backward", big, inside, 0.37, 1, 300);
        euler("swirl/backward-2", big, inside, 0.125, 2, 100);
        euler("swirl/negative-step", big, inside, -0.37, 0, 300);
        euler("tight/long", tight, small_inside, 0.9, 0, 2000);
        both("swirl/forward", big, inside, 0.5, 0, 1e-4, 300);
        both("swirl/backward", big, inside, 0.5, 1, 1e-4, 300);
        both("swirl/long-steps", big, inside, 4.0, 0, 1e-2, 200);
        both("swirl/huge-step", big, inside, 1e6, 1, 1e-3, 50);
        both("swirl/tiny-tol", big, inside, 0.25, 0, 1e-13, 100);
        both("swirl/loose-tol", big, inside, 2.0, 1, 10.0, 100);
        both("tight/long", tight, small_inside, 1.5, 0, 1e-3, 2000);

        // Edges of the domain, far grid lines, non-finite seeds.
        euler("edges/forward", big, edges, 0.5, 0, 20);
        euler("edges/backward", big, edges, 0.5, 1, 20);
        euler("edges/max-steps-1", big, edges, 0.5, 0, 1);
        both("edges/forward", big, edges, 1.0, 0, 1e-3, 20);
        both("edges/backward", big, edges, 3.0, 1, 1e-3, 20);

        // backward values and the direction byte.
        const int32_t backwards[] = {2, 3, -1, 64, 127, 128, 129, 255, 256,
                                     std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max()};
        for (int32_t b : backwards) {
            const std::string n = "backward=" + std::to_string(b);
            euler(n, big, inside, 0.0625, b, 40);
            both(n, big, inside, 0.25, b, 1e-3, 40);
        }

        // Step sizes and tolerances at the edges.
        const double steps[] = {0.0, -0.0, -0.5, kNaN, kInf, -kInf, kDenorm, 1e-300};
        for (size_t i = 0; i < sizeof steps / sizeof *steps; ++i) {
            const std::string n = "step#" + std::to_string(i);
            euler(n, big, inside, steps[i], 0, 30);
            both(n, big, inside, steps[i], 0, 1e-3, 30);
        }
        const double tols[] = {0.0, -0.0, -1e-3, kNaN, kInf, -kInf, kDenorm, 1e300};
        for (size_t i = 0; i < sizeof tols / sizeof *tols; ++i)
            both("tol#" + std::to_string(i), big, inside, 0.5, 0, tols[i], 30);

        // max_steps 0 and a large count on a field where traces stall.
        euler("max-steps-0", big, inside, 0.5, 0, 0);
        both("max-steps-0", big, inside, 0.5, 0, 1e-3, 0);
        both("stalled", big, edges, 1e9, 0, 1e-3, 3000);

        // Non-finite and signed-zero coefficients in some cells.
        Field poisoned = swirl(20, 24, 23, 0.125);
        {
            Lcg g{29};
            const double bad[] = {kNaN, kInf, -kInf, -0.0, 0.0, 1e308, -1e308, kDenorm};
            for (int n = 0; n < 60; ++n) {
                const uint64_t k = g.next() % poisoned.cells();
                const int p = static_cast<int>(g.next() % 8);
                (*poisoned.plane(p))[k] = bad[g.next() % 8];
            }
        }
        const Seeds poisoned_seeds = random_seeds(200, 31, 18.5, 22.5);
        euler("poisoned", poisoned, poisoned_seeds, 0.5, 0, 200);
        euler("poisoned/backward", poisoned, poisoned_seeds, 0.5, 1, 200);
        both("poisoned", poisoned, poisoned_seeds, 1.0, 0, 1e-3, 200);
        both("poisoned/backward", poisoned, poisoned_seeds, 1.0, 1, 1e-3, 200);
        const Field fast = constant(20, 24, 1e300, -1e300);
        euler("overflowing", fast, poisoned_seeds, 1e10, 0, 5);
        both("overflowing", fast, poisoned_seeds, 1e10, 0, 1e-3, 5);
        const Field zero = constant(20, 24, -0.0, 0.0);
        euler("still", zero, poisoned_seeds, 1.0, 1, 5);
        both("still", zero, poisoned_seeds, 1.0, 1, 1e-3, 5);

        // Long straight steps across a wide raster: the segment fill, its
        // clipping at the raster edges, both row directions.
        const Field east = constant(6, 64, 7.25, 0.375);
        const Field south_west = constant(64, 6, -0.4375, 6.5);
        Seeds lines;
        for (int i = 0; i < 8; ++i) lines.add(0.5 * i + 0.125, 1.0 + 0.75 * i);
        both("segments/east", east, lines, 1.0, 0, 1.0, 20);
        both("segments/west", east, lines, 1.0, 1, 1.0, 20);
        both("segments/south-west", south_west, lines, 1.0, 0, 1.0, 20);
        both("segments/north-east", south_west, lines, 1.0, 1, 1.0, 20);

        // Tiny and empty grids.
        const uint64_t sizes[][2] = {{0, 0}, {0, 5}, {1, 1}, {1, 6}, {6, 1}, {2, 2},
                                     {2, 3}, {3, 2}, {3, 4}};
        for (const auto &sz : sizes) {
            const Field f = swirl(sz[0], sz[1], 37, 0.25);
            const Seeds s = edge_seeds(sz[0], sz[1]);
            const std::string n = "grid-" + std::to_string(sz[0]) + "x" + std::to_string(sz[1]);
            euler(n, f, s, 0.25, 0, 10);
            both(n, f, s, 0.25, 0, 1e-2, 10);
        }

        // No seeds: null arrays are never touched.
        t.euler(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, 0, 1.0, 5, 5, 0, 10);
        t.heun(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
               nullptr, nullptr, 0, 1.0, 5, 5, 0, 1e-3, 10);
        t.raster(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr, 0, 1.0, 5, 5, 0, 1e-3, nullptr, 10);
    }
};

// --- the region-growing battery ---------------------------------------------

using MaskFn = void (*)(const uint8_t *, int16_t *, uint8_t *, const uint64_t *,
                        const uint64_t *, uint32_t, uint8_t, float, float);
using MaskErFn = void (*)(const uint8_t *, const uint8_t *, int16_t *, uint8_t *,
                          const uint64_t *, const uint64_t *, uint32_t, uint8_t, float);

struct Image {
    uint64_t rows, cols;
    std::vector<uint8_t> image, ref_image;
    std::vector<int16_t> labels;
    std::vector<uint8_t> mask;
    std::vector<uint64_t> neighbors;
    uint8_t n_neighbors = 0;
    uint64_t pixels() const { return rows * cols; }
};

// Blobs on a ramp with noise; ref_image a perturbed copy.
Image blobs(uint64_t rows, uint64_t cols, uint64_t salt)
{
    Image im{rows, cols, {}, {}, {}, {}, {}, 0};
    Lcg g{salt};
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < cols; ++c) {
            int v = static_cast<int>(30 + (r + c) / 2 + (g.next() >> 60));
            if (((r / 11) + (c / 13)) % 3 == 0) v += 110;
            if ((r * 7 + c * 3) % 29 == 0) v += 40;
            v = v > 255 ? 255 : v;
            im.image.push_back(static_cast<uint8_t>(v));
            im.ref_image.push_back(static_cast<uint8_t>(v ^ static_cast<int>(g.next() >> 59)));
        }
    im.labels.assign(im.pixels(), 0);
    im.mask.assign(im.pixels(), 0);
    return im;
}

// 4- or 8-connected neighbour table; at the border a missing neighbour is
// the pixel itself.
void grid_neighbors(Image &im, int connectivity)
{
    im.neighbors.clear();
    im.n_neighbors = static_cast<uint8_t>(connectivity);
    const int d4[][2] = {{-1, 0}, {0, -1}, {0, 1}, {1, 0}};
    const int d8[][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
    for (uint64_t r = 0; r < im.rows; ++r)
        for (uint64_t c = 0; c < im.cols; ++c)
            for (int k = 0; k < connectivity; ++k) {
                const int *d = connectivity == 4 ? d4[k] : d8[k];
                const int64_t rr = static_cast<int64_t>(r) + d[0];
                const int64_t cc = static_cast<int64_t>(c) + d[1];
                const bool in = rr >= 0 && cc >= 0 && rr < static_cast<int64_t>(im.rows) &&
                                cc < static_cast<int64_t>(im.cols);
                im.neighbors.push_back(in ? static_cast<uint64_t>(rr) * im.cols +
                                                static_cast<uint64_t>(cc)
                                          : r * im.cols + c);
            }
}

std::vector<uint64_t> lattice_seeds(const Image &im, uint64_t step_r, uint64_t step_c)
{
    std::vector<uint64_t> s;
    for (uint64_t r = step_r / 2; r < im.rows; r += step_r)
        for (uint64_t c = step_c / 2; c < im.cols; c += step_c) s.push_back(r * im.cols + c);
    return s;
}

struct GrowBattery {
    MaskFn mask_fn;
    MaskErFn mask_er_fn;
    std::vector<std::pair<std::string, uint64_t>> out;

    void mask(const std::string &name, const Image &im, const std::vector<uint64_t> &seeds,
              float contrast, float dark_level)
    {
        std::vector<int16_t> labels = im.labels;
        std::vector<uint8_t> m = im.mask;
        mask_fn(im.image.data(), labels.data(), m.data(), seeds.data(),
                im.n_neighbors ? im.neighbors.data() : nullptr,
                static_cast<uint32_t>(seeds.size()), im.n_neighbors, contrast, dark_level);
        Fnv h;
        h.add(labels);
        h.add(m);
        out.emplace_back("extract_mask/" + name, h.h);
    }

    void mask_er(const std::string &name, const Image &im, const std::vector<uint64_t> &seeds,
                 float contrast)
    {
        std::vector<int16_t> labels = im.labels;
        std::vector<uint8_t> m = im.mask;
        mask_er_fn(im.image.data(), im.ref_image.data(), labels.data(), m.data(), seeds.data(),
                   im.n_neighbors ? im.neighbors.data() : nullptr,
                   static_cast<uint32_t>(seeds.size()), im.n_neighbors, contrast);
        Fnv h;
        h.add(labels);
        h.add(m);
        out.emplace_back("extract_mask_er/" + name, h.h);
    }

    void run()
    {
        Image im = blobs(61, 77, 41);
        grid_neighbors(im, 8);
        const std::vector<uint64_t> seeds = lattice_seeds(im, 10, 12);

        const float contrasts[] = {0.0f, 0.001f, 0.0025f, 0.004f, 0.01f, -0.002f,
                                   kNaNf, kInff, -kInff, 1.0f / 512.0f};
        for (size_t i = 0; i < sizeof contrasts / sizeof *contrasts; ++i) {
            const std::string n = "c#" + std::to_string(i);
            mask(n, im, seeds, contrasts[i], 0.0f);
            mask(n + "/dark-120", im, seeds, contrasts[i], 120.0f);
            mask_er(n, im, seeds, contrasts[i]);
        }
        const float darks[] = {kNaNf, -1.0f, 255.0f, 256.0f, kInff, -kInff, 87.5f};
        for (size_t i = 0; i < sizeof darks / sizeof *darks; ++i)
            mask("dark#" + std::to_string(i), im, seeds, 0.004f, darks[i]);

        // Pre-set labels (an earlier region, foreign negative values) and
        // mask bytes (1 and other nonzero values); seeds on them.
        Image preset = im;
        for (uint64_t c = 0; c < preset.cols; ++c) preset.labels[20 * preset.cols + c] = 700;
        for (uint64_t r = 0; r < preset.rows; ++r) preset.mask[r * preset.cols + 33] = 3;
        for (uint64_t p = 5; p < preset.pixels(); p += 97) preset.labels[p] = -5;
        for (uint64_t p = 11; p < preset.pixels(); p += 89) preset.mask[p] = 1;
        std::vector<uint64_t> preset_seeds = seeds;
        preset_seeds.push_back(20 * preset.cols + 4);  // on the earlier region
        preset_seeds.push_back(7 * preset.cols + 33);  // on an excluded column
        preset_seeds.push_back(5);                     // on a foreign negative label
        preset_seeds.push_back(seeds[3]);              // a repeated seed
        mask("preset", preset, preset_seeds, 0.0025f, 0.0f);
        mask("preset/dark", preset, preset_seeds, 0.0025f, 140.0f);
        mask_er("preset", preset, preset_seeds, 0.0025f);

        // 4-connectivity, no neighbours (null table), a random graph with
        // the largest row length.
        Image four = im;
        grid_neighbors(four, 4);
        mask("4-connected", four, seeds, 0.003f, 0.0f);
        mask_er("4-connected", four, seeds, 0.003f);
        Image lone = im;
        lone.neighbors.clear();
        lone.n_neighbors = 0;
        mask("no-neighbors", lone, seeds, 0.003f, 0.0f);
        mask_er("no-neighbors", lone, seeds, 0.003f);
        Image graph = blobs(9, 11, 43);
        graph.n_neighbors = 255;
        {
            Lcg g{47};
            for (uint64_t i = 0; i < graph.pixels() * 255; ++i)
                graph.neighbors.push_back(g.next() % graph.pixels());
        }
        const std::vector<uint64_t> graph_seeds = {0, 50, 98, 13};
        mask("graph-255", graph, graph_seeds, 0.002f, 0.0f);
        mask_er("graph-255", graph, graph_seeds, 0.002f);

        // A threshold on an integer: with a uniform image of 200 the mean
        // stays exactly 200, and this contrast gives the threshold 199 when
        // each operation is rounded on its own but 199.00002 when
        // 1 - c*mean is fused, which would reject the pixels of value 199.
        Image flat{24, 24, {}, {}, {}, {}, {}, 0};
        flat.image.assign(flat.pixels(), 200);
        flat.ref_image.assign(flat.pixels(), 200);
        for (uint64_t p = 0; p < flat.pixels(); p += 5) flat.ref_image[p] = 199;
        flat.labels.assign(flat.pixels(), 0);
        flat.mask.assign(flat.pixels(), 0);
        grid_neighbors(flat, 4);
        mask_er("threshold-on-integer", flat, {100}, 0x1.a36d7p-16f);
        // The same for extract_mask: a 200 seed among 199s; the first 199
        // examined sees the mean 199.5 and, with this contrast, the
        // threshold 199 (199.00002 fused). The second call halves twice
        // the contrast through dark_level.
        Image dip{5, 5, {}, {}, {}, {}, {}, 0};
        dip.image.assign(dip.pixels(), 199);
        dip.image[12] = 200;
        dip.ref_image = dip.image;
        dip.labels.assign(dip.pixels(), 0);
        dip.mask.assign(dip.pixels(), 0);
        grid_neighbors(dip, 4);
        mask("threshold-on-integer", dip, {12}, 0x1.a5876p-17f, 0.0f);
        mask("threshold-on-integer/dark", dip, {12}, 0x1.a5876p-16f, 255.0f);

        // More seeds than labels: the first 32767 grow, the rest are ignored.
        Image many{200, 201, {}, {}, {}, {}, {}, 0};
        {
            Lcg g{53};
            for (uint64_t p = 0; p < many.pixels(); ++p)
                many.image.push_back(static_cast<uint8_t>(g.next() >> 56));
        }
        many.ref_image = many.image;
        many.labels.assign(many.pixels(), 0);
        many.mask.assign(many.pixels(), 0);
        std::vector<uint64_t> many_seeds;
        for (uint64_t i = 0; i < 33000; ++i) many_seeds.push_back((i * 7919) % many.pixels());
        mask("32767-labels", many, many_seeds, 0.001f, 0.0f);
        grid_neighbors(many, 4);
        mask_er("32767-labels/4-connected", many, many_seeds, 0.001f);

        // No seeds: nothing at all is read or written.
        mask_fn(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 8, 0.1f, 0.0f);
        mask_er_fn(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 8, 0.1f);
    }
};

#include "ftle_battery.h"
#include "typed_growth_battery.h"

#ifndef BATTERY_REFERENCE
// The tracers through ft_trace on one forced vector path.
int32_t forced_path = GK_PATH_AUTO;

void forced_call(int32_t method, const double *u0, const double *v0, const double *ux,
                 const double *vx, const double *uy, const double *vy, const double *uxy,
                 const double *vxy, double *ys, double *xs, uint64_t n, double step,
                 uint64_t n_rows, uint64_t n_cols, int32_t backward, double tol,
                 uint8_t *raster, uint64_t max_steps)
{
    const ft_field f{u0, v0, ux, vx, uy, vy, uxy, vxy, n_rows, n_cols};
    const ft_params p{method, backward, step, tol, max_steps};
    const gk_options o{sizeof(gk_options), 1, forced_path};
    const gk_status status = ft_trace(&f, &p, ys, xs, n, raster, nullptr, nullptr, &o);
    if (status != GK_OK) {
        std::fprintf(stderr, "ft_trace on path %d failed with status %d\n", forced_path, status);
        std::exit(1);
    }
}

void forced_euler(const double *u0, const double *v0, const double *ux, const double *vx,
                  const double *uy, const double *vy, const double *uxy, const double *vxy,
                  double *ys, double *xs, uint64_t n, double step, uint64_t n_rows,
                  uint64_t n_cols, int32_t backward, uint64_t max_steps)
{
    forced_call(FT_EULER, u0, v0, ux, vx, uy, vy, uxy, vxy, ys, xs, n, step, n_rows, n_cols,
                backward, 0, nullptr, max_steps);
}

void forced_heun(const double *u0, const double *v0, const double *ux, const double *vx,
                 const double *uy, const double *vy, const double *uxy, const double *vxy,
                 double *ys, double *xs, uint64_t n, double step, uint64_t n_rows,
                 uint64_t n_cols, int32_t backward, double tol, uint64_t max_steps)
{
    forced_call(FT_HEUN, u0, v0, ux, vx, uy, vy, uxy, vxy, ys, xs, n, step, n_rows, n_cols,
                backward, tol, nullptr, max_steps);
}

void forced_raster(const double *u0, const double *v0, const double *ux, const double *vx,
                   const double *uy, const double *vy, const double *uxy, const double *vxy,
                   double *ys, double *xs, uint64_t n, double step, uint64_t n_rows,
                   uint64_t n_cols, int32_t backward, double tol, uint8_t *raster,
                   uint64_t max_steps)
{
    forced_call(FT_HEUN_RASTERIZE, u0, v0, ux, vx, uy, vy, uxy, vxy, ys, xs, n, step, n_rows,
                n_cols, backward, tol, raster, max_steps);
}

// The path named by BITEXACT_VECTOR_PATH: GK_PATH_AUTO when unset, -1 when
// the name is unknown.
int32_t path_from_environment()
{
    const char *name = std::getenv("BITEXACT_VECTOR_PATH");
    if (name == nullptr || *name == '\0') return GK_PATH_AUTO;
    const std::pair<const char *, int32_t> names[] = {{"scalar", GK_PATH_SCALAR},
                                                      {"sse2", GK_PATH_SSE2},
                                                      {"avx2", GK_PATH_AVX2},
                                                      {"avx512", GK_PATH_AVX512}};
    for (const auto &n : names)
        if (std::strcmp(name, n.first) == 0) return n.second;
    return -1;
}
#endif

// --- ft_advect ----------------------------------------------------------------

// A node field made from integer arithmetic and basic operations only: per
// component a linear part, a product term and full-mantissa noise, on
// uniform (either sign of spacing) or uneven coordinate axes, snapshots at
// uneven times, NaN nodes where asked.
struct NodeCase {
    std::string name;
    int ndim = 2;
    bool float32 = false;
    ft_axis axes[3] = {};
    std::vector<double> coords[3];
    std::vector<double> times;
    std::vector<std::vector<double>> values[3];
    std::vector<std::vector<float>> values32[3];
    std::vector<const void *> pointers[3];
    bool transposed = false;  // x the slowest axis in memory
    bool modelled = false;    // passes `model` in the options
    ft_field_model model = ft_field_model_default();
    std::vector<uint8_t> land;  // the model's land mask, C order, when not empty
    // A curvilinear grid's (y, x) nodes, C order, when not empty (the
    // field's y and x axes are then index axes).
    std::vector<double> node_y, node_x;
    // A cell field (u0, v0, ux, vx, uy, vy, uxy, vxy), when not empty: the
    // call's field is then NULL and the model names the cells, on the
    // index-space axes of axes[0], axes[1].
    std::vector<double> planes[8];
    ft_field cells{};
    ft_advect_params params{};
    std::vector<double> pos, t;

    uint64_t nodes() const
    {
        uint64_t n = 1;
        for (int d = 0; d < ndim; ++d) n *= axes[d].n;
        return n;
    }

    ft_node_field field()
    {
        ft_node_field f{};
        f.ndim = ndim;
        f.dtype = float32 ? FT_FLOAT32 : FT_FLOAT64;
        int64_t stride = 1;
        for (int r = ndim - 1; r >= 0; --r) {
            const int d = transposed ? ndim - 1 - r : r;
            f.axes[d] = axes[d];
            // (the coordinates of this copy of the case)
            if (!coords[d].empty()) f.axes[d].coords = coords[d].data();
            f.strides[d] = stride;
            stride *= static_cast<int64_t>(axes[d].n);
        }
        for (int d = 0; d < ndim; ++d) {
            pointers[d].clear();
            for (size_t s = 0; s < values[d].size(); ++s)
                pointers[d].push_back(float32 ? static_cast<const void *>(values32[d][s].data())
                                              : static_cast<const void *>(values[d][s].data()));
        }
        if (ndim == 2) {
            f.v = pointers[0].data();
            f.u = pointers[1].data();
        } else {
            f.w = pointers[0].data();
            f.v = pointers[1].data();
            f.u = pointers[2].data();
        }
        f.n_times = times.size();
        f.times = times.empty() ? nullptr : times.data();
        f.window_count = times.empty() ? 1 : times.size();
        return f;
    }
};

ft_axis uniform(uint64_t n, double origin, double spacing) { return ft_axis{n, origin, spacing, nullptr}; }

void uneven(NodeCase &c, int d, uint64_t n, double start, bool descending, Lcg &g)
{
    std::vector<double> &x = c.coords[d];
    x.clear();
    double at = start;
    for (uint64_t i = 0; i < n; ++i) x.push_back(at += g.range(0.05, 0.4));
    if (descending) std::reverse(x.begin(), x.end());
    c.axes[d] = ft_axis{n, 0, 0, x.data()};
}

double node_coordinate(const ft_axis &a, uint64_t i)
{
    return a.coords ? a.coords[i] : a.origin + static_cast<double>(i) * a.spacing;
}

// Fills the snapshots: component d at node p and time t is
// strength * (p[(d+1) % n] - centre) * sign + 0.3 * p[d] * p[last] * t-factor + noise.
void fill(NodeCase &c, uint64_t salt, double strength, uint64_t nan_every)
{
    Lcg g{salt};
    const uint64_t n = c.nodes(), snaps = c.times.empty() ? 1 : c.times.size();
    for (int d = 0; d < c.ndim; ++d) {
        c.values[d].assign(snaps, std::vector<double>(n));
        c.values32[d].assign(snaps, std::vector<float>(n));
    }
    for (uint64_t s = 0; s < snaps; ++s) {
        const double tf = c.times.empty() ? 1 : 1 + 0.25 * c.times[s];
        for (uint64_t k = 0; k < n; ++k) {
            double p[3];
            uint64_t rest = k;
            for (int d = c.ndim - 1; d >= 0; --d) {
                p[d] = node_coordinate(c.axes[d], rest % c.axes[d].n);
                rest /= c.axes[d].n;
            }
            for (int d = 0; d < c.ndim; ++d) {
                const int e = (d + 1) % c.ndim;
                double v = (d % 2 ? -strength : strength) * (p[e] - 0.4) * tf +
                           0.3 * p[d] * p[c.ndim - 1] + g.range(-0.05, 0.05);
                if (nan_every != 0 && g.next() % nan_every == 0) v = kNaN;
                c.values[d][s][k] = c.float32 ? static_cast<double>(static_cast<float>(v)) : v;
                c.values32[d][s][k] = static_cast<float>(v);
            }
        }
    }
}

// Particles spread over the domain, with a few on its bounds, outside, at
// NaN, and at times across (and outside) the series.
void scatter(NodeCase &c, uint64_t n, uint64_t salt)
{
    Lcg g{salt};
    for (uint64_t s = 0; s < n; ++s) {
        for (int d = 0; d < c.ndim; ++d) {
            const ft_axis &a = c.axes[d];
            const double lo = node_coordinate(a, 0), hi = node_coordinate(a, a.n - 1);
            double x = lo + (hi - lo) * g.range(0.05, 0.95);
            const uint64_t r = g.next() % 40;
            if (r == 0) x = lo;
            if (r == 1) x = hi;
            if (r == 2) x = hi + (hi - lo);
            if (r == 3) x = kNaN;
            c.pos.push_back(x);
        }
        double t = 0;
        if (!c.times.empty()) {
            const double t0 = c.times.front(), t1 = c.times.back();
            t = t0 + (t1 - t0) * g.range(0, 1);
            const uint64_t r = g.next() % 30;
            if (r == 0) t = t0;
            if (r == 1) t = t1;
            if (r == 2) t = t1 + 1;
            if (r == 3) t = c.times[g.next() % c.times.size()];
        }
        c.t.push_back(t);
    }
}

// A method's name in the lines of the battery.
const char *method_name(int32_t method)
{
    return method == FT_EULER ? "euler" : method == FT_RK4 ? "rk4" : method == FT_HEUN ? "heun" : "rk45";
}

ft_advect_params advect_params(int32_t method, double t1, double dt, uint64_t max_steps)
{
    ft_advect_params p{};
    p.method = method;
    p.t1 = t1;
    p.dt = dt;
    p.tol = 1e-3;
    p.rtol = 1e-6;
    p.atol = 1e-8;
    p.dt_min = 1e-7;
    p.max_steps = max_steps;
    return p;
}

std::vector<NodeCase> node_cases()
{
    std::vector<NodeCase> cases;
    Lcg g{2026};
    for (int32_t method : {FT_EULER, FT_RK4, FT_HEUN, FT_RK45}) {
        const char *m = method_name(method);
        {   // 2-D steady, uniform axes, one descending
            NodeCase c;
            c.name = std::string("advect/2d-steady/") + m;
            c.axes[0] = uniform(17, 1.5, -0.125);
            c.axes[1] = uniform(23, -0.5, 0.09375);
            fill(c, 11 + method, 0.8, 0);
            scatter(c, 48, 21 + method);
            c.params = advect_params(method, 3.0, 0.05, 400);
            cases.push_back(c);
        }
        {   // 2-D unsteady, uneven coordinates, float32, backward
            NodeCase c;
            c.name = std::string("advect/2d-unsteady-coords-f32/") + m;
            c.float32 = true;
            uneven(c, 0, 13, -0.2, false, g);
            uneven(c, 1, 19, 0.1, true, g);
            c.times = {0, 0.375, 0.5, 1.25, 1.5, 2.0};
            fill(c, 31 + method, 1.1, 0);
            scatter(c, 48, 41 + method);
            c.params = advect_params(method, -0.5, 0.0625, 300);
            cases.push_back(c);
        }
        {   // 3-D steady, mixed axes, stored x-major, a few NaN nodes
            NodeCase c;
            c.name = std::string("advect/3d-steady-mixed/") + m;
            c.ndim = 3;
            c.transposed = true;
            c.axes[0] = uniform(9, 0, 0.25);
            uneven(c, 1, 11, -1, false, g);
            c.axes[2] = uniform(12, 2.0, -0.2);
            fill(c, 51 + method, 0.7, 97);
            scatter(c, 40, 61 + method);
            c.params = advect_params(method, 2.5, 0.04, 200);
            cases.push_back(c);
        }
        {   // 3-D unsteady, forward past the series' end
            NodeCase c;
            c.name = std::string("advect/3d-unsteady/") + m;
            c.ndim = 3;
            c.axes[0] = uniform(8, -1, 0.3);
            c.axes[1] = uniform(9, 0, 0.25);
            c.axes[2] = uniform(10, -0.5, 0.2);
            c.times = {-1, -0.5, 0.25, 0.5, 1.5};
            fill(c, 71 + method, 0.9, 0);
            scatter(c, 40, 81 + method);
            c.params = advect_params(method, 2.0, 0.05, 250);
            cases.push_back(c);
        }
    }
    return cases;
}

#ifndef BATTERY_REFERENCE
int32_t advect_path = GK_PATH_AUTO;
#endif

// Field models: degrees on a sphere (a small radius, so that particles go
// far) and periodic axes, uniform and by coordinates, steady and unsteady.
std::vector<NodeCase> model_cases()
{
    std::vector<NodeCase> cases;
    Lcg g{2027};
    for (int32_t method : {FT_EULER, FT_RK4, FT_HEUN, FT_RK45}) {
        const char *m = method_name(method);
        {   // 2-D on a sphere, periodic uniform longitude
            NodeCase c;
            c.name = std::string("advect-model/2d-spherical-periodic/") + m;
            c.axes[0] = uniform(19, -60, 6.5);
            c.axes[1] = uniform(24, -180, 15);
            fill(c, 91 + method, 0.8, 0);
            scatter(c, 48, 101 + method);
            c.modelled = true;
            c.model.mesh = FT_MESH_SPHERICAL;
            c.model.periodic = 2;
            c.model.earth_radius = 400;
            c.params = advect_params(method, 3.0, 0.05, 400);
            cases.push_back(c);
        }
        {   // 2-D flat, periodic y by coordinates, float32, unsteady, backward
            NodeCase c;
            c.name = std::string("advect-model/2d-periodic-coords-f32/") + m;
            c.float32 = true;
            uneven(c, 0, 13, -0.2, false, g);
            uneven(c, 1, 19, 0.1, true, g);
            c.times = {0, 0.375, 0.5, 1.25, 1.5, 2.0};
            fill(c, 111 + method, 1.1, 0);
            scatter(c, 48, 121 + method);
            c.modelled = true;
            c.model.periodic = 1;
            c.model.period[0] = (c.coords[0].back() - c.coords[0].front()) + 0.3125;
            c.params = advect_params(method, -0.5, 0.0625, 300);
            cases.push_back(c);
        }
        {   // 3-D flat, triply periodic, a few NaN nodes
            NodeCase c;
            c.name = std::string("advect-model/3d-triply-periodic/") + m;
            c.ndim = 3;
            c.axes[0] = uniform(6, 0, 0.25);
            c.axes[1] = uniform(7, -1, 0.375);
            c.axes[2] = uniform(8, 0.5, 0.25);
            fill(c, 131 + method, 0.9, 211);
            scatter(c, 40, 141 + method);
            c.modelled = true;
            c.model.periodic = 7;
            c.params = advect_params(method, 2.5, 0.04, 200);
            cases.push_back(c);
        }
        {   // 3-D on a sphere, unsteady, periodic longitude by coordinates
            NodeCase c;
            c.name = std::string("advect-model/3d-spherical-unsteady/") + m;
            c.ndim = 3;
            uneven(c, 0, 7, 0, false, g);
            c.axes[1] = uniform(9, 40, -5);
            uneven(c, 2, 12, 10, false, g);
            c.times = {-1, -0.5, 0.25, 0.5, 1.5};
            fill(c, 151 + method, 0.9, 0);
            scatter(c, 40, 161 + method);
            c.modelled = true;
            c.model.mesh = FT_MESH_SPHERICAL;
            c.model.periodic = 4;
            c.model.period[2] = 1.5 * (c.coords[2].back() - c.coords[2].front());
            c.model.earth_radius = 30;
            c.params = advect_params(method, 2.0, 0.05, 250);
            cases.push_back(c);
        }
    }
    return cases;
}

// Coasts: NaN nodes under free-slip, a land mask under no-slip and stop.
std::vector<NodeCase> coast_cases()
{
    std::vector<NodeCase> cases;
    Lcg g{2028};
    for (int32_t method : {FT_EULER, FT_RK4, FT_HEUN, FT_RK45}) {
        const char *m = method_name(method);
        {   // 2-D, NaN land, free-slip, periodic x
            NodeCase c;
            c.name = std::string("advect-coast/2d-free-slip-nan/") + m;
            c.axes[0] = uniform(17, 1.5, -0.125);
            c.axes[1] = uniform(23, -0.5, 0.09375);
            fill(c, 171 + method, 0.8, 7);
            scatter(c, 48, 181 + method);
            c.modelled = true;
            c.model.boundary = FT_BOUNDARY_FREE_SLIP;
            c.model.periodic = 2;
            c.params = advect_params(method, 3.0, 0.05, 400);
            cases.push_back(c);
        }
        {   // 3-D, a land mask, no-slip then stop, unsteady, uneven y
            for (int32_t boundary : {FT_BOUNDARY_NO_SLIP, FT_BOUNDARY_STOP}) {
                NodeCase c;
                c.name = std::string("advect-coast/3d-") +
                         (boundary == FT_BOUNDARY_NO_SLIP ? "no-slip" : "stop") + "-mask/" + m;
                c.ndim = 3;
                c.axes[0] = uniform(8, -1, 0.3);
                uneven(c, 1, 9, 0, false, g);
                c.axes[2] = uniform(10, -0.5, 0.2);
                c.times = {-1, -0.5, 0.25, 0.5, 1.5};
                fill(c, 191 + method, 0.9, 0);
                scatter(c, 40, 201 + method);
                c.land.resize(c.nodes());
                for (uint8_t &b : c.land) b = g.next() % 9 == 0;
                c.modelled = true;
                c.model.boundary = boundary;
                c.model.land_strides[0] = 9 * 10;
                c.model.land_strides[1] = 10;
                c.model.land_strides[2] = 1;
                c.params = advect_params(method, 2.0, 0.05, 250);
                cases.push_back(c);
            }
        }
    }
    return cases;
}

#include "cell_kind_battery.h"
#include "curvilinear_battery.h"
#include "cgrid_battery.h"

std::vector<std::pair<std::string, uint64_t>> advect_lines(std::vector<NodeCase> cases)
{
    std::vector<std::pair<std::string, uint64_t>> lines;
    for (NodeCase &c : cases) {
        const ft_node_field nodes = c.field();
        const ft_node_field *f = &nodes;
        if (!c.land.empty()) c.model.land = c.land.data();
        if (!c.node_y.empty()) {
            c.model.node_y = c.node_y.data();
            c.model.node_x = c.node_x.data();
        }
        if (!c.planes[0].empty()) {
            const std::vector<double> *q = c.planes;
            c.cells = ft_field{q[0].data(), q[1].data(), q[2].data(), q[3].data(), q[4].data(),
                               q[5].data(), q[6].data(), q[7].data(), c.axes[0].n, c.axes[1].n};
            c.model.cells = &c.cells;
            f = nullptr;
        }
        const uint64_t n = c.t.size();
        std::vector<double> pos = c.pos, t = c.t, h(n, 0);
        std::vector<uint8_t> reasons(n, FT_RUNNING);
        std::vector<uint64_t> steps(n, 0);
#ifdef BATTERY_REFERENCE
        reference::advect(f, &c.params, pos.data(), t.data(), reasons.data(), n, steps.data(),
                          h.data(), c.modelled ? &c.model : nullptr);
#else
        ft_advect_state st{steps.data(), h.data(), 0, 0, 0, 0};
        gk_options o = gk_options_default();
        o.threads = 3;
        o.vector_path = advect_path;
        if (c.modelled) o.field_model = &c.model;
        const gk_status status = ft_advect(f, &c.params, pos.data(), t.data(), reasons.data(), n,
                                           &st, nullptr, &o);
        if (status != GK_OK) {
            std::fprintf(stderr, "ft_advect failed on %s: %s\n", c.name.c_str(), gk_status_name(status));
            std::exit(1);
        }
#endif
        Fnv hash;
        hash.add(pos);
        hash.add(t);
        hash.add(reasons);
        hash.add(steps);
        hash.add(h);
        lines.emplace_back(c.name, hash.h);
    }
    return lines;
}

// ft_flow_map on seed grids inside the advection cases' fields (their
// nodes, or their +-delta stencils), and ft_ftle of each flow map; the
// transcription places the same particles and moves them with its advect.
std::vector<std::pair<std::string, uint64_t>> flow_map_battery(FtleFn ftle_fn)
{
    std::vector<std::pair<std::string, uint64_t>> lines;
    for (NodeCase &c : node_cases()) {
        const ft_node_field f = c.field();
        std::vector<std::vector<double>> seeds(c.ndim);
        ft_seed_grid grid{};
        grid.ndim = c.ndim;
        for (int d = 0; d < c.ndim; ++d) {
            // 6 seeds from 1/8 to 7/8 of the axis, by exact fractions.
            const ft_axis &a = f.axes[d];
            const double first = a.coords ? a.coords[0] : a.origin;
            const double last = a.coords ? a.coords[a.n - 1]
                                         : a.origin + static_cast<double>(a.n - 1) * a.spacing;
            for (int i = 0; i < 6; ++i)
                seeds[d].push_back(first + (last - first) * ((1.0 + 1.2 * i) / 8.0));
            grid.shape[d] = seeds[d].size();
            grid.coords[d] = seeds[d].data();
        }
        // Within the series, in the case's direction.
        ft_advect_params params = c.params;
        double t0 = 0.0;
        if (!c.times.empty()) {
            const double a = c.times[1], b = c.times[c.times.size() - 2];
            const bool forward = c.params.t1 > c.times[0];
            t0 = forward ? a : b;
            params.t1 = forward ? b : a;
        }
        for (const double delta : {0.0, 1.0 / 64}) {
            const int per_seed = delta > 0 ? 2 * c.ndim : 1;
            uint64_t n_seeds = 1;
            for (int d = 0; d < c.ndim; ++d) n_seeds *= grid.shape[d];
            const uint64_t n = n_seeds * per_seed;
            std::vector<double> pos(n * c.ndim);
            std::vector<uint8_t> reasons(n);
#ifdef BATTERY_REFERENCE
            for (uint64_t q = 0; q < n; ++q) {
                uint64_t rest = q / per_seed;
                for (int d = c.ndim - 1; d >= 0; --d) {
                    pos[q * c.ndim + d] = seeds[d][rest % grid.shape[d]];
                    rest /= grid.shape[d];
                }
                if (per_seed > 1) {
                    const int k = static_cast<int>(q % per_seed);
                    double &x = pos[q * c.ndim + k / 2];
                    x = k % 2 == 0 ? x - delta : x + delta;
                }
            }
            std::vector<double> t(n, t0), h(n, 0.0);
            std::vector<uint64_t> steps(n, 0);
            std::fill(reasons.begin(), reasons.end(), FT_RUNNING);
            reference::advect(&f, &params, pos.data(), t.data(), reasons.data(), n,
                              steps.data(), h.data());
#else
            gk_options o = gk_options_default();
            o.threads = 3;
            o.vector_path = advect_path;
            const gk_status status = ft_flow_map(&f, &params, &grid, delta, t0, pos.data(),
                                                 reasons.data(), &o);
            if (status != GK_OK) {
                std::fprintf(stderr, "ft_flow_map failed on %s: %s\n", c.name.c_str(),
                             gk_status_name(status));
                std::exit(1);
            }
#endif
            std::vector<uint8_t> reached(n);
            for (uint64_t q = 0; q < n; ++q) reached[q] = reasons[q] == FT_REACHED_END;
            std::vector<double> sigma(n_seeds);
            const double T = params.t1 - t0;
            ftle_fn(&grid, delta, pos.data(), reached.data(), T, sigma.data(), nullptr);
            Fnv hash;
            hash.add(pos);
            hash.add(reasons);
            hash.add(sigma);
            const std::string name = "ft_flow_map/" + c.name.substr(c.name.find('/') + 1);
            lines.emplace_back(name + (delta > 0 ? "/delta" : ""), hash.h);
        }
    }
    return lines;
}

void print(const std::vector<std::pair<std::string, uint64_t>> &lines, Fnv &total)
{
    for (const auto &l : lines) {
        std::printf("%-48s %016" PRIx64 "\n", l.first.c_str(), l.second);
        total.bytes(&l.second, sizeof l.second);
    }
}

}  // namespace

int main()
{
#ifdef BATTERY_REFERENCE
    TracerBattery tracers{{reference::explicit_euler, reference::flowtrace,
                           reference::flowtrace_rasterize}, {}};
    GrowBattery grow{reference::extract_mask, reference::extract_mask_er, {}};
    FtleBattery ftle{reference::ftle, {}};
#else
    TracerBattery tracers{{explicit_euler, flowtrace, flowtrace_rasterize}, {}};
    GrowBattery grow{extract_mask, extract_mask_er, {}};
    FtleBattery ftle{ft_ftle, {}};
    forced_path = path_from_environment();
    if (forced_path < 0) {
        std::fprintf(stderr, "BITEXACT_VECTOR_PATH: not scalar, sse2, avx2 or avx512\n");
        return 2;
    }
    if (forced_path != GK_PATH_AUTO) {
        const ft_field none{};
        const ft_params p{FT_HEUN, 0, 1, 1, 0};
        const gk_options o{sizeof(gk_options), 1, forced_path};
        if (ft_trace(&none, &p, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &o) ==
            GK_ERR_UNSUPPORTED) {
            std::fprintf(stderr, "this processor lacks vector path %d\n", forced_path);
            return 77;
        }
        tracers.t = Tracers{forced_euler, forced_heun, forced_raster};
        advect_path = forced_path;
    }
#endif
    tracers.run();
    grow.run();
    ftle.run();
    TypedGrowthBattery typed;
    typed.run();
    int status = typed.agreed ? 0 : 1;

#ifndef BATTERY_REFERENCE
    // The second file name of the tracer library must give the same bits.
    void *plain = dlopen(FLOWTRACE_PLAIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (plain == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", FLOWTRACE_PLAIN_PATH, dlerror());
        status = 1;
    } else {
        TracerBattery second{{reinterpret_cast<EulerFn>(dlsym(plain, "explicit_euler")),
                              reinterpret_cast<HeunFn>(dlsym(plain, "flowtrace")),
                              reinterpret_cast<RasterFn>(dlsym(plain, "flowtrace_rasterize"))},
                             {}};
        if (!second.t.euler || !second.t.heun || !second.t.raster) {
            std::fprintf(stderr, "%s lacks an export\n", FLOWTRACE_PLAIN_PATH);
            status = 1;
        } else {
            second.run();
            if (second.out != tracers.out) {
                std::fprintf(stderr, "flowtrace.so and libflowtrace.so differ\n");
                status = 1;
            }
        }
        dlclose(plain);
    }
#endif

    Fnv total;
    print(tracers.out, total);
    print(grow.out, total);
    std::printf("%-48s %016" PRIx64 "\n", "total", total.h);
    // ft_advect's lines come after the total of the plain exports' lines,
    // which they leave as it was, with a total of their own.
    Fnv advect_total;
    print(advect_lines(node_cases()), advect_total);
    std::printf("%-48s %016" PRIx64 "\n", "total/advect", advect_total.h);
    // ft_ftle's likewise.
    Fnv ftle_total;
    print(ftle.out, ftle_total);
    std::printf("%-48s %016" PRIx64 "\n", "total/ftle", ftle_total.h);
    // ft_flow_map's likewise.
    Fnv flow_map_total;
    print(flow_map_battery(ftle.ftle), flow_map_total);
    std::printf("%-48s %016" PRIx64 "\n", "total/flow_map", flow_map_total.h);
    // sg_grow_typed's likewise.
    Fnv typed_total;
    print(typed.out, typed_total);
    std::printf("%-48s %016" PRIx64 "\n", "total/grow_typed", typed_total.h);
    // ft_advect on field models likewise.
    Fnv model_total;
    print(advect_lines(model_cases()), model_total);
    std::printf("%-48s %016" PRIx64 "\n", "total/advect-model", model_total.h);
    // ft_advect at coasts likewise.
    Fnv coast_total;
    print(advect_lines(coast_cases()), coast_total);
    std::printf("%-48s %016" PRIx64 "\n", "total/advect-coast", coast_total.h);
    // ft_advect on cell fields likewise.
    Fnv cells_total;
    print(advect_lines(cell_kind_cases()), cells_total);
    std::printf("%-48s %016" PRIx64 "\n", "total/advect-cells", cells_total.h);
    // ft_advect on curvilinear grids likewise.
    Fnv curvilinear_total;
    print(advect_lines(curvilinear_cases()), curvilinear_total);
    std::printf("%-48s %016" PRIx64 "\n", "total/advect-curvilinear", curvilinear_total.h);
    // ft_advect on C-grid velocities likewise.
    Fnv cgrid_total;
    print(advect_lines(cgrid_cases()), cgrid_total);
    std::printf("%-48s %016" PRIx64 "\n", "total/advect-cgrid", cgrid_total.h);
    return status;
}
