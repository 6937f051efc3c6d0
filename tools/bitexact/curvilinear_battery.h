// Curvilinear grids in the battery (included by battery.cpp inside its
// namespace, after NodeCase, fill and advect_params): (y, x) nodes made by
// basic operations and a little noise (no cell a parallelogram), flat and
// on a sphere (one global, its x periodic), components along x and y or
// along the grid lines, NaN land
// under free-slip in 3-D on uneven levels, stepped with every method. The
// particles spread over the nodes' box, some outside the grid, one NaN.
// Their lines come after every other ft_advect line, with a total of
// their own.

// Nodes (i, j) at y = y0 + dy_i*i + dy_j*j + bend*j*j, x = x0 + dx_j*j +
// dx_i*i + shear*i*j, each plus noise of +-0.02 spacings.
struct GridShape {
    double y0, dy_i, dy_j, bend, x0, dx_j, dx_i, shear;
};

void curvilinear_nodes(NodeCase &c, uint64_t ny, uint64_t nx, const GridShape &s, Lcg &g)
{
    const int y = c.ndim - 2;
    c.axes[y] = ft_axis{ny, 0, 1, nullptr};
    c.axes[y + 1] = ft_axis{nx, 0, 1, nullptr};
    c.node_y.clear();
    c.node_x.clear();
    for (uint64_t i = 0; i < ny; ++i)
        for (uint64_t j = 0; j < nx; ++j) {
            const double fi = static_cast<double>(i), fj = static_cast<double>(j);
            c.node_y.push_back(((s.y0 + s.dy_i * fi) + s.dy_j * fj) + s.bend * (fj * fj) +
                               g.range(-0.02, 0.02) * s.dy_i);
            c.node_x.push_back(((s.x0 + s.dx_j * fj) + s.dx_i * fi) + s.shear * (fi * fj) +
                               g.range(-0.02, 0.02) * s.dx_j);
        }
    c.modelled = true;
    c.model.node_y_strides[0] = c.model.node_x_strides[0] = static_cast<int64_t>(nx);
    c.model.node_y_strides[1] = c.model.node_x_strides[1] = 1;
}

// Particles over the nodes' box (2 % beyond it on every side), one NaN;
// z (3-D) over its axis; times over the series.
void scatter_curvilinear(NodeCase &c, uint64_t n, uint64_t salt)
{
    Lcg g{salt};
    double lo[2] = {c.node_y[0], c.node_x[0]}, hi[2] = {lo[0], lo[1]};
    for (size_t k = 0; k < c.node_y.size(); ++k) {
        const double p[2] = {c.node_y[k], c.node_x[k]};
        for (int a = 0; a < 2; ++a) {
            lo[a] = p[a] < lo[a] ? p[a] : lo[a];
            hi[a] = p[a] > hi[a] ? p[a] : hi[a];
        }
    }
    for (uint64_t s = 0; s < n; ++s) {
        if (c.ndim == 3) {
            const ft_axis &z = c.axes[0];
            const double z0 = node_coordinate(z, 0), z1 = node_coordinate(z, z.n - 1);
            c.pos.push_back(z0 + (z1 - z0) * g.range(0.05, 0.95));
        }
        for (int a = 0; a < 2; ++a) c.pos.push_back(lo[a] + (hi[a] - lo[a]) * g.range(-0.02, 1.02));
        if (s == n / 2) c.pos[c.pos.size() - 1] = kNaN;
        const double t0 = c.times.empty() ? 0 : c.times.front();
        const double t1 = c.times.empty() ? 0 : c.times.back();
        c.t.push_back(t0 + (t1 - t0) * g.range(0, 0.5));
    }
}

std::vector<NodeCase> curvilinear_cases()
{
    std::vector<NodeCase> cases;
    Lcg g{2029};
    for (int32_t method : {FT_EULER, FT_RK4, FT_HEUN, FT_RK45}) {
        const char *m = method_name(method);
        {   // 2-D flat, unsteady, components along x and y
            NodeCase c;
            c.name = std::string("advect-curvilinear/2d-flat-unsteady/") + m;
            c.times = {0, 0.375, 0.5, 1.25, 1.5, 2.0};
            curvilinear_nodes(c, 14, 19, GridShape{-10, 8, 2, 0.0625, 5, 7, -1.625, 0.125}, g);
            fill(c, 211 + method, 0.8, 0);
            scatter_curvilinear(c, 48, 221 + method);
            c.params = advect_params(method, 2.0, 0.03125, 300);
            cases.push_back(c);
        }
        {   // 2-D on a sphere, steady, float32, components along grid lines, backward
            NodeCase c;
            c.name = std::string("advect-curvilinear/2d-spherical-grid-f32/") + m;
            c.float32 = true;
            curvilinear_nodes(c, 12, 17, GridShape{-30, 5, 1.25, 0.0625, 10, 6, -2, 0.125}, g);
            fill(c, 231 + method, 0.9, 0);
            scatter_curvilinear(c, 48, 241 + method);
            c.model.mesh = FT_MESH_SPHERICAL;
            c.model.earth_radius = 300;
            c.model.velocity_frame = FT_FRAME_GRID;
            c.params = advect_params(method, -2.5, 0.05, 300);
            cases.push_back(c);
        }
        {   // 2-D global on a sphere: x periodic, the rows shifted, unsteady
            NodeCase c;
            c.name = std::string("advect-curvilinear/2d-global-periodic/") + m;
            c.times = {0, 0.5, 1.25, 2.0};
            curvilinear_nodes(c, 10, 24, GridShape{-54, 12, 0.5, 0, -30, 15, 4, 0.0625}, g);
            fill(c, 271 + method, 0.9, 0);
            scatter_curvilinear(c, 48, 281 + method);
            c.model.mesh = FT_MESH_SPHERICAL;
            c.model.earth_radius = 40;
            c.model.periodic = 2;
            c.model.period[1] = 360;
            c.model.velocity_frame = FT_FRAME_GRID;
            c.params = advect_params(method, 2.0, 0.03125, 300);
            cases.push_back(c);
        }
        {   // 3-D flat on uneven levels, NaN land under free-slip, w up
            NodeCase c;
            c.name = std::string("advect-curvilinear/3d-free-slip-levels/") + m;
            c.ndim = 3;
            uneven(c, 0, 6, 0, false, g);
            c.times = {-1, -0.5, 0.25, 0.5, 1.5};
            curvilinear_nodes(c, 9, 11, GridShape{0, 12, -2, 0.125, -10, 10, 2, -0.25}, g);
            fill(c, 251 + method, 0.9, 53);
            scatter_curvilinear(c, 40, 261 + method);
            c.model.boundary = FT_BOUNDARY_FREE_SLIP;
            c.model.velocity_frame = FT_FRAME_GRID;
            c.model.vertical = FT_W_UP;
            c.params = advect_params(method, 1.5, 0.04, 250);
            cases.push_back(c);
        }
    }
    return cases;
}
