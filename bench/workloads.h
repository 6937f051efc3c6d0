// Fixed, reproducible benchmark workloads, generated in memory from fixed
// seeds (no data files): the double-gyre cell field with its tracer seeds,
// and the blob image with its 8-neighbour table and region seeds.
#ifndef GRIDKERNELS_BENCH_WORKLOADS_H
#define GRIDKERNELS_BENCH_WORKLOADS_H

#include <cstdint>
#include <vector>

namespace bench {

// Small deterministic generator (splitmix64): the same sequence on every
// platform and standard library, unlike the std distributions.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next();
    // Uniform double in [0, 1), 53 random bits.
    double uniform();

private:
    uint64_t state_;
};

// A cell field on (cells + 1) x (cells + 1) nodes, converted from the
// double-gyre node field
//   u = -pi*A * sin(pi*f(x)) * cos(pi*g(y)),  v = pi*A * cos(pi*f(x)) * sin(pi*g(y)),
//   f = 2x/cells, g = y/cells, A = 1/pi,
// into per-cell bilinear coefficients, plus seeds uniform inside the Heun
// tracers' domain 0 <= y, x <= cells - 0.5 (which lies inside the Euler
// tracer's domain too).
struct FlowWorkload {
    uint64_t n_rows = 0, n_cols = 0;
    std::vector<double> u0, v0, ux, vx, uy, vy, uxy, vxy;
    std::vector<double> seed_ys, seed_xs;
};

FlowWorkload make_flow_workload(uint64_t cells, uint64_t n_seeds, uint64_t rng_seed);

// An 8-bit image of smooth bright blobs on a dim background plus noise,
// its 8-neighbour table (a neighbour that would lie outside the image is
// replaced by the pixel itself), seeds on a regular grid, and the
// reference image image + 3 (saturating at 255) for extract_mask_er.
struct ImageWorkload {
    uint64_t width = 0, height = 0;
    std::vector<uint8_t> image, ref_image;
    std::vector<uint64_t> neighbors;  // 8 per pixel
    std::vector<uint64_t> seeds;
    static constexpr uint8_t n_neighbors = 8;
    uint64_t pixels() const { return width * height; }
};

// with_table false: no neighbour table (for the grid entry points, on
// images whose table would not fit in memory).
ImageWorkload make_image_workload(uint64_t side, uint64_t seeds_per_side,
                                  uint64_t rng_seed, bool with_table = true);

// A photograph-like side x side image: a shaded backdrop (a slow gradient
// and a vignette) under 60 flat objects, rectangles and ellipses each of its
// own grey level and slight shading, drawn over one another, and sensor
// noise of a uniform integer in [-3, 3]; seeds on a regular grid, no table.
ImageWorkload make_scene_workload(uint64_t side, uint64_t seeds_per_side, uint64_t rng_seed);

// The image rounded down to multiples of 256 / levels (levels a power of
// two up to 256): wide plateaus of equal values. ref_image follows.
void quantise(ImageWorkload &w, unsigned levels);

// A side^3 volume of smooth bright blobs on a dim background plus noise,
// as the image above in three dimensions (no table), with seeds at the
// centres of a regular seeds_per_side^3 lattice.
struct VolumeWorkload {
    uint64_t side = 0;
    std::vector<uint8_t> image;
    std::vector<uint64_t> seeds;
    uint64_t pixels() const { return side * side * side; }
};

VolumeWorkload make_volume_workload(uint64_t side, uint64_t seeds_per_side, uint64_t rng_seed);

// A side x side image of per_side^2 separate bright discs (radius 12 to 30
// pixels, centres jittered on a lattice of per_side x per_side cells) on a
// dim noisy background, one seed at each disc's centre. With `joined` the
// whole image is one flat bright plateau instead, every seed in it.
ImageWorkload make_disc_workload(uint64_t side, uint64_t per_side, uint64_t rng_seed, bool joined);

// A side x side image of n_blobs Gaussian blobs (standard deviation 8 to
// 40 pixels, brightness 100 to 190, centres uniform) summed over a dim
// background plus noise of a uniform integer in [-10, 10]: neighbouring
// blobs overlap, so their regions touch, as cells do in a micrograph. One
// seed at each blob's centre, no table.
ImageWorkload make_touching_blobs_workload(uint64_t side, uint64_t n_blobs, uint64_t rng_seed);

}  // namespace bench

#endif
