// Demo of both libraries on built-in data.
//
//  1. A double-gyre velocity field on a 201 x 401 node grid is converted to
//     per-cell bilinear coefficients; a grid of seeds is traced with
//     flowtrace_rasterize, and the visited nodes are drawn over the field's
//     speed, together with a few whole closed streamlines: flow.png.
//  2. A synthetic 8-bit image (bright blobs on a dark, noisy background) is
//     split into regions with extract_mask through an 8-neighbour table,
//     one seed per blob: regions.png shows the input and the regions, with
//     the rejected pixels marked.
//
// Usage: gridkernels_demo [output-folder]   (default: demo-output)

#include <flowtrace.h>
#include <seedgrow.h>

#include "png_writer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;

// Timing starts at construction and nothing stops it, so a section is timed by declaring the
// object just before it and calling ms() right after. The steady clock keeps a change of the
// system time out of the result.
class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double ms() const
    {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
            .count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// ---------------------------------------------------------------------------
// Flow field
// ---------------------------------------------------------------------------

struct CellPlanes {
    // One entry per grid cell, sized by cell_coefficients. The tracers take the eight planes in
    // this same order, with u the velocity along columns and v the velocity along rows.
    std::vector<double> u0, v0, ux, vx, uy, vy, uxy, vxy;
};

// The bilinear interpolant of node values a (n_rows x n_cols, row-major):
// per cell a0 = A00, ax = A01 - A00, ay = A10 - A00,
// axy = ((A11 - A10) - A01) + A00.
void cell_coefficients(const std::vector<double> &a, std::uint64_t n_rows, std::uint64_t n_cols,
                       std::vector<double> &a0, std::vector<double> &ax, std::vector<double> &ay,
                       std::vector<double> &axy)
{
    // Cells lie between nodes, so there is one fewer in each direction: 201 x 401 nodes give 200 x
    // 400 = 80000 cells. Both counts must be at least 1, because they are unsigned and 0 - 1 would
    // wrap.
    const std::size_t cells = (n_rows - 1) * (n_cols - 1);
    a0.resize(cells);
    ax.resize(cells);
    ay.resize(cells);
    axy.resize(cells);
    for (std::uint64_t i = 0; i + 1 < n_rows; ++i)
        for (std::uint64_t j = 0; j + 1 < n_cols; ++j) {
            const double a00 = a[i * n_cols + j], a01 = a[i * n_cols + j + 1];
            const double a10 = a[(i + 1) * n_cols + j], a11 = a[(i + 1) * n_cols + j + 1];
            // A row of cells is one shorter than a row of nodes, so the two indices drift apart:
            // with 401 columns, i = 1, j = 0 is node 401 but cell 400.
            const std::size_t k = i * (n_cols - 1) + j;
            a0[k] = a00;
            ax[k] = a01 - a00;
            ay[k] = a10 - a00;
            // This term makes the four coefficients add up to the far corner. For corners a00 = 1,
            // a01 = 3, a10 = 4, a11 = 10: ax = 2, ay = 3, axy = ((10 - 4) - 3) + 1 = 4, and 1 + 2
            // + 3 + 4 = 10.
            axy[k] = ((a11 - a10) - a01) + a00;
        }
}

// Viridis-like colour scale, t in [0, 1].
Rgb colour_scale(double t)
{
    static const Rgb stops[] = {{68, 1, 84},    {71, 44, 122},  {59, 81, 139},
                                {44, 113, 142}, {33, 144, 141}, {39, 173, 129},
                                {92, 200, 99},  {170, 220, 50}, {253, 231, 37}};
    // Nine stops bound eight intervals, so t becomes a position in [0, 8]: 0.5 maps to 4.0,
    // exactly the fifth stop.
    t = std::clamp(t, 0.0, 1.0) * 8.0;
    // At t = 8 the cap gives interval 7 with f = 1, which is the last stop; without it stops[i +
    // 1] would read past the array.
    const int i = std::min(int(t), 7);
    const double f = t - i;
    // The bytes are promoted to int before b - a, so a channel that falls from one stop to the
    // next gets a negative slope instead of wrapping.
    auto mix = [f](std::uint8_t a, std::uint8_t b) { return std::uint8_t(std::lround(a + (b - a) * f)); };
    return {mix(stops[i].r, stops[i + 1].r), mix(stops[i].g, stops[i + 1].g),
            mix(stops[i].b, stops[i + 1].b)};
}

// Samples the field at the nodes, converts it, runs the tracers and draws the two rasters over the
// speed. The result is false when the picture cannot be written.
bool flow_demo(const std::string &folder)
{
    const std::uint64_t n_rows = 201, n_cols = 401;  // W = 2 H: divergence free
    // Extents are distances between the outer nodes, 400 and 200, not node counts. The divergence
    // cancels because the column derivative carries a factor 2 / width and the row derivative 1 /
    // height, which are equal here.
    const double width = double(n_cols - 1), height = double(n_rows - 1), amplitude = 10.0;

    std::vector<double> u(n_rows * n_cols), v(n_rows * n_cols), speed(n_rows * n_cols);
    for (std::uint64_t r = 0; r < n_rows; ++r)
        for (std::uint64_t c = 0; c < n_cols; ++c) {
            const double f = 2.0 * double(c) / width, g = double(r) / height;
            const std::size_t k = r * n_cols + c;
            // f runs from 0 to 2 and g from 0 to 1, giving two gyres side by side. Up to rounding,
            // u vanishes on the left and right edges and v on the top and bottom ones, so the flow
            // does not cross the border.
            u[k] = -pi * amplitude * std::sin(pi * f) * std::cos(pi * g);
            v[k] = pi * amplitude * std::cos(pi * f) * std::sin(pi * g);
            speed[k] = std::hypot(u[k], v[k]);
        }
    CellPlanes p;
    Stopwatch convert;
    cell_coefficients(u, n_rows, n_cols, p.u0, p.ux, p.uy, p.uxy);
    cell_coefficients(v, n_rows, n_cols, p.v0, p.vx, p.vy, p.vxy);
    std::printf("  node velocities -> cell coefficients  %4llu x %llu nodes      %8.3f ms\n",
                (unsigned long long)n_rows, (unsigned long long)n_cols, convert.ms());

    // A grid of seeds, each traced forward for a short while: the streaks
    // start at the dots and show the direction of the flow and, by their
    // length, its speed.
    const int seed_rows = 10, seed_cols = 20;
    std::vector<double> ys, xs;
    for (int i = 0; i < seed_rows; ++i)
        for (int j = 0; j < seed_cols; ++j) {
            // Seeds sit in the middle of equal strips, away from the border: rows run from 0.5 *
            // 199.5 / 10 = 9.975 to 189.525.
            ys.push_back((i + 0.5) * (height - 0.5) / seed_rows);
            xs.push_back((j + 0.5) * (width - 0.5) / seed_cols);
        }
    // The tracers overwrite ys and xs with the end points, so the starting points are kept for the
    // later runs and for drawing the dots.
    const std::vector<double> seed_ys = ys, seed_xs = xs;
    // One byte per node, cleared first because the drawing below treats a nonzero byte as visited.
    // Two rasters let streaks and loops get different colours.
    std::vector<std::uint8_t> streaks(n_rows * n_cols, 0), loops(n_rows * n_cols, 0);
    const double step = 0.02, tol = 0.05;
    // 40 steps of 0.02 cover 0.8 time units. The speed peaks at 10 * pi, about 31.4, so a streak
    // is at most about 25 nodes long.
    const std::uint64_t max_steps = 40;
    {
        Stopwatch t;
        flowtrace_rasterize(p.u0.data(), p.v0.data(), p.ux.data(), p.vx.data(), p.uy.data(),
                            p.vy.data(), p.uxy.data(), p.vxy.data(), ys.data(), xs.data(),
                            ys.size(), step, n_rows, n_cols, 0, tol, streaks.data(), max_steps);
        std::printf("  flowtrace_rasterize streaks           %zu seeds x %llu steps   %8.3f ms\n",
                    ys.size(), (unsigned long long)max_steps, t.ms());
    }
    // A few seeds on the middle line, traced backward around their whole
    // closed loops.
    {
        std::vector<double> ly, lx;
        for (int j = 1; j <= 4; ++j) {
            // Each pass adds one seed per gyre on row 100: columns 20, 40, 60, 80 for the left
            // gyre, centred on column 100, and 220 to 280 for the right one, centred on column
            // 300. The seeds therefore lie on nested loops.
            ly.push_back(height / 2);
            lx.push_back(width / 4 * j / 5.0);
            ly.push_back(height / 2);
            lx.push_back(width / 2 + width / 4 * j / 5.0);
        }
        Stopwatch t;
        // 4000 steps of 0.02 allow 80 time units, while a turn close to a gyre's centre takes
        // about 13.
        flowtrace_rasterize(p.u0.data(), p.v0.data(), p.ux.data(), p.vx.data(), p.uy.data(),
                            p.vy.data(), p.uxy.data(), p.vxy.data(), ly.data(), lx.data(),
                            ly.size(), step, n_rows, n_cols, 1, tol, loops.data(), 4000);
        std::printf("  flowtrace_rasterize loops, backward   %zu seeds x %d steps   %8.3f ms\n",
                    ly.size(), 4000, t.ms());
    }
    {  // The two plain tracers on the same seeds, for their timings.
        // Back to the original seeds, since the streak run moved them; the same reset before
        // explicit_euler gives both tracers equal starting points.
        ys = seed_ys;
        xs = seed_xs;
        Stopwatch t;
        flowtrace(p.u0.data(), p.v0.data(), p.ux.data(), p.vx.data(), p.uy.data(), p.vy.data(),
                  p.uxy.data(), p.vxy.data(), ys.data(), xs.data(), ys.size(), step, n_rows,
                  n_cols, 0, tol, 1000);
        std::printf("  flowtrace                             %zu seeds x %d steps  %8.3f ms\n",
                    ys.size(), 1000, t.ms());
        ys = seed_ys;
        xs = seed_xs;
        Stopwatch e;
        explicit_euler(p.u0.data(), p.v0.data(), p.ux.data(), p.vx.data(), p.uy.data(),
                       p.vy.data(), p.uxy.data(), p.vxy.data(), ys.data(), xs.data(), ys.size(),
                       step, n_rows, n_cols, 0, 1000);
        std::printf("  explicit_euler                        %zu seeds x %d steps  %8.3f ms\n",
                    ys.size(), 1000, e.ms());
    }

    const int scale = 2;
    const double top = *std::max_element(speed.begin(), speed.end());
    Picture picture(int(n_cols) * scale, int(n_rows) * scale);
    for (int r = 0; r < picture.height; ++r)
        for (int c = 0; c < picture.width; ++c) {
            // Integer division maps each 2 x 2 block of pixels to one node.
            const std::size_t k = std::size_t(r / scale) * n_cols + std::size_t(c / scale);
            // Quantised so the picture fits a palette.
            const double level = std::floor(speed[k] / top * 200.0) / 200.0;
            Rgb colour = colour_scale(level);
            if (loops[k])  // the closed loops, half blended into the field
                colour = Rgb{std::uint8_t((colour.r + 255) / 2), std::uint8_t((colour.g + 255) / 2),
                             std::uint8_t((colour.b + 255) / 2)};
            // Tested after the loops, so a streak covers a loop where both visited the node.
            if (streaks[k]) colour = Rgb{255, 255, 255};
            picture.at(r, c) = colour;
        }
    for (std::size_t s = 0; s < seed_ys.size(); ++s) {  // seeds as dark dots
        // Rounding to a node before scaling lines the dot up with that node's pixel block. The
        // offsets -1 to 2 then add a one-pixel rim, making a 4 x 4 dot: row 9.975 rounds to 10 and
        // covers pixel rows 19 to 22.
        const int r0 = int(std::lround(seed_ys[s])) * scale, c0 = int(std::lround(seed_xs[s])) * scale;
        for (int dr = -1; dr <= scale; ++dr)
            for (int dc = -1; dc <= scale; ++dc)
                if (r0 + dr >= 0 && r0 + dr < picture.height && c0 + dc >= 0 && c0 + dc < picture.width)
                    picture.at(r0 + dr, c0 + dc) = Rgb{20, 20, 30};
    }
    std::string error;
    const std::string path = folder + "/flow.png";
    if (!write_png(path, picture, error)) {
        std::fprintf(stderr, "demo: %s\n", error.c_str());
        return false;
    }
    std::printf("  wrote %s (%d x %d): streamlines over the speed of the field\n", path.c_str(),
                picture.width, picture.height);
    return true;
}

// ---------------------------------------------------------------------------
// Region growing
// ---------------------------------------------------------------------------

struct Blob {
    // Centre and radius are in pixels and peak is a grey level. The radius marks where brightness
    // is halfway between background and peak, not where the blob ends.
    double row, col, radius, peak;
};

// Builds the image, the seeds and the neighbour table, has extract_mask fill labels and mask, then
// reports and draws them. As in flow_demo, false means the picture was not written.
bool regions_demo(const std::string &folder)
{
    const int height = 240, width = 320;
    const std::uint64_t n = std::uint64_t(height) * width;
    const Blob blobs[] = {{60, 70, 34, 225},  {70, 200, 22, 180}, {170, 90, 28, 150},
                          {165, 235, 40, 205}, {40, 285, 14, 240}, {205, 20, 12, 170},
                          {120, 150, 10, 120}};
    std::mt19937 rng(20240601);  // fixed, so the picture is the same every run
    std::vector<std::uint8_t> image(n);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            double value = 40.0;
            for (const Blob &b : blobs) {
                const double d = std::hypot(r - b.row, c - b.col);
                // A logistic edge: at d = radius the divisor is 2, so the first blob has (40 +
                // 225) / 2 = 132.5 there. Taking the maximum rather than a sum keeps overlapping
                // blobs from exceeding the brighter one.
                value = std::max(value, 40.0 + (b.peak - 40.0) / (1.0 + std::exp((d - b.radius) / 2.5)));
            }
            // Noise from -20 to 20. The remainder is unsigned, so it must become an int before 20
            // is subtracted or small values would wrap.
            value += double(int(rng() % 41) - 20);
            // The clamp is needed because the brightest blob, near 240, plus noise can pass 255,
            // which a byte cannot hold.
            image[std::size_t(r) * width + c] = std::uint8_t(std::clamp(value, 0.0, 255.0));
        }
    std::vector<std::uint64_t> seeds;
    // Seeds are flat row-major pixel indices, like the table's entries: the first blob gives 60 *
    // 320 + 70 = 19270.
    for (const Blob &b : blobs) seeds.push_back(std::uint64_t(b.row) * width + std::uint64_t(b.col));

    // 8-neighbour table; edge pixels list themselves for missing neighbours.
    std::vector<std::uint64_t> neighbors(n * 8);
    Stopwatch build;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const std::uint64_t p = std::uint64_t(r) * width + c;
            int k = 0;
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    if (dr == 0 && dc == 0) continue;
                    const int rr = r + dr, cc = c + dc;
                    const bool inside = rr >= 0 && rr < height && cc >= 0 && cc < width;
                    // Skipping the centre leaves exactly eight entries per pixel, in row order.
                    // Pixel 0 gets 0, 0, 0, 0, 1, 0, 320, 321, so every entry is a valid index.
                    neighbors[p * 8 + k++] = inside ? std::uint64_t(rr) * width + cc : p;
                }
        }
    std::printf("  8-neighbour table                     %d x %d pixels      %8.3f ms\n", height,
                width, build.ms());

    std::vector<std::int16_t> labels(n, 0);
    std::vector<std::uint8_t> mask(n, 0);
    const float contrast = 0.002f, dark_level = 100.0f;
    Stopwatch t;
    // The 8 has to match the number of entries per pixel in the neighbour table.
    extract_mask(image.data(), labels.data(), mask.data(), seeds.data(), neighbors.data(),
                 std::uint32_t(seeds.size()), 8, contrast, dark_level);
    std::printf("  extract_mask                          %zu seeds, %llu pixels   %8.3f ms\n",
                seeds.size(), (unsigned long long)n, t.ms());
    // Labels count from 1, so one extra slot lets a label serve directly as the index; slot 0
    // stays unused.
    std::vector<int> sizes(seeds.size() + 1, 0);
    std::uint64_t rejected = 0;
    for (std::uint64_t p = 0; p < n; ++p) {
        if (labels[p] > 0) ++sizes[labels[p]];
        // Adds the mask byte itself, so this is a pixel count as long as marked pixels hold 1.
        rejected += mask[p];
    }
    std::printf("  region sizes:");
    for (std::size_t i = 1; i < sizes.size(); ++i) std::printf(" %d", sizes[i]);
    std::printf(" pixels; %llu pixels rejected\n", (unsigned long long)rejected);

    static const Rgb colours[] = {{31, 119, 180}, {255, 127, 14}, {44, 160, 44},  {148, 103, 189},
                                  {23, 190, 207}, {227, 119, 194}, {188, 189, 34}, {140, 86, 75}};
    const int scale = 2, gap = 12;
    // Two panels of 640 pixels and the gap make 1292 x 480. The gap is never drawn on and keeps
    // the white fill.
    Picture picture(2 * width * scale + gap, height * scale, Rgb{255, 255, 255});
    for (int r = 0; r < height * scale; ++r)
        for (int c = 0; c < width * scale; ++c) {
            const std::size_t p = std::size_t(r / scale) * width + std::size_t(c / scale);
            const std::uint8_t g = image[p];
            picture.at(r, c) = Rgb{g, g, g};
            // Pixels that are neither rejected nor labelled keep this darkened grey, so the
            // regions stand out.
            Rgb out{std::uint8_t(g / 3), std::uint8_t(g / 3), std::uint8_t(g / 3)};
            // Tested before the label, so a pixel with both set shows as rejected.
            if (mask[p]) {
                out = Rgb{255, 40, 40};
            } else if (labels[p] > 0) {
                const Rgb k = colours[(labels[p] - 1) % 8];
                // Three parts region colour to one part grey keeps the image's texture visible;
                // the largest result is (255 * 3 + 255) / 4 = 255, which still fits a byte.
                auto mix = [g](std::uint8_t a) { return std::uint8_t((a * 3 + g) / 4); };
                out = Rgb{mix(k.r), mix(k.g), mix(k.b)};
            }
            picture.at(r, width * scale + gap + c) = out;
        }
    std::string error;
    const std::string path = folder + "/regions.png";
    if (!write_png(path, picture, error)) {
        std::fprintf(stderr, "demo: %s\n", error.c_str());
        return false;
    }
    std::printf("  wrote %s (%d x %d): input image | regions, rejected pixels in red\n",
                path.c_str(), picture.width, picture.height);
    return true;
}

}  // namespace

// Creates the output folder, then runs both demos. The exit status is 0 when both pictures were
// written.
int main(int argc, char **argv)
{
    const std::string folder = argc > 1 ? argv[1] : "demo-output";
    std::error_code ec;
    // A folder that already exists is not an error, and with ec passed a failure is reported
    // through it instead of thrown.
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "demo: cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
        return 1;
    }
    std::printf("flow-field tracing (libflowtrace)\n");
    const bool flow_ok = flow_demo(folder);
    std::printf("seeded region growing (libseedgrow)\n");
    // Stored before the results are combined, so the second demo runs even if the first failed.
    const bool regions_ok = regions_demo(folder);
    return flow_ok && regions_ok ? 0 : 1;
}
