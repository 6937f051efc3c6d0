// A literal transcription of ft_ftle's documented arithmetic
// (include/flowtrace_ftle.h), written to read like the text: the whole
// deformation-gradient field first, axis by axis as numpy.gradient builds
// its result, then per seed the full Cauchy-Green matrix, Jacobi sweeps on
// the full matrix and the logarithm through frexp. Checks only what the
// battery and the tests need: valid arguments.
#include "ftle_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace reference {
namespace {

// Turns advected particle positions into one value per seed: half the logarithm of the largest
// eigenvalue of F^T F, divided by the absolute duration. A positive delta takes F from particle
// pairs around each seed, otherwise F comes from differences between neighbouring seeds of the
// grid. Both paths hand F to sigma_of, which forms the symmetric product and passes it through
// largest_eigenvalue and ln. A seed whose particles fail the checks gets NaN, and the call still
// returns GK_OK.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

double ln(double x)
{
    if (std::isnan(x) || x < 0) return kNaN;
    if (x == 0) return -std::numeric_limits<double>::infinity();
    if (std::isinf(x)) return x;
    int k;
    double m = std::frexp(x, &k);  // x = m * 2^k, m in [1/2, 1): exact
    // Brings m into [sqrt(1/2), sqrt(2)) so that f stays near 0 and the series converges quickly.
    // For x = 8, frexp gives m = 0.5 and k = 4, which become m = 1, k = 3 and f = 0.
    if (m < 0x1.6a09e667f3bcdp-1) {
        m *= 2;
        k -= 1;
    }
    const double f = m - 1;
    const double s = f / (2 + f);
    const double z = s * s;
    double P = 2.0 / 23.0;
    // Horner evaluation of 2/3 + (2/5)z + ... + (2/23)z^10, the tail of the series for ln((1 + s)
    // / (1 - s)), which equals ln(1 + f).
    for (int j = 10; j >= 1; --j) P = 2.0 / (2 * j + 1) + z * P;
    const double R = z * P;
    const double hfsq = 0.5 * (f * f);
    const double K = k;
    // ln 2 is split in two: the high part has enough trailing zero bits that K times it is exact,
    // and the low part joins the small terms first.
    return K * 0x1.62e42feep-1 + (f - (hfsq - (s * (hfsq + R) + K * 0x1.a39ef35793c76p-33)));
}

double largest_eigenvalue(std::vector<std::vector<double>> A)
{
    const int n = static_cast<int>(A.size());
    if (n == 2) {
        const double m = 0.5 * (A[0][0] + A[1][1]);
        const double d = 0.5 * (A[0][0] - A[1][1]);
        return m + std::sqrt(d * d + A[0][1] * A[0][1]);
    }
    const int planes[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int sweep = 0; sweep < 6; ++sweep)
        for (const auto &pl : planes) {
            const int p = pl[0], q = pl[1], r = 3 - p - q;
            if (A[p][q] == 0) continue;
            const double theta = (A[q][q] - A[p][p]) / (2 * A[p][q]);
            double t;
            // Squaring a huge theta would overflow, so the formula's limit is used instead. Both
            // branches keep t at most 1; for a diagonal pair 2, 2 with off-diagonal 1, theta = 0
            // and t = 1 give 1 and 3.
            if (std::fabs(theta) > 0x1p500)
                t = 0.5 / std::fabs(theta);
            else
                t = 1 / (std::fabs(theta) + std::sqrt(std::fabs(theta) * std::fabs(theta) + 1));
            if (theta < 0) t = -t;
            const double c = 1 / std::sqrt(t * t + 1), s = t * c;
            // Read before the updates, which overwrite these entries on both sides of the
            // diagonal.
            const double apq = A[p][q], arp = A[r][p], arq = A[r][q];
            A[p][p] = A[p][p] - t * apq;
            A[q][q] = A[q][q] + t * apq;
            A[p][q] = A[q][p] = 0;
            A[r][p] = A[p][r] = c * arp - s * arq;
            A[r][q] = A[q][r] = s * arp + c * arq;
        }
    // std::max can drop a NaN, because comparisons with it are false, so the diagonal is checked
    // first.
    for (int i = 0; i < 3; ++i)
        if (std::isnan(A[i][i])) return kNaN;
    return std::max(std::max(A[0][0], A[1][1]), A[2][2]);
}

double sigma_of(const std::vector<std::vector<double>> &F, double T)
{
    const int n = static_cast<int>(F.size());
    for (const auto &row : F)
        for (double v : row)
            if (!std::isfinite(v)) return kNaN;
    std::vector<std::vector<double>> C(n, std::vector<double>(n));
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) {
            double sum = F[0][j] * F[0][k];
            for (int i = 1; i < n; ++i) sum = sum + F[i][j] * F[i][k];
            C[j][k] = sum;
        }
    // Half the logarithm is the logarithm of the largest stretch. F = diag(2, 0.5) with T = -2
    // gives eigenvalue 4, then 0.693 / 2 = 0.347.
    const double s = (0.5 * ln(largest_eigenvalue(C))) / std::fabs(T);
    return std::isnan(s) ? kNaN : s;
}

}  // namespace

gk_status ftle(const ft_seed_grid *grid, double delta, const double *positions,
               const uint8_t *reached, double duration, double *sigma, const gk_options *)
{
    const int n = grid->ndim;
    uint64_t seeds = 1;
    for (int a = 0; a < n; ++a) seeds *= grid->shape[a];
    auto ok = [&](uint64_t particle) { return reached == nullptr || reached[particle] != 0; };

    if (delta > 0) {
        for (uint64_t p = 0; p < seeds; ++p) {
            std::vector<std::vector<double>> F(n, std::vector<double>(n));
            bool all = true;
            for (int j = 0; j < n; ++j) {
                // Each seed owns 2n consecutive particles, a minus and plus pair per axis. With n
                // = 2, seed 3 and axis 1 use particles 14 and 15.
                const uint64_t minus = p * 2 * n + 2 * j, plus = minus + 1;
                all = all && ok(minus) && ok(plus);
                for (int i = 0; i < n; ++i)
                    F[i][j] = (positions[plus * n + i] - positions[minus * n + i]) / (2 * delta);
            }
            sigma[p] = all ? sigma_of(F, duration) : kNaN;
        }
        return GK_OK;
    }

    // grad[j][p * n + i] = d Phi_i / d X_j at seed p; used[j][p] whether
    // the particles the difference read all reached the end.
    std::vector<std::vector<double>> grad(n, std::vector<double>(seeds * n));
    std::vector<std::vector<bool>> used(n, std::vector<bool>(seeds));
    for (int j = 0; j < n; ++j) {
        uint64_t stride = 1;
        // The last axis varies fastest: shape 4 x 5 x 6 gives strides 30, 6 and 1, so seed 37 is
        // node 1 on every axis.
        for (int a = j + 1; a < n; ++a) stride *= grid->shape[a];
        const uint64_t len = grid->shape[j];
        const double *x = grid->coords[j];
        for (uint64_t p = 0; p < seeds; ++p) {
            const uint64_t node = (p / stride) % len;
            // At an edge the missing neighbour stays p itself, so the reached test and the reads
            // below never leave the grid.
            uint64_t lo = p, hi = p;
            if (node > 0) lo = p - stride;
            if (node + 1 < len) hi = p + stride;
            used[j][p] = ok(lo) && ok(hi);
            for (int i = 0; i < n; ++i) {
                const double fm = positions[lo * n + i], f0 = positions[p * n + i],
                             fp = positions[hi * n + i];
                double d;
                if (node == 0) {
                    // Reads x[1], so every axis needs at least two coordinates.
                    d = (fp - f0) / (x[1] - x[0]);
                } else if (node + 1 == len) {
                    d = (f0 - fm) / (x[node] - x[node - 1]);
                } else {
                    const double h1 = x[node] - x[node - 1], h2 = x[node + 1] - x[node];
                    if (h1 == h2) {
                        d = (fp - fm) / (h1 + h2);
                    } else {
                        // Weights of the three-point difference for uneven spacing. For h1 = 1 and
                        // h2 = 2 they are -2/3, 1/2 and 1/6, which sum to 0, so a constant field
                        // has zero gradient.
                        const double a = -h2 / (h1 * (h1 + h2));
                        const double b = (h2 - h1) / (h1 * h2);
                        const double c = h1 / (h2 * (h1 + h2));
                        d = a * fm + b * f0 + c * fp;
                    }
                }
                grad[j][p * n + i] = d;
            }
        }
    }
    for (uint64_t p = 0; p < seeds; ++p) {
        // The evenly spaced central difference never uses the seed's own position, so that
        // particle is checked separately here.
        bool all = ok(p);
        for (int i = 0; i < n; ++i) all = all && std::isfinite(positions[p * n + i]);
        std::vector<std::vector<double>> F(n, std::vector<double>(n));
        for (int j = 0; j < n; ++j) {
            all = all && used[j][p];
            for (int i = 0; i < n; ++i) F[i][j] = grad[j][p * n + i];
        }
        sigma[p] = all ? sigma_of(F, duration) : kNaN;
    }
    return GK_OK;
}

}  // namespace reference
