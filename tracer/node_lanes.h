// The lanes of the node-field passes: the state of lane_count particles in
// flight on one thread, one array per quantity, and what moves, retires and
// steps them as a whole. Part of the node passes (node_passes.h), included
// inside the namespace of one vector path after lane_vectors.h.

constexpr int L = lane_count;

// A cell key no cell has: cell offsets are integers.
constexpr double no_cell = 0.5;

// The state of all lanes, one array per quantity.
struct alignas(64) Lanes {
    // The particle, at the start of its step.
    double pos[3][L];
    double t[L];
    double h[L];     // step size carried from step to step
    double dir[L];   // +1 forward, -1 backward
    double bound[L]; // the next boundary time: t1 or the end of the interval
    uint64_t left[L];
    int64_t on[L];   // the lane holds a particle
    // Its time interval (unsteady): index, start time, 1 / length, and
    // the snapshots' node (0, 0[, 0]) per component.
    int64_t k[L];
    double tk[L], rk[L];
    const void *base[2][3][L];
    // The stage being evaluated: its point and time, where it lies.
    double sp[3][L];
    double st[L];
    double frac[3][L];
    // Coordinate axes, per axis: the cell a lane located last, its first
    // node's coordinate and the next cell's (+-inf past the last cell),
    // and 1 / (its width): a point between those edges lies in that cell.
    double cell[3][L];
    double edge[3][2][L];
    double inverse_width[3][L];
    double want[L];         // offset of the stage's cell
    double held[L];         // offset of the cell whose values the lane holds
    double row[L];          // spherical: the stage's cell along y (latitude)
    double corner3_x[L];    // curvilinear: x of the held cell's corner 3
                            // (curvilinear_locate.h keeps the rest)
    int64_t wrap[L];        // the stage's cell is the last of these periodic
                            // axes (bit d: axis d)
    int64_t unloaded[L];    // snapshots (bit 0: the first, bit 1: the second)
                            // of the held cell still to load: an interval
                            // entered from its neighbour keeps the shared one
    double values[3][2][8][L];  // [component][snapshot][node]
    // The stages' velocities.
    double kv[7][3][L];
    // The attempt: landing, sizes and times, outcome.
    double h_try[L], hs[L], t_end[L], t_half[L];
    int64_t landed[L];
    int64_t ask[L];         // lanes the current stage evaluates
    int64_t failed[L];      // a stage left the domain or met NaN
    int64_t why[L];         // and the reason (FT_*)
    int64_t need_k1[L];     // the step's first stage is still to evaluate
    double attempts[L];     // Heun: attempts left in the step
    double next[3][L];      // the attempt's end point
    int64_t moved[L];       // the attempt was accepted
    int64_t attention[L];   // the lane needs work lane by lane after the round
    double err[L];          // Heun: the quotient r; RK45: the error norm
};


// Asks every lane that is on and has not failed.
inline void ask_all(Lanes &l, int n)
{
    for (int i = 0; i < n; i += width)
        store(l.ask + i, load(l.on + i) & ~load(l.failed + i));
}

// Stage points y + k * scale of the asked lanes, at time `at`.
template <int N>
inline void set_stage(Lanes &l, int n, const double (*k)[L], const double *scale,
                      const double *at)
{
    for (int i = 0; i < n; i += width) {
        const Real s = load(scale + i);
        for (int d = 0; d < N; ++d)
            store(l.sp[d] + i, load(l.pos[d] + i) + load(k[d] + i) * s);
        store(l.st + i, load(at + i));
    }
}


// The lane that moved from `from` to `to`.
template <int N>
void move_lane(Lanes &l, int from, int to)
{
    for (int d = 0; d < N; ++d) {
        l.pos[d][to] = l.pos[d][from];
        l.sp[d][to] = l.sp[d][from];
        l.frac[d][to] = l.frac[d][from];
        l.cell[d][to] = l.cell[d][from];
        l.edge[d][0][to] = l.edge[d][0][from];
        l.edge[d][1][to] = l.edge[d][1][from];
        l.inverse_width[d][to] = l.inverse_width[d][from];
        l.next[d][to] = l.next[d][from];
        for (int s = 0; s < 7; ++s) l.kv[s][d][to] = l.kv[s][d][from];
        for (int s = 0; s < 2; ++s) {
            for (int j = 0; j < 8; ++j) l.values[d][s][j][to] = l.values[d][s][j][from];
            l.base[s][d][to] = l.base[s][d][from];
        }
    }
    double *const reals[] = {l.t,     l.h,      l.dir,   l.bound, l.tk,     l.rk,     l.row, l.corner3_x,
                             l.st,    l.want,   l.held,  l.h_try, l.hs,     l.t_end,
                             l.t_half, l.attempts, l.err};
    for (double *a : reals) a[to] = a[from];
    int64_t *const flags[] = {l.on,     l.k,       l.landed,    l.ask,      l.failed, l.why,
                              l.need_k1, l.moved,  l.attention, l.unloaded, l.wrap};
    for (int64_t *a : flags) a[to] = a[from];
    l.left[to] = l.left[from];
}

// A lane without a particle: it is never asked.
inline void retire_lane(Lanes &l, int i)
{
    l.on[i] = 0;
    l.ask[i] = 0;
    l.failed[i] = 0;
    l.attention[i] = 0;
    l.moved[i] = 0;
    l.held[i] = no_cell;
    l.unloaded[i] = 0;
}
