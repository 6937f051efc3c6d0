/* A small host program: builds a velocity field, traces a few seeds with
 * each of the three tracers and prints where they end.
 *
 * The field is a solid-body rotation about the grid centre (yc, xc):
 *     u = -omega * (y - yc)      (column velocity)
 *     v =  omega * (x - xc)      (row velocity)
 * It is linear, so its bilinear cell coefficients are exact: in cell (i, j)
 * u0 = -omega * (i - yc), uy = -omega, v0 = omega * (j - xc), vx = omega.
 * Every trace should stay on its circle; explicit Euler drifts outward,
 * Heun's method stays close. */
#include <flowtrace.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#define N_ROWS 41
#define N_COLS 41
#define N_SEEDS 3

int main(void)
{
    const size_t cells = (size_t)(N_ROWS - 1) * (N_COLS - 1);
    const double yc = 20.0, xc = 20.0, omega = 0.5;
    const double start_y[N_SEEDS] = {20.0, 20.0, 20.0};
    const double start_x[N_SEEDS] = {25.0, 30.0, 35.0};
    double *planes[8];
    double ys[N_SEEDS], xs[N_SEEDS];
    unsigned char *raster = calloc((size_t)N_ROWS * N_COLS, 1);
    size_t i, j, k, marked = 0;
    int p, s;

    for (p = 0; p < 8; ++p) planes[p] = calloc(cells, sizeof(double));
    if (!raster) return 1;
    for (p = 0; p < 8; ++p)
        if (!planes[p]) return 1;
    /* Plane order: u0 v0 ux vx uy vy uxy vxy. */
    for (i = 0; i + 1 < N_ROWS; ++i)
        for (j = 0; j + 1 < N_COLS; ++j) {
            k = i * (N_COLS - 1) + j;
            planes[0][k] = -omega * ((double)i - yc); /* u0 */
            planes[1][k] = omega * ((double)j - xc);  /* v0 */
            planes[4][k] = -omega;                    /* uy */
            planes[3][k] = omega;                     /* vx */
        }

    printf("solid-body rotation, omega = %g, about (%g, %g); step 0.01, 200 steps"
           " (a sixth of a turn)\n", omega, yc, xc);
    printf("%-20s %-16s %-22s %s\n", "tracer", "seed (y, x)", "end (y, x)", "radius");

    for (s = 0; s < N_SEEDS; ++s) { ys[s] = start_y[s]; xs[s] = start_x[s]; }
    explicit_euler(planes[0], planes[1], planes[2], planes[3], planes[4], planes[5],
                   planes[6], planes[7], ys, xs, N_SEEDS, 0.01, N_ROWS, N_COLS, 0, 200);
    for (s = 0; s < N_SEEDS; ++s)
        printf("%-20s (%4.1f, %4.1f)     (%9.6f, %9.6f) %.9f\n", "explicit_euler",
               start_y[s], start_x[s], ys[s], xs[s], hypot(ys[s] - yc, xs[s] - xc));

    for (s = 0; s < N_SEEDS; ++s) { ys[s] = start_y[s]; xs[s] = start_x[s]; }
    flowtrace(planes[0], planes[1], planes[2], planes[3], planes[4], planes[5], planes[6],
              planes[7], ys, xs, N_SEEDS, 0.01, N_ROWS, N_COLS, 0, 1e-3, 200);
    for (s = 0; s < N_SEEDS; ++s)
        printf("%-20s (%4.1f, %4.1f)     (%9.6f, %9.6f) %.9f\n", "flowtrace",
               start_y[s], start_x[s], ys[s], xs[s], hypot(ys[s] - yc, xs[s] - xc));

    for (s = 0; s < N_SEEDS; ++s) { ys[s] = start_y[s]; xs[s] = start_x[s]; }
    flowtrace_rasterize(planes[0], planes[1], planes[2], planes[3], planes[4], planes[5],
                        planes[6], planes[7], ys, xs, N_SEEDS, 0.01, N_ROWS, N_COLS, 0,
                        1e-3, raster, 200);
    for (s = 0; s < N_SEEDS; ++s)
        printf("%-20s (%4.1f, %4.1f)     (%9.6f, %9.6f) %.9f\n", "flowtrace_rasterize",
               start_y[s], start_x[s], ys[s], xs[s], hypot(ys[s] - yc, xs[s] - xc));
    for (k = 0; k < (size_t)N_ROWS * N_COLS; ++k) marked += raster[k];
    printf("flowtrace_rasterize marked %zu grid nodes\n", marked);

    for (p = 0; p < 8; ++p) free(planes[p]);
    free(raster);
    return 0;
}
