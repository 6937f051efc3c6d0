// A literal transcription of ft_advect as flowtrace_fields.h defines it,
// for one call over the whole series without state or trajectories: one
// particle at a time, the cell found by a scan along the axis (or over
// every cell of a curvilinear grid), the stages
// recomputed at every attempt, every operation in the header's grouping.

#include "reference.h"

#include <cmath>
#include <cstring>

#include "flowtrace.h"

namespace reference {
namespace {

// Moves particles one at a time through a 2-D or 3-D node velocity field, steady or given as
// snapshots in time, and writes each one's final position, time, stop reason, step count and step
// size. For every step advect picks the time interval, then velocity evaluates each stage: locate
// finds the cell per axis, interpolate blends its corners, and two snapshots are blended in time.
// A stage outside the grid or with a NaN velocity comes back as an Outcome and ends the particle
// where it last stood. Particles share no state, so their order does not matter.
double lerp(double a, double b, double f) { return a + (b - a) * f; }

// The field model of the call (flowtrace_model.h, "Field models"), as the
// transcription reads it: null is flat, none periodic.
const ft_field_model *model_ = nullptr;

// A cell field named by the model (flowtrace_model.h, "A cell field"):
// the field is then its index-space grid, and the velocity the tracers'
// lookup (flowtrace_reference.cpp) at a located position.
const ft_field *cells_ = nullptr;

bool periodic(int d) { return model_ != nullptr && (model_->periodic >> d & 1); }

// Axis d's first node and period.
double first_node(const ft_axis &a) { return a.coords == nullptr ? a.origin : a.coords[0]; }
double period_of(const ft_axis &a, int d)
{
    return a.coords == nullptr ? static_cast<double>(a.n) * a.spacing : model_->period[d];
}

bool curvilinear() { return model_ != nullptr && model_->node_y != nullptr; }
double grid_x(uint64_t i, uint64_t j);

// x0 of a curvilinear grid: its least node x.
double least_node_x(uint64_t ny, uint64_t nx)
{
    double low = grid_x(0, 0);
    for (uint64_t i = 0; i < ny; ++i)
        for (uint64_t j = 0; j < nx; ++j) low = grid_x(i, j) < low ? grid_x(i, j) : low;
    return low;
}

// Coordinate p wrapped into [c0, c0 + P).
double wrap(double c0, double P, double p)
{
    if (p >= c0 && p < c0 + P) return p;
    const double k = std::floor((p - c0) * (1.0 / P));
    double w = p - k * P;
    if (w < c0) w = w + P;
    if (w >= c0 + P) w = c0;
    return w;
}

// A curvilinear grid's x wraps from its least node x, by the model's
// period.
void wrap_point(const ft_node_field &f, double *y)
{
    const int n = f.ndim;
    for (int d = 0; d < n; ++d) {
        if (!periodic(d)) continue;
        const bool grid = curvilinear() && d == n - 1;
        const double c0 = grid ? least_node_x(f.axes[n - 2].n, f.axes[n - 1].n) : first_node(f.axes[d]);
        y[d] = wrap(c0, grid ? model_->period[d] : period_of(f.axes[d], d), y[d]);
    }
}

// cos(phi) as the header's polynomial in x = (90 - |phi|) * pi/180.
double cos_latitude(double phi)
{
    const double x = (90 - std::fabs(phi)) * 0.017453292519943295;
    const double z = x * x;
    const double factorial[] = {51090942171709440000.0, 121645100408832000.0, 355687428096000.0,
                                1307674368000.0,        6227020800.0,         39916800.0,
                                362880.0,               5040.0,               120.0,
                                6.0};
    double s = 1.0 / factorial[0];  // k = 21: a plus sign
    for (int i = 1; i < 10; ++i) {
        const double term = (i % 2 == 1 ? -1.0 : 1.0) / factorial[i];
        s = s * z + term;
    }
    s = s * z + 1;
    return x * s;
}

struct Located {
    bool inside;
    uint64_t cell;
    double frac;
};

// A wrapped coordinate on a periodic axis: node n is node 0.
Located locate_periodic(const ft_axis &a, int d, double p)
{
    const double c0 = first_node(a), P = period_of(a, d);
    if (!(p >= c0 && p < c0 + P)) return {false, 0, 0};
    if (a.coords == nullptr) {
        const double g = (p - a.origin) * (1.0 / a.spacing);
        double i = std::floor(g);
        if (i > static_cast<double>(a.n - 1)) i = static_cast<double>(a.n - 1);
        return {true, static_cast<uint64_t>(i), g - i};
    }
    const double *c = a.coords;
    if (p >= c[a.n - 1])
        return {true, a.n - 1, (p - c[a.n - 1]) * (1.0 / ((c0 + P) - c[a.n - 1]))};
    uint64_t i = 0;
    for (uint64_t j = 0; j <= a.n - 2; ++j)
        if (c[j] <= p) i = j;
    return {true, i, (p - c[i]) * (1.0 / (c[i + 1] - c[i]))};
}

Located locate(const ft_axis &a, int d, double p)
{
    if (periodic(d)) return locate_periodic(a, d, p);
    if (a.coords == nullptr) {
        const double r = 1.0 / a.spacing;
        const double g = (p - a.origin) * r;
        if (!(g >= 0 && g <= static_cast<double>(a.n - 1))) return {false, 0, 0};
        double i = std::floor(g);
        if (i == static_cast<double>(a.n - 1)) i = static_cast<double>(a.n - 2);
        return {true, static_cast<uint64_t>(i), g - i};
    }
    const double *c = a.coords;
    const bool descending = c[1] < c[0];
    const double lo = descending ? c[a.n - 1] : c[0], hi = descending ? c[0] : c[a.n - 1];
    if (!(p >= lo && p <= hi)) return {false, 0, 0};
    uint64_t i = 0;
    for (uint64_t j = 0; j <= a.n - 2; ++j)
        if (descending ? c[j] >= p : c[j] <= p) i = j;
    return {true, i, (p - c[i]) * (1.0 / (c[i + 1] - c[i]))};
}

// --- Curvilinear grids (flowtrace_model.h, "Curvilinear grids") ---------

double grid_y(uint64_t i, uint64_t j)
{
    return model_->node_y[static_cast<int64_t>(i) * model_->node_y_strides[0] +
                          static_cast<int64_t>(j) * model_->node_y_strides[1]];
}
double grid_x(uint64_t i, uint64_t j)
{
    return model_->node_x[static_cast<int64_t>(i) * model_->node_x_strides[0] +
                          static_cast<int64_t>(j) * model_->node_x_strides[1]];
}

double side(double ay, double ax, double by, double bx, double py, double px)
{
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

double clamp01(double t) { return t < 0 ? 0.0 : (t > 1 ? 1.0 : t); }

// The cell of (py, px) on the ny x nx grid, by a scan of every cell in
// ascending order, and its fractions; false in no cell.
bool locate_curvilinear(int ndim, uint64_t ny, uint64_t nx, double py, double px, Located &ly, Located &lx)
{
    const double t = (grid_x(0, 1) - grid_x(0, 0)) * (grid_y(1, 0) - grid_y(0, 0)) -
                     (grid_y(0, 1) - grid_y(0, 0)) * (grid_x(1, 0) - grid_x(0, 0));
    const double s = t > 0 ? 1.0 : -1.0;
    const int x_axis = ndim - 1;
    const bool ring = periodic(x_axis);  // x wraps: column nx is column 0, a period on
    const double P = ring ? model_->period[x_axis] : 0;
    // A point's x as seen from a node's x: within half a period of it.
    auto seen = [&](double x0) { return ring ? px + std::floor((x0 - px) * (1.0 / P) + 0.5) * P : px; };
    for (uint64_t i = 0; i + 1 < ny; ++i)
        for (uint64_t j = 0; j < (ring ? nx : nx - 1); ++j) {
            const bool seam = ring && j == nx - 1;
            double qy[4], qx[4];
            for (int k = 0; k < 4; ++k) {
                const uint64_t c = j + (k & 1) == nx ? 0 : j + (k & 1);
                qy[k] = grid_y(i + (k >> 1), c);
                qx[k] = grid_x(i + (k >> 1), c);
            }
            const double x1 = seam ? qx[1] + P : qx[1], x3 = seam ? qx[3] + P : qx[3];
            const double bottom = side(qy[0], qx[0], qy[1], x1, py, seen(qx[0])) * s;
            const double left = side(qy[0], qx[0], qy[2], qx[2], py, seen(qx[0])) * s;
            const double top = side(qy[2], qx[2], qy[3], x3, py, seen(qx[2])) * s;
            const double right = side(qy[1], qx[1], qy[3], qx[3], py, seen(qx[1])) * s;
            qx[1] = x1;
            qx[3] = x3;
            const double qpx = seen(qx[0]);
            const bool last_row = i == ny - 2, last_col = !ring && j == nx - 2;
            if (!(bottom >= 0 && left <= 0 && (top < 0 || (last_row && top <= 0)) &&
                  (right > 0 || (last_col && right >= 0))))
                continue;
            const double ay = qy[0], by = qy[1] - qy[0], cy = qy[2] - qy[0], dy = (qy[3] - qy[2]) - by;
            const double ax = qx[0], bx = qx[1] - qx[0], cx = qx[2] - qx[0], dx = (qx[3] - qx[2]) - bx;
            const double ry0 = py - ay, rx0 = qpx - ax, inv0 = 1 / (bx * cy - cx * by);
            double xi = clamp01((rx0 * cy - cx * ry0) * inv0);
            double eta = clamp01((bx * ry0 - rx0 * by) * inv0);
            for (int k = 0; k < 3; ++k) {
                const double ry = (((ay + by * xi) + cy * eta) + dy * (xi * eta)) - py;
                const double rx = (((ax + bx * xi) + cx * eta) + dx * (xi * eta)) - qpx;
                const double jyx = by + dy * eta, jye = cy + dy * xi, jxx = bx + dx * eta,
                             jxe = cx + dx * xi;
                const double inv = 1 / (jxx * jye - jxe * jyx);
                const double nxi = clamp01(xi - (jye * rx - jxe * ry) * inv);
                const double neta = clamp01(eta - (jxx * ry - jyx * rx) * inv);
                xi = nxi;
                eta = neta;
            }
            ly = {true, i, eta};
            lx = {true, j, xi};
            return true;
        }
    return false;
}

// The direction (cos, sin) of the grid line along x through node (i, j).
void grid_direction(int ndim, uint64_t nx, uint64_t i, uint64_t j, double &c, double &s)
{
    const bool ring = periodic(ndim - 1);
    const double P = ring ? model_->period[ndim - 1] : 0;
    uint64_t j0 = j > 0 ? j - 1 : j, j1 = j + 1 < nx ? j + 1 : j;
    double x0 = grid_x(i, j0), x1 = grid_x(i, j1);
    if (ring && j == 0) {
        j0 = nx - 1;
        x0 = grid_x(i, j0) - P;
    }
    if (ring && j == nx - 1) {
        j1 = 0;
        x1 = grid_x(i, j1) + P;
    }
    const double dy = grid_y(i, j1) - grid_y(i, j0);
    double dx = x1 - x0;
    if (model_->mesh == FT_MESH_SPHERICAL) dx = dx * cos_latitude(grid_y(i, j));
    const double r = std::sqrt(dx * dx + dy * dy);
    c = dx / r;
    s = dy / r;
}

// Every axis located (a curvilinear grid's y and x on its nodes); false
// outside.
bool locate_all(const ft_node_field &f, const double *y, Located *at)
{
    const int n = f.ndim;
    for (int d = 0; d < n; ++d) {
        if (curvilinear() && d >= n - 2) continue;
        at[d] = locate(f.axes[d], d, y[d]);
        if (!at[d].inside) return false;
    }
    if (!curvilinear()) return true;
    if (!(y[n - 2] == y[n - 2] && y[n - 1] == y[n - 1])) return false;
    return locate_curvilinear(n, f.axes[n - 2].n, f.axes[n - 1].n, y[n - 2], y[n - 1], at[n - 2], at[n - 1]);
}

// The raw value of node idx in one snapshot of one component.
double raw(const ft_node_field &f, const void *snapshot, const uint64_t *idx)
{
    int64_t offset = 0;
    for (int d = 0; d < f.ndim; ++d) offset += static_cast<int64_t>(idx[d]) * f.strides[d];
    return f.dtype == FT_FLOAT32 ? static_cast<double>(static_cast<const float *>(snapshot)[offset])
                                 : static_cast<const double *>(snapshot)[offset];
}

bool has_coast()
{
    return model_ != nullptr && (model_->boundary != FT_BOUNDARY_STOP || model_->land != nullptr);
}

// Whether node idx is land in this snapshot (snaps: one per component).
bool is_land(const ft_node_field &f, const void *const *snaps, const uint64_t *idx)
{
    for (int c = 0; c < f.ndim; ++c) {
        const double v = raw(f, snaps[c], idx);
        if (v != v) return true;
    }
    if (model_->land == nullptr) return false;
    int64_t at = 0;
    for (int d = 0; d < f.ndim; ++d) at += static_cast<int64_t>(idx[d]) * model_->land_strides[d];
    return model_->land[at] != 0;
}

// The cell's corner j (bit n-1-d: one node further along axis d), node n
// of a periodic axis being node 0.
void corner_of(const ft_node_field &f, const Located *at, int j, uint64_t *idx)
{
    for (int d = 0; d < f.ndim; ++d) {
        idx[d] = at[d].cell + ((j >> (f.ndim - 1 - d)) & 1);
        if (idx[d] == f.axes[d].n) idx[d] = 0;
    }
}

// Component comp at corner j of the cell, after the coast's rule.
double coast_value(const ft_node_field &f, const void *const *snaps, const Located *at, int j,
                   int comp)
{
    const int n = f.ndim;
    uint64_t idx[3];
    corner_of(f, at, j, idx);
    double value = raw(f, snaps[comp], idx);
    if (has_coast() && is_land(f, snaps, idx)) {
        if (model_->boundary == FT_BOUNDARY_STOP) {
            value = NAN;
        } else if (model_->boundary == FT_BOUNDARY_NO_SLIP) {
            value = 0;
        } else {
            uint64_t across[3];
            corner_of(f, at, j ^ (1 << (n - 1 - comp)), across);
            value = 0;
            if (is_land(f, snaps, across)) {
                for (int e = n - 1; e >= 0; --e) {
                    if (e == comp) continue;
                    uint64_t next[3];
                    corner_of(f, at, j ^ (1 << (n - 1 - e)), next);
                    if (!is_land(f, snaps, next)) {
                        value = raw(f, snaps[comp], next);
                        break;
                    }
                }
            }
        }
    }
    return value;
}

// Component comp at corner j of the cell, after the coast's rule, the turn
// from grid lines to axes, the sign of w and the metric.
double corner_value(const ft_node_field &f, const void *const *snaps, const Located *at, int j,
                    int comp)
{
    const int n = f.ndim;
    uint64_t idx[3];
    corner_of(f, at, j, idx);
    double value = coast_value(f, snaps, at, j, comp);
    if (curvilinear() && model_->velocity_frame == FT_FRAME_GRID && comp >= n - 2) {
        const double u = coast_value(f, snaps, at, j, n - 1), v = coast_value(f, snaps, at, j, n - 2);
        double c, s;
        grid_direction(n, f.axes[n - 1].n, idx[n - 2], idx[n - 1], c, s);
        value = comp == n - 1 ? u * c - v * s : u * s + v * c;
    }
    if (model_ != nullptr && model_->vertical == FT_W_UP && n == 3 && comp == 0) value = -value;
    if (model_ == nullptr || model_->mesh != FT_MESH_SPHERICAL) return value;
    const double R = model_->earth_radius == 0 ? FT_EARTH_RADIUS : model_->earth_radius;
    const double K = 57.29577951308232 / R;
    if (comp == n - 2) return value * K;
    if (comp != n - 1) return value;
    const ft_axis &y = f.axes[n - 2];
    const double lat = curvilinear()       ? grid_y(idx[n - 2], idx[n - 1])
                       : y.coords != nullptr ? y.coords[idx[n - 2]]
                                             : y.origin + static_cast<double>(idx[n - 2]) * y.spacing;
    return (value * K) / cos_latitude(lat);
}

bool c_grid() { return model_ != nullptr && model_->staggering == FT_STAGGER_C; }

// C-grid ("C-grid velocities"): component comp on its lower (side 0) or
// upper (side 1) face of the located cell, indexed by face along its own
// axis and by centre (cell + bit e of upper_faces, n being 0) along the
// others; a NaN face is 0 under free-slip and no-slip; then depth's sign
// and the metric at the cell's centre latitude.
double face_value(const ft_node_field &f, const void *snapshot, const Located *at, int comp,
                  int side)
{
    const int n = f.ndim;
    uint64_t idx[3];
    for (int e = 0; e < n; ++e) {
        idx[e] = at[e].cell + (e == comp ? side : (model_->upper_faces >> e) & 1);
        if (idx[e] == f.axes[e].n) idx[e] = 0;
    }
    double value = raw(f, snapshot, idx);
    if (value != value && model_->boundary != FT_BOUNDARY_STOP) value = 0;
    if (model_->vertical == FT_W_UP && n == 3 && comp == 0) value = -value;
    const double R = model_->earth_radius == 0 ? FT_EARTH_RADIUS : model_->earth_radius;
    const double K = 57.29577951308232 / R;
    if (curvilinear()) {  // 2-D: the rate of the cell's index coordinate
        const uint64_t i = at[0].cell, j = at[1].cell;
        double y[4], x[4];
        for (int q = 0; q < 4; ++q) {  // the seam's corners 1, 3: column 0, a period on
            const uint64_t c = j + (q & 1) == f.axes[1].n ? 0 : j + (q & 1);
            y[q] = grid_y(i + (q >> 1), c);
            const double own = grid_x(i + (q >> 1), c);
            x[q] = c != j + (q & 1) ? own + model_->period[1] : own;
        }
        const bool sphere = model_->mesh == FT_MESH_SPHERICAL;
        const double cs = sphere ? cos_latitude(((y[0] + y[1]) + (y[2] + y[3])) * 0.25) : 1.0;
        double X[4];
        for (int q = 0; q < 4; ++q) X[q] = x[q] * cs;
        const auto len = [&](int a, int b) {
            const double dx = X[b] - X[a], dy = y[b] - y[a];
            return std::sqrt(dx * dx + dy * dy);
        };
        const double area = std::fabs((X[3] - X[0]) * (y[2] - y[1]) - (y[3] - y[0]) * (X[2] - X[1])) * 0.5;
        // u: west (q0, q2) or east (q1, q3); v: south (q0, q1) or north (q2, q3).
        const double length = comp == 1 ? (side ? len(1, 3) : len(0, 2)) : (side ? len(2, 3) : len(0, 1));
        return (value * (sphere ? K : 1.0)) * (length / area);
    }
    if (model_->mesh != FT_MESH_SPHERICAL) return value;
    if (comp == n - 2) return value * K;
    if (comp != n - 1) return value;
    const ft_axis &y = f.axes[n - 2];
    const uint64_t row = at[n - 2].cell;
    const auto lat = [&](uint64_t i) {
        return y.coords != nullptr ? y.coords[i] : y.origin + static_cast<double>(i) * y.spacing;
    };
    return (value * K) / cos_latitude((lat(row) + lat(row + 1)) * 0.5);
}

// One component in one snapshot (snaps: that snapshot of every component)
// at the located cells.
double interpolate(const ft_node_field &f, const void *const *snaps, const Located *at, int comp)
{
    const int n = f.ndim;
    if (c_grid())
        return lerp(face_value(f, snaps[comp], at, comp, 0), face_value(f, snaps[comp], at, comp, 1),
                    at[comp].frac);
    auto value = [&](int dz, int dy, int dx) {
        const int j = n == 2 ? dy * 2 + dx : dz * 4 + dy * 2 + dx;
        return corner_value(f, snaps, at, j, comp);
    };
    const double fx = at[n - 1].frac, fy = at[n - 2].frac;
    if (n == 2)
        return lerp(lerp(value(0, 0, 0), value(0, 0, 1), fx), lerp(value(0, 1, 0), value(0, 1, 1), fx), fy);
    auto e = [&](int dz, int dy) { return lerp(value(dz, dy, 0), value(dz, dy, 1), fx); };
    return lerp(lerp(e(0, 0), e(0, 1), fy), lerp(e(1, 0), e(1, 1), fy), at[0].frac);
}

enum Outcome { ok, outside, nan_velocity };

// f(tau, y) in interval k (steady: k unused), into v (position order).
Outcome velocity(const ft_node_field &f, int64_t k, double tau, const double *point, double *v)
{
    double y[3];
    std::memcpy(y, point, f.ndim * sizeof(double));
    wrap_point(f, y);
    Located at[3];
    if (!locate_all(f, y, at)) return outside;
    if (cells_ != nullptr) {
        const double *const planes[8] = {cells_->u0, cells_->v0, cells_->ux,  cells_->vx,
                                         cells_->uy, cells_->vy, cells_->uxy, cells_->vxy};
        velocity_at(planes, cells_->n_rows, cells_->n_cols, y[0], y[1], v[0], v[1]);
        return v[0] != v[0] || v[1] != v[1] ? nan_velocity : ok;
    }
    const void *const *comp[3];
    if (f.ndim == 2) {
        comp[0] = f.v;
        comp[1] = f.u;
    } else {
        comp[0] = f.w;
        comp[1] = f.v;
        comp[2] = f.u;
    }
    bool nan = false;
    const uint64_t u = f.n_times == 0 ? 0 : static_cast<uint64_t>(k);
    const void *now[3], *then[3];  // snapshot u (and u + 1) of every component
    for (int d = 0; d < f.ndim; ++d) {
        now[d] = comp[d][u];
        then[d] = f.n_times == 0 ? nullptr : comp[d][u + 1];
    }
    for (int d = 0; d < f.ndim; ++d) {
        if (f.n_times == 0) {
            v[d] = interpolate(f, now, at, d);
        } else {
            const double ft = (tau - f.times[u]) * (1.0 / (f.times[u + 1] - f.times[u]));
            v[d] = lerp(interpolate(f, now, at, d), interpolate(f, then, at, d), ft);
        }
    }
    if (c_grid() && curvilinear()) {  // index rates (eta', xi') to position rates
        const uint64_t i = at[0].cell, j = at[1].cell;
        const bool seam = j + 1 == f.axes[1].n;
        const uint64_t j1 = seam ? 0 : j + 1;
        const double P = seam ? model_->period[1] : 0.0;
        const double y0 = grid_y(i, j), x0 = grid_x(i, j);
        const double x1 = seam ? grid_x(i, j1) + P : grid_x(i, j1);
        const double x3 = seam ? grid_x(i + 1, j1) + P : grid_x(i + 1, j1);
        const double by = grid_y(i, j1) - y0, bx = x1 - x0;
        const double cy = grid_y(i + 1, j) - y0, cx = grid_x(i + 1, j) - x0;
        const double dy = (grid_y(i + 1, j1) - grid_y(i + 1, j)) - by;
        const double dx = (x3 - grid_x(i + 1, j)) - bx;
        const double eta = at[0].frac, xi = at[1].frac, eta_rate = v[0], xi_rate = v[1];
        v[1] = (bx + dx * eta) * xi_rate + (cx + dx * xi) * eta_rate;
        v[0] = (by + dy * eta) * xi_rate + (cy + dy * xi) * eta_rate;
    }
    for (int d = 0; d < f.ndim; ++d) nan |= v[d] != v[d];
    return nan ? nan_velocity : ok;
}

bool inside(const ft_node_field &f, const double *y)
{
    Located at[3];
    return locate_all(f, y, at);
}

// The interval of time t in direction dir, or -1.
int64_t interval(const ft_node_field &f, double t, double dir)
{
    // Intervals are half open along the direction of travel, so a particle on a snapshot time
    // enters the interval ahead. For times 0, 1, 2 and t = 1, forward gives 1 and backward gives
    // 0; forward from t = 2 gives -1.
    for (uint64_t k = 0; k + 1 < f.n_times; ++k) {
        const bool in = dir > 0 ? f.times[k] <= t && t < f.times[k + 1]
                                : f.times[k] < t && t <= f.times[k + 1];
        if (in) return static_cast<int64_t>(k);
    }
    return -1;
}

double fifth_root(double x)
{
    // The clamp keeps zero and extreme values within the range where the exponent split below
    // works.
    x = x < 0x1p-500 ? 0x1p-500 : (x > 0x1p500 ? 0x1p500 : x);
    int e2;
    std::frexp(x, &e2);
    const int e = e2 - 1;  // x = m * 2^e, 1 <= m < 2
    // Rounding down, also for negative e, leaves m in [1, 32), whose root lies in [1, 2). For x =
    // 200, e = 7, q = 1 and m = 6.25; the root of m is then scaled by 2^q.
    const int q = static_cast<int>(std::floor(e / 5.0));
    const double m = std::ldexp(x, -5 * q);
    // The first guess is the straight line that is exact at m = 1 and m = 32. Newton's iteration
    // for y^5 = m then runs a fixed eight times, with no convergence test.
    double y = 1 + (m - 1) * (1.0 / 31);
    for (int it = 0; it < 8; ++it) y = y * 0.8 + (m / ((y * y) * (y * y))) * 0.2;
    return std::ldexp(y, q);
}

// The Dormand-Prince tableau. Row i builds the point of stage i from the earlier slopes, and row 6
// is also the fifth-order result.
const double dp_a[7][6] = {
    {},
    {1.0 / 5},
    {3.0 / 40, 9.0 / 40},
    {44.0 / 45, -56.0 / 15, 32.0 / 9},
    {19372.0 / 6561, -25360.0 / 2187, 64448.0 / 6561, -212.0 / 729},
    {9017.0 / 3168, -355.0 / 33, 46732.0 / 5247, 49.0 / 176, -5103.0 / 18656},
    {35.0 / 384, 0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84},
};
const double dp_c[5] = {0, 1.0 / 5, 3.0 / 10, 4.0 / 5, 8.0 / 9};
// Fifth-order minus fourth-order weights, giving the error estimate; entry 1 is zero, which is why
// the error sum skips it.
const double dp_e[7] = {71.0 / 57600, 0, -71.0 / 16695, 71.0 / 1920, -17253.0 / 339200,
                        22.0 / 525, -1.0 / 40};

}  // namespace

void advect(const ft_node_field *field, const ft_advect_params *params, double *positions,
            double *times, uint8_t *reasons, uint64_t n, uint64_t *steps, double *h_out,
            const ft_field_model *model)
{
    model_ = model;
    cells_ = field == nullptr ? model->cells : nullptr;
    ft_node_field grid{};
    if (cells_ != nullptr) {
        model_ = nullptr;  // every other member of the model is its default
        grid.ndim = 2;
        grid.axes[0] = ft_axis{cells_->n_rows, 0, 1, nullptr};
        grid.axes[1] = ft_axis{cells_->n_cols, 0, 1, nullptr};
        grid.window_count = 1;
    }
    const ft_node_field &f = cells_ != nullptr ? grid : *field;
    const ft_advect_params &p = *params;
    const int nd = f.ndim;
    const bool steady = f.n_times == 0;
    for (uint64_t s = 0; s < n; ++s) {
        double *y = positions + s * nd;
        double t = times[s];
        double start[3];
        std::memcpy(start, y, nd * sizeof(double));
        wrap_point(f, start);
        const bool admitted = inside(f, start) && std::isfinite(t) &&
                              (steady || (t >= f.times[0] && t <= f.times[f.n_times - 1]));
        if (admitted) std::memcpy(y, start, nd * sizeof(double));
        if (!admitted) {
            reasons[s] = FT_OUTSIDE;
            steps[s] = 0;
            h_out[s] = 0;
            continue;
        }
        const double dir = p.t1 >= t ? 1 : -1;
        double h = p.dt;
        uint64_t done = 0;
        uint8_t reason;
        for (;;) {
            if (t == p.t1) { reason = FT_REACHED_END; break; }
            const int64_t k = steady ? 0 : interval(f, t, dir);
            if (k < 0) { reason = FT_LEFT_TIME; break; }
            if (p.max_steps != 0 && done >= p.max_steps) { reason = FT_MAX_STEPS; break; }
            double bound = p.t1;
            if (!steady) {
                const double end = dir > 0 ? f.times[k + 1] : f.times[k];
                bound = dir > 0 ? (p.t1 < end ? p.t1 : end) : (p.t1 > end ? p.t1 : end);
            }
            // Attempts until the step is taken, given up, or the particle stops.
            int attempts = 20;
            reason = 255;
            for (;;) {
                const double rem = (bound - t) * dir;
                const bool land = rem <= h * (1 + 0x1p-16);
                const double ha = land ? rem : h, hs = ha * dir;
                const double t_end = land ? bound : t + hs, t_half = t + hs * 0.5;
                if (t_end == t) { reason = FT_STEP_TOO_SMALL; break; }
                double kv[7][3], point[3], next[3];
                Outcome out = ok;
                auto stage = [&](int i, double tau, const double *at) {
                    if (out == ok) out = velocity(f, k, tau, at, kv[i]);
                };
                stage(0, t, y);
                if (p.method == FT_EULER) {
                    for (int d = 0; d < nd; ++d) next[d] = y[d] + kv[0][d] * hs;
                } else if (p.method == FT_RK4) {
                    for (int d = 0; d < nd; ++d) point[d] = y[d] + kv[0][d] * (hs * 0.5);
                    stage(1, t_half, point);
                    for (int d = 0; d < nd; ++d) point[d] = y[d] + kv[1][d] * (hs * 0.5);
                    stage(2, t_half, point);
                    for (int d = 0; d < nd; ++d) point[d] = y[d] + kv[2][d] * hs;
                    stage(3, t_end, point);
                    for (int d = 0; d < nd; ++d)
                        next[d] = y[d] + (((kv[0][d] + (kv[1][d] + kv[1][d])) + (kv[2][d] + kv[2][d])) +
                                          kv[3][d]) * (hs / 6);
                } else if (p.method == FT_HEUN) {
                    double avg[3];
                    for (int d = 0; d < nd; ++d) point[d] = y[d] + kv[0][d] * hs;
                    stage(1, t_end, point);
                    for (int d = 0; d < nd; ++d) {
                        avg[d] = (kv[0][d] + kv[1][d]) * 0.5;
                        point[d] = y[d] + avg[d] * (hs * 0.5);
                    }
                    stage(2, t_half, point);
                    if (out == ok) {
                        double e = std::fabs(avg[nd - 1] - kv[2][nd - 1]);
                        for (int d = nd - 2; d >= 0; --d) {
                            const double ed = std::fabs(avg[d] - kv[2][d]);
                            if (ed > e) e = ed;
                        }
                        const double r = p.tol / (e + p.tol / 100);
                        if (!(r > 1)) {
                            h = (0.9 * ha) * (r > 0.5 ? r : 0.5);
                            if (h < p.dt_min) { reason = FT_STEP_TOO_SMALL; break; }
                            if (--attempts == 0) { ++done; break; }  // given up: no move
                            continue;
                        }
                        for (int d = 0; d < nd; ++d) next[d] = y[d] + avg[d] * hs;
                    }
                } else {  // RK45
                    for (int i = 1; i < 7; ++i) {
                        for (int d = 0; d < nd; ++d) {
                            double acc = kv[0][d] * dp_a[i][0];
                            for (int j = 1; j < i; ++j)
                                if (dp_a[i][j] != 0) acc = acc + kv[j][d] * dp_a[i][j];
                            point[d] = y[d] + acc * hs;
                        }
                        if (i == 6) std::memcpy(next, point, sizeof point);
                        stage(i, i >= 5 ? t_end : t + hs * dp_c[i], point);
                    }
                    if (out == ok) {
                        double sum = 0;
                        for (int d = 0; d < nd; ++d) {
                            double e = kv[0][d] * dp_e[0];
                            for (int j = 2; j < 7; ++j) e = e + kv[j][d] * dp_e[j];
                            e = e * hs;
                            const double sc = p.atol + p.rtol * std::fmax(std::fabs(y[d]), std::fabs(next[d]));
                            const double q = e / sc;
                            sum = d == 0 ? q * q : sum + q * q;
                        }
                        const double err = std::sqrt(sum / nd);
                        double fac = err == 0 ? 5 : (err != err ? 0.2 : 0.9 / fifth_root(err));
                        fac = fac < 0.2 ? 0.2 : (fac > 5 ? 5 : fac);
                        const double dt_max = p.dt_max == 0 ? INFINITY : p.dt_max;
                        if (!(err <= 1)) {
                            h = ha * (fac > 1 ? 1 : fac);
                            if (h < p.dt_min) { reason = FT_STEP_TOO_SMALL; break; }
                            continue;
                        }
                        double h_next = ha * fac;
                        if (land && h_next < h) h_next = h;
                        h = h_next > dt_max ? dt_max : h_next;
                    }
                }
                wrap_point(f, next);  // (RK45's error used it unwrapped)
                if (out == outside) { reason = FT_LEFT_DOMAIN; break; }
                if (out == nan_velocity) { reason = FT_NAN_VELOCITY; break; }
                if (!inside(f, next)) { reason = FT_LEFT_DOMAIN; break; }
                std::memcpy(y, next, nd * sizeof(double));
                t = t_end;
                ++done;
                break;
            }
            if (reason != 255) break;
        }
        times[s] = t;
        reasons[s] = reason;
        steps[s] = done;
        h_out[s] = h;
    }
}

}  // namespace reference
