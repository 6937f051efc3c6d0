/*
 * Generates the benchmarks' synthetic inputs: a velocity field with start points, and 8-bit images
 * and volumes with region seeds. Each maker starts its own Rng from the caller's seed and draws
 * from that one stream, so equal arguments give equal data, while adding, dropping or reordering a
 * draw changes whatever is drawn after it. The blob and scene makers first shape a float canvas
 * called level, then round it, add integer noise and clamp to a byte; the disc maker writes bytes
 * directly. Region seeds are flat row-major pixel indices, the same numbering the images use.
 */
#include "workloads.h"

#include <algorithm>
#include <cmath>

namespace bench {

// SplitMix64: the state steps by an odd constant, so it visits all 2^64 values before repeating,
// and the shifts and multiplications scramble a copy of it. The unsigned wraparound is intended.
uint64_t Rng::next()
{
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

double Rng::uniform()
{
    // The top 53 bits fill a double's significand exactly, so the result is a multiple of 2^-53
    // from 0 up to 1 - 2^-53 and never reaches 1. Makers rely on this when they scale it to a
    // coordinate.
    return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

// Samples a steady flow of two counter-rotating vortices side by side at (cells + 1)^2 nodes, then
// stores bilinear coefficients per cell. The planes therefore hold cells * cells entries, although
// n_rows and n_cols count nodes.
FlowWorkload make_flow_workload(uint64_t cells, uint64_t n_seeds, uint64_t rng_seed)
{
    FlowWorkload w;
    const uint64_t nodes = cells + 1;
    w.n_rows = nodes;
    w.n_cols = nodes;

    const double pi = M_PI;
    const double a = 1 / pi;
    const double pi_a = pi * a;
    const double n = static_cast<double>(cells);

    // The node field factors into a function of x times a function of y.
    std::vector<double> sin_x(nodes), cos_x(nodes), sin_y(nodes), cos_y(nodes);
    for (uint64_t c = 0; c < nodes; ++c) {
        // Columns span [0, 2] and rows [0, 1], which fits two vortices across and one down. With
        // 512 cells, node 256 gives f = 1, the line between them, where sin_x is zero up to
        // rounding and u nearly vanishes.
        const double f = 2 * static_cast<double>(c) / n;
        sin_x[c] = std::sin(pi * f);
        cos_x[c] = std::cos(pi * f);
    }
    for (uint64_t r = 0; r < nodes; ++r) {
        const double g = static_cast<double>(r) / n;
        sin_y[r] = std::sin(pi * g);
        cos_y[r] = std::cos(pi * g);
    }
    auto node_u = [&](uint64_t r, uint64_t c) { return -pi_a * sin_x[c] * cos_y[r]; };
    auto node_v = [&](uint64_t r, uint64_t c) { return pi_a * cos_x[c] * sin_y[r]; };

    const uint64_t n_cells = cells * cells;
    for (auto *plane : {&w.u0, &w.v0, &w.ux, &w.vx, &w.uy, &w.vy, &w.uxy, &w.vxy})
        plane->resize(n_cells);

    // Two rows of node values at a time: (i, .) and (i + 1, .).
    std::vector<double> u_lo(nodes), u_hi(nodes), v_lo(nodes), v_hi(nodes);
    // Row 0 goes into the hi buffers because the loop below begins by swapping: at i = 0 it
    // becomes lo, and row 1 is then computed into hi. Each node row is thus evaluated once.
    for (uint64_t c = 0; c < nodes; ++c) {
        u_hi[c] = node_u(0, c);
        v_hi[c] = node_v(0, c);
    }
    for (uint64_t i = 0; i < cells; ++i) {
        u_lo.swap(u_hi);
        v_lo.swap(v_hi);
        for (uint64_t c = 0; c < nodes; ++c) {
            u_hi[c] = node_u(i + 1, c);
            v_hi[c] = node_v(i + 1, c);
        }
        for (uint64_t j = 0; j < cells; ++j) {
            const uint64_t k = i * cells + j;
            // Urc: node value at row i + r, column j + c.
            const double u00 = u_lo[j], u01 = u_lo[j + 1], u10 = u_hi[j], u11 = u_hi[j + 1];
            const double v00 = v_lo[j], v01 = v_lo[j + 1], v10 = v_hi[j], v11 = v_hi[j + 1];
            // With x and y the fractions across the cell, u = u0 + ux*x + uy*y + uxy*x*y
            // reproduces all four corners. For u00 = 1, u01 = 3, u10 = 2, u11 = 5 the coefficients
            // are 1, 2, 1 and 1, and at x = y = 1 they sum to 5, which is u11.
            w.u0[k] = u00;
            w.ux[k] = u01 - u00;
            w.uy[k] = u10 - u00;
            w.uxy[k] = u11 - u10 - u01 + u00;
            w.v0[k] = v00;
            w.vx[k] = v01 - v00;
            w.vy[k] = v10 - v00;
            w.vxy[k] = v11 - v10 - v01 + v00;
        }
    }

    // Uniform in the closed Heun domain [0, cells - 0.5] on both axes.
    Rng rng(rng_seed);
    const double extent = n - 0.5;
    w.seed_ys.resize(n_seeds);
    w.seed_xs.resize(n_seeds);
    for (uint64_t s = 0; s < n_seeds; ++s) {
        w.seed_ys[s] = rng.uniform() * extent;
        w.seed_xs[s] = rng.uniform() * extent;
    }
    return w;
}

namespace {

// Seeds at the centres of a regular seeds_per_side x seeds_per_side grid.
void add_lattice_seeds(ImageWorkload &w, uint64_t seeds_per_side)
{
    const uint64_t side = w.width;
    for (uint64_t i = 0; i < seeds_per_side; ++i)
        for (uint64_t j = 0; j < seeds_per_side; ++j) {
            // Multiplying before dividing keeps the integer centre accurate: side 2048 with 8
            // seeds per side gives 128, 384, up to 1920. As 2i + 1 is below 2 * seeds_per_side,
            // the result stays below side; zero seeds per side skips the loops and so the
            // division.
            const uint64_t r = (2 * i + 1) * side / (2 * seeds_per_side);
            const uint64_t c = (2 * j + 1) * side / (2 * seeds_per_side);
            w.seeds.push_back(r * side + c);
        }
}

}  // namespace

// The table is built after the last random draw and takes none itself, so with_table changes only
// whether neighbors is filled: image, ref_image and seeds come out the same either way.
ImageWorkload make_image_workload(uint64_t side, uint64_t seeds_per_side,
                                  uint64_t rng_seed, bool with_table)
{
    ImageWorkload w;
    w.width = side;
    w.height = side;
    const uint64_t n_pixels = side * side;
    Rng rng(rng_seed);

    // Smooth part: a dim background and Gaussian blobs, evaluated only
    // within four standard deviations of each centre.
    std::vector<float> level(n_pixels, 30.0f);
    const double s = static_cast<double>(side);
    const int n_blobs = 48;
    for (int b = 0; b < n_blobs; ++b) {
        const double cy = rng.uniform() * s, cx = rng.uniform() * s;
        const double sigma = s / 40 + rng.uniform() * (s / 12 - s / 40);
        const double amplitude = 100 + rng.uniform() * 90;
        const double reach = 4 * sigma;
        const auto lo = [&](double c) {
            // Clamped at 0 before the cast, since converting a negative double to an unsigned
            // integer is undefined. One helper serves both axes because the image is square.
            return static_cast<uint64_t>(std::max(0.0, std::floor(c - reach)));
        };
        const auto hi = [&](double c) {
            return static_cast<uint64_t>(std::min(s - 1, std::ceil(c + reach)));
        };
        const double inv = 1 / (2 * sigma * sigma);
        for (uint64_t r = lo(cy); r <= hi(cy); ++r)
            for (uint64_t c = lo(cx); c <= hi(cx); ++c) {
                const double dy = static_cast<double>(r) - cy;
                const double dx = static_cast<double>(c) - cx;
                // Blobs add up where they overlap, so level can pass 255; the clamp below then
                // turns such a peak into a flat area of 255.
                level[r * side + c] += static_cast<float>(amplitude * std::exp(-(dy * dy + dx * dx) * inv));
            }
    }

    // Noise: a uniform integer in [-10, 10] per pixel.
    w.image.resize(n_pixels);
    w.ref_image.resize(n_pixels);
    for (uint64_t p = 0; p < n_pixels; ++p) {
        const int noise = static_cast<int>(rng.next() % 21) - 10;
        const long v = std::lround(level[p]) + noise;
        w.image[p] = static_cast<uint8_t>(std::clamp(v, 0L, 255L));
        // The sum is an int, so 254 + 3 = 257 is capped at 255 instead of wrapping round to 1.
        w.ref_image[p] = static_cast<uint8_t>(std::min(w.image[p] + 3, 255));
    }

    // 8-neighbour table, row by row: (-1,-1) (-1,0) (-1,+1) (0,-1) (0,+1)
    // (+1,-1) (+1,0) (+1,+1); an edge pixel lists itself for a missing one.
    if (with_table) w.neighbors.resize(n_pixels * ImageWorkload::n_neighbors);
    // Without a table n is 0 and the loops never touch the empty vector. It is signed so that r -
    // 1 and c - 1 can be tested against 0.
    const int64_t n = with_table ? static_cast<int64_t>(side) : 0;
    for (int64_t r = 0; r < n; ++r)
        for (int64_t c = 0; c < n; ++c) {
            const uint64_t p = static_cast<uint64_t>(r * n + c);
            uint64_t *row = &w.neighbors[p * ImageWorkload::n_neighbors];
            int k = 0;
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    if (dr == 0 && dc == 0) continue;
                    const int64_t rr = r + dr, cc = c + dc;
                    const bool inside = rr >= 0 && rr < n && cc >= 0 && cc < n;
                    // For the corner pixel 0 of an image of side n the row reads 0, 0, 0, 0, 1, 0,
                    // n, n + 1, so each row has the same length and holds only valid indices.
                    row[k++] = inside ? static_cast<uint64_t>(rr * n + cc) : p;
                }
        }

    add_lattice_seeds(w, seeds_per_side);
    return w;
}


// Paints 60 opaque rectangles and ellipses over a shaded backdrop, giving sharp edges and nearly
// flat interiors, with noise of at most 3 levels either way.
ImageWorkload make_scene_workload(uint64_t side, uint64_t seeds_per_side, uint64_t rng_seed)
{
    ImageWorkload w;
    w.width = w.height = side;
    Rng rng(rng_seed);
    const double s = static_cast<double>(side);
    std::vector<float> level(side * side);
    for (uint64_t r = 0; r < side; ++r)
        for (uint64_t c = 0; c < side; ++c) {
            const double y = static_cast<double>(r) / s - 0.5, x = static_cast<double>(c) / s - 0.5;
            // A linear ramp darkened towards the corners: 90 at the centre, and (90 - 30 + 15) *
            // 0.6 = 45 at the top left.
            level[r * side + c] = static_cast<float>((90 + 60 * y - 30 * x) * (1 - 0.8 * (x * x + y * y)));
        }
    for (int k = 0; k < 60; ++k) {
        const double cy = rng.uniform() * s, cx = rng.uniform() * s;
        const double hy = s * (0.02 + 0.12 * rng.uniform()), hx = s * (0.02 + 0.12 * rng.uniform());
        // The slope is per row and scaled by 1 / s, so the shading does not depend on image size:
        // at the largest half-height, 0.14 s, it shifts the grey by at most 20 * 0.14 = 2.8
        // levels.
        const double grey = 20 + 215 * rng.uniform(), slope = (rng.uniform() - 0.5) * 40 / s;
        const bool ellipse = rng.next() % 2 == 0;
        const auto y0 = static_cast<uint64_t>(std::max(0.0, cy - hy));
        const auto y1 = static_cast<uint64_t>(std::min(s - 1, cy + hy));
        const auto x0 = static_cast<uint64_t>(std::max(0.0, cx - hx));
        const auto x1 = static_cast<uint64_t>(std::min(s - 1, cx + hx));
        for (uint64_t r = y0; r <= y1; ++r)
            for (uint64_t c = x0; c <= x1; ++c) {
                const double dy = (static_cast<double>(r) - cy) / hy;
                const double dx = (static_cast<double>(c) - cx) / hx;
                if (ellipse && dy * dy + dx * dx > 1) continue;
                // Assigns instead of adding, so a later object hides what lies beneath it and the
                // drawing order matters.
                level[r * side + c] = static_cast<float>(grey + slope * (static_cast<double>(r) - cy));
            }
    }
    w.image.resize(side * side);
    w.ref_image.resize(side * side);
    for (uint64_t p = 0; p < side * side; ++p) {
        const int noise = static_cast<int>(rng.next() % 7) - 3;
        w.image[p] = static_cast<uint8_t>(std::clamp(std::lround(level[p]) + noise, 0L, 255L));
        w.ref_image[p] = static_cast<uint8_t>(std::min(w.image[p] + 3, 255));
    }
    add_lattice_seeds(w, seeds_per_side);
    return w;
}

// Rounds each pixel down to a multiple of the step: 8 levels give step 32, so 100 becomes 96 and
// 255 becomes 224. levels must lie in 1 to 256, or a division by zero follows. ref_image is
// rebuilt from the new values and must already be as long as image, which the disc and
// touching-blob makers do not arrange.
void quantise(ImageWorkload &w, unsigned levels)
{
    const unsigned step = 256 / levels;
    for (uint64_t p = 0; p < w.image.size(); ++p) {
        w.image[p] = static_cast<uint8_t>(w.image[p] / step * step);
        w.ref_image[p] = static_cast<uint8_t>(std::min(w.image[p] + 3, 255));
    }
}

// The 3-D counterpart of the blob image, with axes ordered z, y, x and x varying fastest. It fills
// no reference image.
VolumeWorkload make_volume_workload(uint64_t side, uint64_t seeds_per_side, uint64_t rng_seed)
{
    VolumeWorkload w;
    w.side = side;
    const uint64_t n_pixels = side * side * side;
    Rng rng(rng_seed);
    std::vector<float> level(n_pixels, 30.0f);
    const double s = static_cast<double>(side);
    const int n_blobs = 48;
    for (int b = 0; b < n_blobs; ++b) {
        double centre[3];
        for (double &c : centre) c = rng.uniform() * s;
        const double sigma = s / 30 + rng.uniform() * (s / 10 - s / 30);
        const double amplitude = 100 + rng.uniform() * 90;
        // Three deviations keep the box small in 3-D. The cut leaves a step of up to about 190 *
        // exp(-4.5) = 2 levels, less than the noise.
        const double reach = 3 * sigma;
        uint64_t lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            lo[a] = static_cast<uint64_t>(std::max(0.0, std::floor(centre[a] - reach)));
            hi[a] = static_cast<uint64_t>(std::min(s - 1, std::ceil(centre[a] + reach)));
        }
        const double inv = 1 / (2 * sigma * sigma);
        for (uint64_t z = lo[0]; z <= hi[0]; ++z)
            for (uint64_t y = lo[1]; y <= hi[1]; ++y)
                for (uint64_t x = lo[2]; x <= hi[2]; ++x) {
                    const double dz = static_cast<double>(z) - centre[0];
                    const double dy = static_cast<double>(y) - centre[1];
                    const double dx = static_cast<double>(x) - centre[2];
                    level[(z * side + y) * side + x] +=
                        static_cast<float>(amplitude * std::exp(-(dz * dz + dy * dy + dx * dx) * inv));
                }
    }
    w.image.resize(n_pixels);
    for (uint64_t p = 0; p < n_pixels; ++p) {
        const int noise = static_cast<int>(rng.next() % 21) - 10;
        w.image[p] = static_cast<uint8_t>(std::clamp(std::lround(level[p]) + noise, 0L, 255L));
    }
    for (uint64_t i = 0; i < seeds_per_side; ++i)
        for (uint64_t j = 0; j < seeds_per_side; ++j)
            for (uint64_t k = 0; k < seeds_per_side; ++k) {
                // Same centring as the 2-D lattice: side 256 with 4 seeds per side gives 32, 96,
                // 160 and 224 on each axis.
                auto at = [&](uint64_t q) { return (2 * q + 1) * side / (2 * seeds_per_side); };
                w.seeds.push_back((at(i) * side + at(j)) * side + at(k));
            }
    return w;
}

// Puts one disc and one seed in each cell of a per_side x per_side grid. With joined, the whole
// image takes the discs' grey range, 170 to 180, and only the seeds are left of the discs.
ImageWorkload make_disc_workload(uint64_t side, uint64_t per_side, uint64_t rng_seed, bool joined)
{
    ImageWorkload w;
    w.width = w.height = side;
    Rng rng(rng_seed);
    w.image.resize(side * side);
    for (uint8_t &v : w.image) v = static_cast<uint8_t>((joined ? 170 : 40) + rng.next() % 11);
    const double cell = static_cast<double>(side) / static_cast<double>(per_side);
    for (uint64_t i = 0; i < per_side; ++i)
        for (uint64_t j = 0; j < per_side; ++j) {
            const double radius = 12 + rng.uniform() * 18;
            // The centre moves at most slack from the middle of its cell, which keeps the disc 2
            // pixels inside the cell and neighbours at least 4 apart. This needs cells of 64
            // pixels or more, as the radius can approach 30; 4096 / 45 is about 91.
            const double slack = cell / 2 - radius - 2;
            const double cy = (static_cast<double>(i) + 0.5) * cell + (rng.uniform() - 0.5) * 2 * slack;
            const double cx = (static_cast<double>(j) + 0.5) * cell + (rng.uniform() - 0.5) * 2 * slack;
            const auto y0 = static_cast<int64_t>(cy - radius), y1 = static_cast<int64_t>(cy + radius);
            const auto x0 = static_cast<int64_t>(cx - radius), x1 = static_cast<int64_t>(cx + radius);
            for (int64_t y = y0; y <= y1; ++y)
                for (int64_t x = x0; x <= x1; ++x) {
                    const double dy = static_cast<double>(y) - cy, dx = static_cast<double>(x) - cx;
                    // A joined image skips the draw below as well, so the two variants share only
                    // the first disc's radius and centre; later seeds differ.
                    if (joined || dy * dy + dx * dx > radius * radius) continue;
                    w.image[static_cast<uint64_t>(y) * side + static_cast<uint64_t>(x)] =
                        static_cast<uint8_t>(170 + rng.next() % 11);
                }
            w.seeds.push_back(static_cast<uint64_t>(cy) * side + static_cast<uint64_t>(cx));
        }
    return w;
}

// Blob widths are in pixels, not fractions of side, so the crowding depends on n_blobs relative to
// the image area. Seeds follow blob order, not raster order, and two centres may truncate to the
// same pixel.
ImageWorkload make_touching_blobs_workload(uint64_t side, uint64_t n_blobs, uint64_t rng_seed)
{
    ImageWorkload w;
    w.width = w.height = side;
    Rng rng(rng_seed);
    std::vector<float> level(side * side, 30.0f);
    const double s = static_cast<double>(side);
    for (uint64_t b = 0; b < n_blobs; ++b) {
        // Scaling by s - 1 keeps the truncated centre a valid row and column for the seed.
        const double cy = rng.uniform() * (s - 1), cx = rng.uniform() * (s - 1);
        const double sigma = 8 + rng.uniform() * 32;
        const double amplitude = 100 + rng.uniform() * 90;
        const double reach = 4 * sigma;
        const auto y0 = static_cast<uint64_t>(std::max(0.0, std::floor(cy - reach)));
        const auto y1 = static_cast<uint64_t>(std::min(s - 1, std::ceil(cy + reach)));
        const auto x0 = static_cast<uint64_t>(std::max(0.0, std::floor(cx - reach)));
        const auto x1 = static_cast<uint64_t>(std::min(s - 1, std::ceil(cx + reach)));
        const double inv = 1 / (2 * sigma * sigma);
        for (uint64_t r = y0; r <= y1; ++r)
            for (uint64_t c = x0; c <= x1; ++c) {
                const double dy = static_cast<double>(r) - cy, dx = static_cast<double>(c) - cx;
                level[r * side + c] += static_cast<float>(amplitude * std::exp(-(dy * dy + dx * dx) * inv));
            }
        w.seeds.push_back(static_cast<uint64_t>(cy) * side + static_cast<uint64_t>(cx));
    }
    w.image.resize(side * side);
    for (uint64_t p = 0; p < side * side; ++p) {
        const long v = std::lround(level[p]) + static_cast<long>(rng.next() % 21) - 10;
        w.image[p] = static_cast<uint8_t>(std::clamp(v, 0L, 255L));
    }
    return w;
}

}  // namespace bench
