// Velocity components along the grid lines of a curvilinear grid turned
// into components along x and y, node by node, in the arithmetic of
// flowtrace_model.h ("Curvilinear grids"), as a lane loads a cell. Part
// of the node passes (node_passes.h), included after mesh_spherical.h; a
// field whose components lie along x and y never comes here.

// The direction (cos, sin) of the grid line through node (i, j) along x:
// the central difference of its neighbours along the row (one-sided at
// the row's ends; round the seam of a periodic grid, the neighbour's x a
// period on or back), its x part times cos(latitude) on a sphere, divided
// by its length.
__attribute__((noinline)) void grid_line_direction(const NodeField &f, int64_t i, int64_t j, double &cos_a, double &sin_a)
{
    const CurvilinearGrid &g = f.curvi;
    const int64_t nx = static_cast<int64_t>(g.nx);
    int64_t j0 = j > 0 ? j - 1 : j, j1 = j + 1 < nx ? j + 1 : j;
    double x0 = grid_x(g, i, j0), x1 = grid_x(g, i, j1);
    if (g.periodic && j == 0) {
        j0 = nx - 1;
        x0 = grid_x(g, i, j0) - g.period;
    }
    if (g.periodic && j == nx - 1) {
        j1 = 0;
        x1 = grid_x(g, i, j1) + g.period;
    }
    const double dy = grid_y(g, i, j1) - grid_y(g, i, j0);
    double dx = x1 - x0;
    if (f.spherical) dx = dx * cos_latitude(grid_y(g, i, j));
    const double length = __builtin_sqrt(dx * dx + dy * dy);
    cos_a = dx / length;
    sin_a = dy / length;
}

// Lane i's just loaded values of snapshot slot s, u and v along the grid
// lines, become u and v along x and y: u' = u*cos - v*sin,
// v' = u*sin + v*cos at each node.
template <int N>
void turn_to_axes(Lanes &l, const NodeField &f, int s, int i)
{
    constexpr int corners = N == 2 ? 4 : 8;
    const int64_t row = static_cast<int64_t>(l.cell[N - 2][i]);
    const int64_t col = static_cast<int64_t>(l.cell[N - 1][i]);
    double cos_a[4], sin_a[4];
    for (int k = 0; k < 4; ++k)
        grid_line_direction(f, row + (k >> 1), node_column(f.curvi, col + (k & 1)), cos_a[k], sin_a[k]);
    double (&u)[8][L] = l.values[N - 1][s];
    double (&v)[8][L] = l.values[N - 2][s];
    for (int j = 0; j < corners; ++j) {
        const double gu = u[j][i], gv = v[j][i];
        u[j][i] = gu * cos_a[j & 3] - gv * sin_a[j & 3];
        v[j][i] = gu * sin_a[j & 3] + gv * cos_a[j & 3];
    }
}
