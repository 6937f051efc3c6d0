// A C++ host program built against an installed gridkernels tree: worked
// examples through both libraries, including the exported Heap_elem
// ordering, with a non-zero exit status on any wrong result.
#include <flowtrace.h>
#include <seedgrow.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

int failures = 0;

void expect(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "consumer_cxx: FAILED: %s\n", what);
        ++failures;
    }
}

struct Field {
    explicit Field(std::size_t n) : n(n), planes{}
    {
        for (auto &p : planes) p.assign((n - 1) * (n - 1), 0.0);
    }
    std::size_t n;
    std::array<std::vector<double>, 8> planes;  // u0 v0 ux vx uy vy uxy vxy
    std::vector<double> &u0() { return planes[0]; }
    std::vector<double> &v0() { return planes[1]; }
};

#define PLANES(f)                                                        \
    (f).planes[0].data(), (f).planes[1].data(), (f).planes[2].data(),    \
        (f).planes[3].data(), (f).planes[4].data(), (f).planes[5].data(), \
        (f).planes[6].data(), (f).planes[7].data()

}  // namespace

int main()
{
    const std::uint64_t n = 10;

    {  // Euler backward from (1, 1.5) leaves the domain at x = -0.5.
        Field f(n);
        for (auto &u : f.u0()) u = 1.0;
        std::vector<double> ys{1.0}, xs{1.5};
        explicit_euler(PLANES(f), ys.data(), xs.data(), 1, 1.0, n, n, 1, 10);
        expect(ys[0] == 1.0 && xs[0] == -0.5, "explicit_euler backward -> (1, -0.5)");
    }
    {  // Heun, backward: u0 = 1, step 0.5, 4 steps from (1, 3) end at (1, 1).
        Field f(n);
        for (auto &u : f.u0()) u = 1.0;
        std::vector<double> ys{1.0}, xs{3.0};
        flowtrace(PLANES(f), ys.data(), xs.data(), 1, 0.5, n, n, 1, 1e-3, 4);
        expect(ys[0] == 1.0 && xs[0] == 1.0, "flowtrace backward -> (1, 1)");
    }
    {  // Rasterize: u0 = 3 from (1, 1) stops at (1, 7), marking (1, 1)..(1, 7).
        Field f(n);
        for (auto &u : f.u0()) u = 3.0;
        std::vector<double> ys{1.0}, xs{1.0};
        std::vector<std::uint8_t> raster(n * n, 0);
        flowtrace_rasterize(PLANES(f), ys.data(), xs.data(), 1, 1.0, n, n, 0,
                            1e-3, raster.data(), 10);
        expect(ys[0] == 1.0 && xs[0] == 7.0, "flowtrace_rasterize -> (1, 7)");
        bool ok = true;
        for (std::uint64_t i = 0; i < n * n; ++i) {
            const bool want = i / n == 1 && i % n >= 1 && i % n <= 7;
            ok = ok && raster[i] == (want ? 1 : 0);
        }
        expect(ok, "flowtrace_rasterize marks (1, 1) to (1, 7)");
    }
    {  // Two regions in a row of five, the middle pixel masked.
        const std::vector<std::uint8_t> image{100, 100, 0, 50, 50};
        std::vector<std::int16_t> labels(5, 0);
        std::vector<std::uint8_t> mask{0, 0, 1, 0, 0};
        const std::vector<std::uint64_t> seeds{0, 4};
        const std::vector<std::uint64_t> neighbors{0, 1, 0, 2, 1, 3, 2, 4, 3, 4};
        extract_mask(image.data(), labels.data(), mask.data(), seeds.data(),
                     neighbors.data(), 2, 2, 0.0009765625f, 0.0f);
        expect(labels == std::vector<std::int16_t>{1, 1, 0, 2, 2},
               "extract_mask labels (1, 1, 0, 2, 2)");
        expect(mask == std::vector<std::uint8_t>{0, 0, 1, 0, 0},
               "extract_mask leaves the mask as it was");
    }
    {  // extract_mask_er rejects the seed itself.
        const std::vector<std::uint8_t> image{100, 82, 81}, ref{90, 90, 70};
        std::vector<std::int16_t> labels(3, 0);
        std::vector<std::uint8_t> mask(3, 0);
        const std::vector<std::uint64_t> seeds{0}, neighbors{1, 2, 0, 0, 0, 0};
        extract_mask_er(image.data(), ref.data(), labels.data(), mask.data(),
                        seeds.data(), neighbors.data(), 1, 2, 0.0009765625f);
        expect(labels == std::vector<std::int16_t>{0, 0, 0},
               "extract_mask_er labels (0, 0, 0)");
        expect(mask == std::vector<std::uint8_t>{1, 0, 0},
               "extract_mask_er mask (1, 0, 0)");
    }
    {  // The exported ordering: lower label, then brighter, then higher pixel.
        const Heap_elem a{1, 10, 5}, b{2, 200, 9}, c{1, 20, 0}, d{1, 20, 3};
        expect(b < a && !(a < b), "a lower label is greater");
        expect(a < c && !(c < a), "a brighter candidate is greater");
        expect(c < d && !(d < c), "a higher pixel is greater");
    }

    if (failures == 0) std::printf("consumer_cxx: all results as expected\n");
    return failures == 0 ? 0 : 1;
}
