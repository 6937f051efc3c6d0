// The field model of a node-field call: a model record read and checked
// against its field, and what the lane passes need of it (periodic axes'
// ranges and wrapped cells, the spherical metric's factor).

#include "advect_call.h"

#include <cstdint>

namespace flowtrace_internal {
namespace {

inline bool finite(double t) { return t - t == 0; }

// The offsets of a cell's nodes when it is the last one of the periodic
// axes in `wraps` (bit d: axis d): one node further along such an axis is
// n-1 nodes back.
void wrapped_corners(NodeField &f)
{
    const int n = f.ndim;
    for (int m = 0; m < (1 << n); ++m)
        for (int j = 0; j < f.corners; ++j) {
            int64_t o = 0;
            for (int b = 0; b < n; ++b) {
                if (!(j & (1 << b))) continue;
                const FieldAxis &a = f.axes[n - 1 - b];
                const bool wraps = (m >> (n - 1 - b)) & 1;
                o += wraps ? -static_cast<int64_t>(a.n - 1) * a.stride : a.stride;
            }
            f.wrapped_corner[m][j] = o;
        }
}

// Makes axis a periodic with period `given` (0: n * spacing, uniform axes
// only); false when the period does not fit the axis.
bool make_periodic(FieldAxis &a, double spacing, double given)
{
    double period;
    if (a.coords == nullptr) {
        if (!(spacing > 0)) return false;
        period = static_cast<double>(a.n) * spacing;
        if (given != 0 && given != period) return false;
        a.first = a.origin;
    } else {
        if (a.descending || !finite(given) || !(given > a.high - a.low)) return false;
        period = given;
        a.first = a.coords[0];
    }
    a.periodic = true;
    a.period = period;
    a.inverse_period = 1.0 / period;
    a.end = a.first + period;
    if (!finite(a.end) || !finite(a.inverse_period) || !(a.end > a.first)) return false;
    if (a.coords != nullptr) {
        a.wrap_inverse = 1.0 / (a.end - a.coords[a.n - 1]);
        if (!finite(a.wrap_inverse) || !(a.end > a.coords[a.n - 1])) return false;
    }
    return true;
}

// Reads a field model (null: flat, none periodic) into f; false when it
// is invalid for this field.
// The coast of a model: its boundary rule and land mask; false when they
// are invalid (the mask's farthest node must be addressable).
bool read_coast(const ft_field_model &m, NodeField &f)
{
    if (m.vertical != FT_W_ALONG_Z && (m.vertical != FT_W_UP || f.ndim != 3)) return false;
    f.w_up = m.vertical == FT_W_UP;
    if (m.boundary != FT_BOUNDARY_STOP && m.boundary != FT_BOUNDARY_FREE_SLIP &&
        m.boundary != FT_BOUNDARY_NO_SLIP)
        return false;
    uint64_t reach = 0;
    for (int d = 0; d < f.ndim; ++d) {
        const int64_t s = m.land_strides[d];
        const uint64_t step = s < 0 ? uint64_t{0} - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
        uint64_t span;
        if (step >= (uint64_t{1} << 53) || __builtin_mul_overflow(step, f.axes[d].n - 1, &span))
            return false;
        reach += span;
        if (reach >= (uint64_t{1} << 53)) return false;
        f.land_strides[d] = s;
    }
    for (int d = f.ndim; d < 3; ++d)
        if (m.land_strides[d] != 0) return false;
    if (m.land == nullptr)
        for (int d = 0; d < f.ndim; ++d)
            if (m.land_strides[d] != 0) return false;
    f.boundary = m.boundary;
    f.land = m.land;
    f.coast = m.boundary != FT_BOUNDARY_STOP || m.land != nullptr;
    return true;
}

// The C-grid of a model (face_interpolation.h reads the faces); false
// when the staggering is invalid for this field.
bool read_staggering(const ft_field_model &m, NodeField &f)
{
    if (m.staggering == FT_STAGGER_NODES) return m.upper_faces == 0;
    if (m.staggering != FT_STAGGER_C || (m.upper_faces >> f.ndim) != 0 || m.land != nullptr)
        return false;
    f.c_grid = true;
    f.upper_faces = m.upper_faces;
    return true;
}

}  // namespace

bool apply_model(const ft_field_model *model, NodeField &f, const ft_node_field &in)
{
    wrapped_corners(f);
    if (model == nullptr) return true;
    ft_field_model m = ft_field_model_default();
    if (!gridkernels_internal::read_sized_record(model, FT_FIELD_MODEL_SIZE_1, m)) return false;
    const int n = f.ndim;
    if (m.reserved != 0 || (m.periodic >> n) != 0 || m.cells != nullptr) return false;
    if (m.reserved2 != 0) return false;
    if (m.mesh != FT_MESH_FLAT && m.mesh != FT_MESH_SPHERICAL) return false;
    for (int d = 0; d < n; ++d) {
        if (!(m.periodic >> d & 1)) {
            if (m.period[d] != 0) return false;
            continue;
        }
        f.periodic = true;
        // A curvilinear grid's x wraps on its nodes (curvilinear_grid.cpp).
        if (m.node_y != nullptr && d == n - 1) continue;
        if (!make_periodic(f.axes[d], in.axes[d].spacing, m.period[d])) return false;
    }
    for (int d = n; d < 3; ++d)
        if (m.period[d] != 0) return false;
    if (!read_coast(m, f) || !read_staggering(m, f)) return false;
    if (!read_curvilinear(m, f, in)) return false;
    // A C-grid on curvilinear nodes: 2-D, its faces' values along the grid
    // lines (a periodic x's seam as face_interpolation.h reads it).
    if (f.c_grid && f.curvilinear && (f.ndim != 2 || !f.curvi.grid_frame)) return false;
    if (m.mesh == FT_MESH_FLAT) return m.earth_radius == 0;
    const double radius = m.earth_radius == 0 ? FT_EARTH_RADIUS : m.earth_radius;
    if (!finite(radius) || !(radius > 0)) return false;
    // Latitudes lie in [-90, 90] (curvilinear nodes' are checked as read).
    const FieldAxis &lat = f.axes[n - 2];
    if (lat.periodic) return false;
    const double far = lat.origin + lat.last * in.axes[n - 2].spacing;
    const double south = lat.coords != nullptr ? lat.low : (far < lat.origin ? far : lat.origin);
    const double north = lat.coords != nullptr ? lat.high : (far < lat.origin ? lat.origin : far);
    if (!f.curvilinear && !(south >= -90 && north <= 90)) return false;
    f.spherical = true;
    f.degrees_per_metre = 57.29577951308232 / radius;
    return finite(f.degrees_per_metre) && f.degrees_per_metre > 0;
}


}  // namespace flowtrace_internal
