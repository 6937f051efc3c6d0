// A cell field as a field kind of the node passes: the lanes hold the
// eight bilinear coefficients of their cell (in place of its node values)
// and evaluate the cell field's own formula (bilinear.h) at the fractions
// that the uniform index-space axes located. Part of the node passes
// (node_passes.h), between locating and the stage's velocity
// (node_interpolation.h).
//
// The field's axes are y and x in index space (origin 0, spacing 1, one
// node per row and column), with strides n_cols - 1 and 1, so the offset a
// lane locates is the cell index k = (n_cols - 1) * i + j of the cell
// field, exact in doubles as the cell count is below 2^53.

// Fails the lanes of nan_now (one vector from lane i) with
// FT_NAN_VELOCITY; shared with the node values' velocities.
inline void fail_nan_lanes(Lanes &l, int i, Mask nan_now)
{
    store(l.why + i, nan_now ? Mask{} + FT_NAN_VELOCITY : load(l.why + i));
    store(l.failed + i, load(l.failed + i) | nan_now);
}

// Loads the coefficients of cell o into lane i: component 0 (v) holds
// v0, vx, vy, vxy, component 1 (u) holds u0, ux, uy, uxy.
inline void load_cell_coefficients(Lanes &l, const CellField &f, int64_t o, int i)
{
    const double *const planes[2][4] = {{f.v0, f.vx, f.vy, f.vxy}, {f.u0, f.ux, f.uy, f.uxy}};
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < 4; ++j) l.values[c][0][j][i] = planes[c][j][o];
}

// The velocity at the fractions fr (y, x) of the held cells: the cell
// field's bilinear formula, in its grouping.
inline BilinearVelocity<Real> cell_velocity(const Lanes &l, int i, const Real *fr)
{
    const double(&v)[8][L] = l.values[0][0];
    const double(&u)[8][L] = l.values[1][0];
    return bilinear(load(u[0] + i), load(u[1] + i), load(u[2] + i), load(u[3] + i),
                    load(v[0] + i), load(v[1] + i), load(v[2] + i), load(v[3] + i), fr[0],
                    fr[1]);
}

// The velocities of the asked lanes at their located fractions, from the
// coefficients they hold (a cell field is steady); a NaN component fails
// the lane with FT_NAN_VELOCITY.
inline void cell_velocities(Lanes &l, int n, double (*out)[L])
{
    for (int i = 0; i < n; i += width) {
        const Mask ask = load(l.ask + i);
        const Real fr[2] = {load(l.frac[0] + i), load(l.frac[1] + i)};
        const BilinearVelocity<Real> w = cell_velocity(l, i, fr);
        store(out[0] + i, ask ? w.v : load(out[0] + i));
        store(out[1] + i, ask ? w.u : load(out[1] + i));
        fail_nan_lanes(l, i, ask & ((w.v != w.v) | (w.u != w.u)));
    }
}
