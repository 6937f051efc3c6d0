// The cell-field kind of ft_advect in the battery (included by battery.cpp
// inside its namespace, after NodeCase, scatter and advect_params): cell
// fields fitted to random node values (so continuous across cells), one
// with a NaN cell, another with cells whose velocity jumps, stepped with
// every method forward and backward in index space. Their lines come
// after every other ft_advect line, with a total of their own.

// The bilinear coefficients of cells fitted to node values a (n_rows x
// n_cols, C order): u0 = a00, ux = a01 - a00, uy = a10 - a00,
// uxy = (a11 - a10) - (a01 - a00); jump: plus noise per cell.
void fit_cells(NodeCase &c, uint64_t salt, double jump, uint64_t nan_cell)
{
    Lcg g{salt};
    const uint64_t rows = c.axes[0].n, cols = c.axes[1].n, cells = (rows - 1) * (cols - 1);
    std::vector<double> nodes[2];
    for (auto &a : nodes) {
        a.resize(rows * cols);
        for (double &x : a) x = g.range(-0.7, 0.7);
    }
    for (int d = 0; d < 2; ++d)
        for (int q = 0; q < 4; ++q) c.planes[2 * q + d].assign(cells, 0.0);
    // planes: u0, v0, ux, vx, uy, vy, uxy, vxy; nodes[0] is u, nodes[1] v.
    for (uint64_t i = 0; i + 1 < rows; ++i)
        for (uint64_t j = 0; j + 1 < cols; ++j) {
            const uint64_t k = i * (cols - 1) + j;
            for (int d = 0; d < 2; ++d) {
                const std::vector<double> &a = nodes[d];
                const double a00 = a[i * cols + j], a01 = a[i * cols + j + 1];
                const double a10 = a[(i + 1) * cols + j], a11 = a[(i + 1) * cols + j + 1];
                c.planes[d][k] = a00 + jump * g.range(-1, 1);
                c.planes[2 + d][k] = a01 - a00;
                c.planes[4 + d][k] = a10 - a00;
                c.planes[6 + d][k] = (a11 - a10) - (a01 - a00);
            }
        }
    if (nan_cell < cells) c.planes[7][nan_cell] = kNaN;
}

std::vector<NodeCase> cell_kind_cases()
{
    std::vector<NodeCase> cases;
    for (int32_t method : {FT_EULER, FT_RK4, FT_HEUN, FT_RK45}) {
        const char *m = method_name(method);
        struct Shape {
            const char *name;
            uint64_t rows, cols;
            double jump, t1;
            uint64_t nan_cell;
        };
        for (const Shape s : {Shape{"continuous-nan-cell", 19, 27, 0, 6.0, 140},
                              Shape{"jumps-backward", 14, 11, 0.05, -4.0, ~uint64_t{0}}}) {
            NodeCase c;
            c.name = std::string("advect-cells/") + s.name + "/" + m;
            c.axes[0] = uniform(s.rows, 0, 1);
            c.axes[1] = uniform(s.cols, 0, 1);
            fit_cells(c, 301 + method, s.jump, s.nan_cell);
            scatter(c, 56, 311 + method);
            c.modelled = true;
            c.params = advect_params(method, s.t1, 0.0625, 300);
            cases.push_back(c);
        }
    }
    return cases;
}
