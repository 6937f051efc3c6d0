/* A C host program built against an installed gridkernels tree. It runs
 * worked examples through every export of both libraries and exits
 * non-zero when a result differs from the known one. */
#include <flowtrace.h>
#include <seedgrow.h>

#include <stdio.h>
#include <string.h>

#define N 10 /* nodes per side */
#define CELLS ((N - 1) * (N - 1))

static int failures = 0;

static void expect(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "consumer_c: FAILED: %s\n", what);
        ++failures;
    }
}

static double planes[8][CELLS];

static void clear_planes(void) { memset(planes, 0, sizeof planes); }

/* Plane order: u0 v0 ux vx uy vy uxy vxy. */
#define FIELD planes[0], planes[1], planes[2], planes[3], planes[4], \
              planes[5], planes[6], planes[7]

int main(void)
{
    int k;

    /* explicit_euler: u0 = 1, step 0.5, 4 steps from (1, 0) end at (1, 2). */
    clear_planes();
    for (k = 0; k < CELLS; ++k) planes[0][k] = 1.0;
    {
        double ys[1] = {1.0}, xs[1] = {0.0};
        explicit_euler(FIELD, ys, xs, 1, 0.5, N, N, 0, 4);
        expect(ys[0] == 1.0 && xs[0] == 2.0, "explicit_euler (1, 0) -> (1, 2)");
    }

    /* flowtrace: u0 = 1, 7, 4 in cell columns 5, 6, 7; the accepted point
     * (1, 9) lies beyond the domain and ends the trace. */
    clear_planes();
    for (k = 0; k < CELLS; ++k) {
        int col = k % (N - 1);
        planes[0][k] = col == 5 ? 1.0 : col == 6 ? 7.0 : col == 7 ? 4.0 : 0.0;
    }
    {
        double ys[1] = {1.0}, xs[1] = {5.0};
        flowtrace(FIELD, ys, xs, 1, 1.0, N, N, 0, 1e-3, 10);
        expect(ys[0] == 1.0 && xs[0] == 9.0, "flowtrace (1, 5) -> (1, 9)");
    }

    /* flowtrace_rasterize: u0 = 0.5, v0 = 1, 3 steps from (1, 1). */
    clear_planes();
    for (k = 0; k < CELLS; ++k) {
        planes[0][k] = 0.5;
        planes[1][k] = 1.0;
    }
    {
        double ys[1] = {1.0}, xs[1] = {1.0};
        unsigned char raster[N * N];
        static const int marked[6][2] = {{1, 1}, {2, 1}, {2, 2},
                                         {3, 2}, {4, 2}, {4, 3}};
        int ok = 1, r, c, m;
        memset(raster, 0, sizeof raster);
        flowtrace_rasterize(FIELD, ys, xs, 1, 1.0, N, N, 0, 1e-3, raster, 3);
        expect(ys[0] == 4.0 && xs[0] == 2.5, "flowtrace_rasterize (1, 1) -> (4, 2.5)");
        for (r = 0; r < N; ++r)
            for (c = 0; c < N; ++c) {
                int want = 0;
                for (m = 0; m < 6; ++m)
                    if (marked[m][0] == r && marked[m][1] == c) want = 1;
                if (raster[r * N + c] != want) ok = 0;
            }
        expect(ok, "flowtrace_rasterize marks exactly six nodes");
    }

    /* extract_mask and extract_mask_er on three pixels. */
    {
        static const uint8_t image[3] = {100, 82, 81};
        static const uint8_t ref[3] = {100, 90, 70};
        static const uint64_t seeds[1] = {0};
        static const uint64_t neighbors[6] = {1, 2, 0, 0, 0, 0};
        int16_t labels[3] = {0, 0, 0};
        uint8_t mask[3] = {0, 0, 0};
        extract_mask(image, labels, mask, seeds, neighbors, 1, 2,
                     0.0009765625f, 0.0f);
        expect(labels[0] == 1 && labels[1] == 0 && labels[2] == 1,
               "extract_mask labels (1, 0, 1)");
        expect(mask[0] == 0 && mask[1] == 1 && mask[2] == 0,
               "extract_mask mask (0, 1, 0)");

        memset(labels, 0, sizeof labels);
        memset(mask, 0, sizeof mask);
        extract_mask_er(image, ref, labels, mask, seeds, neighbors, 1, 2,
                        0.0009765625f);
        expect(labels[0] == 1 && labels[1] == 1 && labels[2] == 0,
               "extract_mask_er labels (1, 1, 0)");
        expect(mask[0] == 0 && mask[1] == 0 && mask[2] == 1,
               "extract_mask_er mask (0, 0, 1)");
    }

    if (failures == 0) printf("consumer_c: all results as expected\n");
    return failures == 0 ? 0 : 1;
}
