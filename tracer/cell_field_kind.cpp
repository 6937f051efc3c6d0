// A cell field as the field of a node-field call: the model that names it
// checked, and the NodeField the node passes step it through (2-D,
// steady, uniform index-space axes whose located offset is the cell
// index; cell_interpolation.h reads the coefficients there).

#include "advect_call.h"

#include <cstdint>

#include "flowtrace.h"

namespace flowtrace_internal {
namespace {

// Cell offsets are formed in doubles, as node offsets are.
constexpr uint64_t offset_limit = uint64_t{1} << 53;

// Whether every member of the model but `cells` has its default.
bool only_cells(const ft_field_model &m)
{
    const ft_field_model d = ft_field_model_default();
    bool same = m.mesh == d.mesh && m.periodic == d.periodic && m.reserved == 0 &&
                m.earth_radius == 0 && m.boundary == d.boundary && m.vertical == d.vertical &&
                m.land == nullptr && m.node_y == nullptr && m.node_x == nullptr &&
                m.velocity_frame == d.velocity_frame && m.reserved2 == 0 &&
                m.staggering == d.staggering && m.upper_faces == 0;
    for (int a = 0; a < 2; ++a)
        same = same && m.node_y_strides[a] == 0 && m.node_x_strides[a] == 0;
    for (int a = 0; a < 3; ++a) same = same && m.period[a] == 0 && m.land_strides[a] == 0;
    return same;
}

bool planes_given(const ft_field &c)
{
    return c.u0 && c.v0 && c.ux && c.vx && c.uy && c.vy && c.uxy && c.vxy;
}

// An index-space axis of n nodes: origin 0, spacing 1, so g = p exactly.
FieldAxis index_axis(uint64_t n, int64_t stride)
{
    FieldAxis a{};
    a.n = n;
    a.spacing = 1;
    a.inverse_spacing = 1;
    a.last = static_cast<double>(n - 1);
    a.stride = stride;
    return a;
}

// The snapshot the node passes take a steady field's base from: none, as
// the coefficients are read from the cell field itself.
const void *const no_snapshot[1] = {nullptr};

}  // namespace

gk_status check_cell_kind(const ft_field_model *model, bool need_data, NodeField &f)
{
    if (model == nullptr) return GK_ERR_ARGUMENT;
    ft_field_model m = ft_field_model_default();
    if (!gridkernels_internal::read_sized_record(model, FT_FIELD_MODEL_SIZE_1, m))
        return GK_ERR_ARGUMENT;
    if (m.cells == nullptr || !only_cells(m)) return GK_ERR_ARGUMENT;
    const ft_field &c = *m.cells;
    uint64_t cells;
    if (c.n_rows < 2 || c.n_cols < 2 ||
        __builtin_mul_overflow(c.n_rows - 1, c.n_cols - 1, &cells) || cells >= offset_limit)
        return GK_ERR_ARGUMENT;
    if (need_data && !planes_given(c)) return GK_ERR_ARGUMENT;
    f = NodeField{};
    f.ndim = 2;
    f.axes[0] = index_axis(c.n_rows, static_cast<int64_t>(c.n_cols - 1));
    f.axes[1] = index_axis(c.n_cols, 1);
    f.corners = 4;
    f.cell_kind = true;
    f.cells = CellField{c.u0, c.v0, c.ux, c.vx, c.uy, c.vy, c.uxy, c.vxy, c.n_rows, c.n_cols};
    f.window_count = 1;
    f.comp[0] = f.comp[1] = no_snapshot;
    return GK_OK;
}

}  // namespace flowtrace_internal
