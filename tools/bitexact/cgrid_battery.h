// C-grid velocities in the battery (included by battery.cpp inside its
// namespace, after NodeCase, fill, scatter, uneven, method_name and advect_params):
// face values in both conventions, flat and on a sphere, 2-D and 3-D with
// depth, NaN faces under free-slip and stop, on curvilinear nodes, stepped
// with every method.
// Their lines come after every other ft_advect line, with a total of
// their own.

std::vector<NodeCase> cgrid_cases()
{
    std::vector<NodeCase> cases;
    Lcg g{2029};
    for (int32_t method : {FT_EULER, FT_RK4, FT_HEUN, FT_RK45}) {
        const char *m = method_name(method);
        {   // 2-D MITgcm, flat, NaN faces under free-slip
            NodeCase c;
            c.name = std::string("advect-cgrid/2d-mitgcm-free-slip/") + m;
            c.axes[0] = uniform(15, -0.5, 0.125);
            c.axes[1] = uniform(21, 0.25, 0.0625);
            fill(c, 221 + method, 0.8, 13);
            scatter(c, 48, 231 + method);
            c.modelled = true;
            c.model.staggering = FT_STAGGER_C;
            c.model.upper_faces = FT_C_MITGCM;
            c.model.boundary = FT_BOUNDARY_FREE_SLIP;
            c.params = advect_params(method, 3.0, 0.05, 400);
            cases.push_back(c);
        }
        {   // 2-D NEMO on a sphere, periodic longitude, NaN faces stop, float32
            NodeCase c;
            c.name = std::string("advect-cgrid/2d-nemo-sphere-periodic-f32/") + m;
            c.float32 = true;
            c.axes[0] = uniform(17, -55, 6.5);
            c.axes[1] = uniform(24, -180, 15);
            fill(c, 241 + method, 0.8, 61);
            scatter(c, 48, 251 + method);
            c.modelled = true;
            c.model.staggering = FT_STAGGER_C;
            c.model.upper_faces = FT_C_NEMO_2D;
            c.model.mesh = FT_MESH_SPHERICAL;
            c.model.periodic = 2;
            c.model.earth_radius = 400;
            c.params = advect_params(method, 3.0, 0.05, 400);
            cases.push_back(c);
        }
        {   // 3-D NEMO, depth (w up) on uneven levels, unsteady, backward
            NodeCase c;
            c.name = std::string("advect-cgrid/3d-nemo-depth-unsteady/") + m;
            c.ndim = 3;
            uneven(c, 0, 7, 0, false, g);
            c.axes[1] = uniform(9, 1, -0.25);
            uneven(c, 2, 11, -1, false, g);
            c.times = {-1, -0.5, 0.25, 0.5, 1.5};
            fill(c, 261 + method, 0.9, 0);
            scatter(c, 40, 271 + method);
            c.modelled = true;
            c.model.staggering = FT_STAGGER_C;
            c.model.upper_faces = FT_C_NEMO_3D;
            c.model.vertical = FT_W_UP;
            c.params = advect_params(method, -0.75, 0.05, 250);
            cases.push_back(c);
        }
        {   // 3-D MITgcm, doubly periodic (y, x), steady
            NodeCase c;
            c.name = std::string("advect-cgrid/3d-mitgcm-periodic/") + m;
            c.ndim = 3;
            c.axes[0] = uniform(5, 0, 0.25);
            c.axes[1] = uniform(7, -1, 0.375);
            c.axes[2] = uniform(8, 0.5, 0.25);
            fill(c, 281 + method, 0.9, 0);
            scatter(c, 40, 291 + method);
            c.modelled = true;
            c.model.staggering = FT_STAGGER_C;
            c.model.upper_faces = FT_C_MITGCM;
            c.model.periodic = 6;
            c.params = advect_params(method, 2.5, 0.04, 200);
            cases.push_back(c);
        }
    }
    // On curvilinear nodes (after curvilinear_battery.h's helpers), the
    // faces along the grid lines: flat with NaN faces, and on a sphere.
    Lcg h{2030}, w{2031};
    for (int32_t method : {FT_EULER, FT_RK4, FT_HEUN, FT_RK45}) {
        const char *m = method_name(method);
        {   // 2-D flat, unsteady, NEMO, NaN faces under free-slip
            NodeCase c;
            c.name = std::string("advect-cgrid/2d-curvilinear-free-slip/") + m;
            c.times = {0, 0.375, 0.5, 1.25, 1.5, 2.0};
            curvilinear_nodes(c, 14, 19, GridShape{-10, 8, 2, 0.0625, 5, 7, -1.625, 0.125}, h);
            fill(c, 301 + method, 0.8, 41);
            scatter_curvilinear(c, 48, 311 + method);
            c.model.staggering = FT_STAGGER_C;
            c.model.upper_faces = FT_C_NEMO_2D;
            c.model.velocity_frame = FT_FRAME_GRID;
            c.model.boundary = FT_BOUNDARY_FREE_SLIP;
            c.params = advect_params(method, 2.0, 0.03125, 300);
            cases.push_back(c);
        }
        {   // 2-D on a sphere, steady, float32, MITgcm, backward
            NodeCase c;
            c.name = std::string("advect-cgrid/2d-curvilinear-sphere-f32/") + m;
            c.float32 = true;
            curvilinear_nodes(c, 12, 17, GridShape{-30, 5, 1.25, 0.0625, 10, 6, -2, 0.125}, h);
            fill(c, 321 + method, 0.9, 0);
            scatter_curvilinear(c, 48, 331 + method);
            c.model.staggering = FT_STAGGER_C;
            c.model.upper_faces = FT_C_MITGCM;
            c.model.mesh = FT_MESH_SPHERICAL;
            c.model.earth_radius = 300;
            c.model.velocity_frame = FT_FRAME_GRID;
            c.params = advect_params(method, -2.5, 0.05, 300);
            cases.push_back(c);
        }
        {   // 2-D global on a sphere: x periodic (the seam's faces), NEMO, unsteady
            NodeCase c;
            c.name = std::string("advect-cgrid/2d-curvilinear-global/") + m;
            c.times = {0, 0.5, 1.25, 2.0};
            curvilinear_nodes(c, 10, 24, GridShape{-54, 12, 0.5, 0, -30, 15, 4, 0.0625}, w);
            fill(c, 341 + method, 0.9, 0);
            scatter_curvilinear(c, 48, 351 + method);
            c.model.staggering = FT_STAGGER_C;
            c.model.upper_faces = FT_C_NEMO_2D;
            c.model.mesh = FT_MESH_SPHERICAL;
            c.model.earth_radius = 40;
            c.model.periodic = 2;
            c.model.period[1] = 360;
            c.model.velocity_frame = FT_FRAME_GRID;
            c.params = advect_params(method, 2.0, 0.03125, 300);
            cases.push_back(c);
        }
    }
    return cases;
}
