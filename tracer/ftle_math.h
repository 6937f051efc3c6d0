// The arithmetic of a finite-time Lyapunov exponent, written so that every
// result is defined to the last bit on every processor and build: only
// +, -, *, / and sqrt (all correctly rounded in IEEE 754 double), exact
// scalings by powers of two, and comparisons. No libm transcendental is
// called, since those may round differently from one C library to another.
// Internal to the library; the grouping of every operation is part of the
// documented result (include/flowtrace_ftle.h).
#ifndef FLOWTRACE_FTLE_MATH_H
#define FLOWTRACE_FTLE_MATH_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace flowtrace_ftle {

// --- the natural logarithm -----------------------------------------------
//
// x = m * 2^k with m in [sqrt(1/2), sqrt(2)) (an exact split of the bits),
// f = m - 1 (exact), s = f / (2 + f), so that
//     log(1 + f) = 2 atanh(s) = 2s + s R(s^2),  R(z) = sum_{j=1..11} 2/(2j+1) z^j
// and, with hfsq = f*f/2 and 2s = f - hfsq + s hfsq,
//     log(x) = k*ln2_hi + (f - (hfsq - (s*(hfsq + R) + k*ln2_lo))).
// |s| <= 0.1716, so the series' first dropped term is below 2^-60 of the
// result; ln2_hi has 32 trailing zero bits, so k*ln2_hi is exact. The
// result is within about one unit in the last place of the true logarithm.

// The 11 series coefficients 2/(2j+1), each the correctly rounded quotient
// of two small integers.
constexpr double kLogSeries[11] = {2.0 / 3.0,  2.0 / 5.0,  2.0 / 7.0,  2.0 / 9.0,
                                   2.0 / 11.0, 2.0 / 13.0, 2.0 / 15.0, 2.0 / 17.0,
                                   2.0 / 19.0, 2.0 / 21.0, 2.0 / 23.0};
constexpr double kLn2Hi = 0x1.62e42feep-1;        // 32 trailing zero bits
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;  // ln 2 - kLn2Hi, rounded
constexpr double kSqrtHalf = 0x1.6a09e667f3bcdp-1;  // sqrt(1/2) rounded

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline uint64_t bits_of(double x)
{
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
inline double double_of(uint64_t b)
{
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// x = m * 2^k with m in [1/2, 1), for finite x > 0 (subnormals included),
// by reading the exponent field: exact.
inline double split_exponent(double x, int &k)
{
    uint64_t b = bits_of(x);
    int e = static_cast<int>((b >> 52) & 0x7ff);
    int shift = 0;
    if (e == 0) {  // subnormal: scale by 2^54 first (exact)
        b = bits_of(x * 0x1p54);
        e = static_cast<int>((b >> 52) & 0x7ff);
        shift = 54;
    }
    k = e - 1022 - shift;
    return double_of((b & 0x800fffffffffffffull) | (uint64_t{1022} << 52));
}

// The natural logarithm: -inf at 0, NaN below 0 or at NaN, +inf at +inf.
inline double log_exact(double x)
{
    if (!(x > 0.0)) return x == 0.0 ? -HUGE_VAL : kNaN;
    if (x == HUGE_VAL) return x;
    int k;
    double m = split_exponent(x, k);
    if (m < kSqrtHalf) {
        m = m * 2.0;
        k = k - 1;
    }
    const double f = m - 1.0;
    const double s = f / (2.0 + f);
    const double z = s * s;
    double r = kLogSeries[10];
    for (int j = 9; j >= 0; --j) r = kLogSeries[j] + z * r;
    r = z * r;
    const double hfsq = 0.5 * (f * f);
    const double dk = static_cast<double>(k);
    return dk * kLn2Hi + (f - (hfsq - (s * (hfsq + r) + dk * kLn2Lo)));
}

// --- the largest eigenvalue of a symmetric positive semidefinite tensor ----

// 2x2 [[p, q], [q, r]] in closed form: m + sqrt(d*d + q*q) with
// m = 0.5*(p + r), d = 0.5*(p - r). For p, r >= 0 nothing cancels.
inline double largest_eigenvalue_2(double p, double q, double r)
{
    const double m = 0.5 * (p + r);
    const double d = 0.5 * (p - r);
    return m + std::sqrt(d * d + q * q);
}

// The tangent of one Jacobi rotation angle that zeroes the entry apq of the
// 2x2 block [[app, apq], [apq, aqq]]: theta = (aqq - app) / (2 apq),
// t = sign(theta) / (|theta| + sqrt(theta^2 + 1)), the smaller root; for
// |theta| > 2^500 (where theta^2 would overflow) t = 0.5 / theta.
inline double jacobi_tangent(double app, double apq, double aqq)
{
    const double theta = (aqq - app) / (2.0 * apq);
    const double a = std::fabs(theta);
    double t = a > 0x1p500 ? 0.5 / a : 1.0 / (a + std::sqrt(a * a + 1.0));
    return theta < 0.0 ? -t : t;
}

// One rotation in the plane (p, q) of the symmetric 3x3 matrix held as
// its diagonal d[3] and off-diagonal o[3] (o[0] = a01, o[1] = a02,
// o[2] = a12), skipped when a_pq is zero. With t as above,
// c = 1 / sqrt(t*t + 1), s = t * c:
//   d[p] = d[p] - t*a_pq,  d[q] = d[q] + t*a_pq,  a_pq = 0,
//   a_rp = c*a_rp - s*a_rq,  a_rq = s*a_rp + c*a_rq  (r the third index,
//   both from the old values).
inline void jacobi_rotate(double d[3], double o[3], int p, int q)
{
    // The off-diagonal entries as (p, q) -> o index, and r -> (r, p), (r, q).
    static constexpr int kOff[3][3] = {{-1, 0, 1}, {0, -1, 2}, {1, 2, -1}};
    const int pq = kOff[p][q];
    const double apq = o[pq];
    if (apq == 0.0) return;
    const int r = 3 - p - q;
    const int rp = kOff[r][p], rq = kOff[r][q];
    const double t = jacobi_tangent(d[p], apq, d[q]);
    const double c = 1.0 / std::sqrt(t * t + 1.0);
    const double s = t * c;
    const double arp = o[rp], arq = o[rq];
    d[p] = d[p] - t * apq;
    d[q] = d[q] + t * apq;
    o[pq] = 0.0;
    o[rp] = c * arp - s * arq;
    o[rq] = s * arp + c * arq;
}

// The number of cyclic sweeps: fixed, whatever the data. Each sweep
// rotates in the planes (0, 1), (0, 2), (1, 2) in that order. Cyclic
// Jacobi converges quadratically: on random Cauchy-Green tensors whose
// eigenvalues spread over 40 decades four sweeps already leave the largest
// diagonal entry within 2.2 units in the last place of the largest
// eigenvalue; six leave a margin.
constexpr int kJacobiSweeps = 6;

// 3x3 symmetric, entries a00, a01, a02, a11, a12, a22: the largest
// diagonal entry after kJacobiSweeps cyclic Jacobi sweeps (NaN if one is NaN).
inline double largest_eigenvalue_3(double a00, double a01, double a02, double a11, double a12,
                                   double a22)
{
    double d[3] = {a00, a11, a22};
    double o[3] = {a01, a02, a12};
    for (int sweep = 0; sweep < kJacobiSweeps; ++sweep) {
        jacobi_rotate(d, o, 0, 1);
        jacobi_rotate(d, o, 0, 2);
        jacobi_rotate(d, o, 1, 2);
    }
    if (d[0] != d[0] || d[1] != d[1] || d[2] != d[2]) return kNaN;
    double m = d[0] > d[1] ? d[0] : d[1];
    return m > d[2] ? m : d[2];
}

// --- from the deformation gradient to the exponent --------------------------

// F[i][j] = d Phi_i / d X_j (row-major, n x n, n = 2 or 3). The Cauchy-Green
// tensor C = F^T F, C[j][k] = (F[0][j]*F[0][k] + F[1][j]*F[1][k]) [+ F[2][j]*F[2][k]],
// summed over i in index order; its largest eigenvalue lambda; then
// sigma = (0.5 * log(lambda)) / |T|. NaN (the quiet NaN 0x7ff8000000000000)
// when any entry of F is not finite or the result is not a number.
inline double exponent_of_gradient(const double *F, int n, double abs_T)
{
    for (int i = 0; i < n * n; ++i)
        if (!std::isfinite(F[i])) return kNaN;
    auto c = [&](int j, int k) {
        double sum = F[j] * F[k] + F[n + j] * F[n + k];
        if (n == 3) sum = sum + F[6 + j] * F[6 + k];
        return sum;
    };
    const double lambda = n == 2 ? largest_eigenvalue_2(c(0, 0), c(0, 1), c(1, 1))
                                 : largest_eigenvalue_3(c(0, 0), c(0, 1), c(0, 2), c(1, 1),
                                                        c(1, 2), c(2, 2));
    const double sigma = (0.5 * log_exact(lambda)) / abs_T;
    // One NaN pattern on every processor (they differ in the NaN an
    // invalid operation makes).
    return sigma == sigma ? sigma : kNaN;
}

}  // namespace flowtrace_ftle

#endif
