// Dormand–Prince 5(4) on node fields, a stepper policy of the node passes
// (see step_lanes.h): seven stages (the last one is the next step's first),
// the error norm, and the step size it gives.

// A fifth root of x > 0 by a fixed sequence of basic operations, lane by
// lane as flowtrace_fields.h writes it: x is limited to [2^-500, 2^500]
// (which leaves every step factor it gives unchanged), scaled by a power of
// two 2^(5q) into [1, 32) (q = floor(e/5), e the exponent of x), and the
// root of that found by eight Newton steps from a chord below it.
inline Real power_of_two(Mask p)
{
    return reinterpret_cast<Real>((p + 1023) << 52);
}

inline Real fifth_root(Real x)
{
    x = x < 0x1p-500 ? Real{} + 0x1p-500 : x;
    x = x > 0x1p500 ? Real{} + 0x1p500 : x;
    const Mask e = ((reinterpret_cast<Mask>(x) >> 52) & 0x7ff) - 1023;
    const Mask q = e >= 0 ? e / 5 : -((-e + 4) / 5);
    const Mask half = -5 * q / 2;
    const Real m = (x * power_of_two(half)) * power_of_two(-5 * q - half);
    Real y = 1 + (m - 1) * (1.0 / 31);
    for (int it = 0; it < 8; ++it) {
        const Real y2 = y * y;
        y = y * 0.8 + (m / (y2 * y2)) * 0.2;
    }
    return y * power_of_two(q);
}

inline Real square_root(Real x)
{
    Real r;
    for (int e = 0; e < width; ++e) r[e] = __builtin_sqrt(x[e]);
    return r;
}

// Dormand–Prince 5(4): nodes, stage weights, fifth-order weights and the
// error weights b - b*, as the doubles nearest the fractions.
constexpr double dp_a[7][6] = {
    {},
    {1.0 / 5},
    {3.0 / 40, 9.0 / 40},
    {44.0 / 45, -56.0 / 15, 32.0 / 9},
    {19372.0 / 6561, -25360.0 / 2187, 64448.0 / 6561, -212.0 / 729},
    {9017.0 / 3168, -355.0 / 33, 46732.0 / 5247, 49.0 / 176, -5103.0 / 18656},
    {35.0 / 384, 0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84},
};
constexpr double dp_c[7] = {0, 1.0 / 5, 3.0 / 10, 4.0 / 5, 8.0 / 9, 1, 1};
constexpr double dp_e[7] = {71.0 / 57600,  0, -71.0 / 16695, 71.0 / 1920, -17253.0 / 339200,
                            22.0 / 525, -1.0 / 40};


struct DopriStepper {
    static constexpr int32_t code = FT_RK45;  // its row of node_methods (node_methods.h)

    template <int N, bool Steady>
    static void attempt(StepLanes<N, Steady> &a, int n)
    {
        Lanes &l = a.l;
        ask_all(l, n);
        for (int s = 1; s < 7; ++s) {
            for (int i = 0; i < n; i += width) {
                const Real hs = load(l.hs + i);
                for (int d = 0; d < N; ++d) {
                    Real acc = load(l.kv[0][d] + i) * dp_a[s][0];
                    for (int j = 1; j < s; ++j)
                        if (dp_a[s][j] != 0) acc = acc + load(l.kv[j][d] + i) * dp_a[s][j];
                    const Real p = load(l.pos[d] + i) + acc * hs;
                    store(l.sp[d] + i, p);
                    if (s == 6) store(l.next[d] + i, p);
                }
                const Real t = load(l.t + i);
                store(l.st + i, s >= 5 ? load(l.t_end + i) : t + hs * dp_c[s]);
            }
            a.evaluate(n, l.kv[s]);
        }
        for (int i = 0; i < n; i += width) {
            const Real hs = load(l.hs + i);
            Real sum{};
            for (int d = 0; d < N; ++d) {
                Real e = load(l.kv[0][d] + i) * dp_e[0];
                for (int j = 2; j < 7; ++j) e = e + load(l.kv[j][d] + i) * dp_e[j];
                e = e * hs;
                const Real ay = magnitude(load(l.pos[d] + i)), ay1 = magnitude(load(l.next[d] + i));
                const Real sc = a.s.atol + a.s.rtol * (ay > ay1 ? ay : ay1);
                const Real q = e / sc;
                sum = d == 0 ? q * q : sum + q * q;
            }
            const Real err = square_root(sum / N);
            store(l.err + i, err);
            store(l.moved + i, load(l.on + i) & ~load(l.failed + i) & (err <= 1));
        }
        // The end point, measured unwrapped above, is stage 7's point as
        // evaluated: wrapped.
        if (a.c.periodic) wrap_points<N>(a.f, l.next, n);
    }

    // The step factor for error norms.
    static Real factor(Real err)
    {
        Real fac = 0.9 / fifth_root(err);
        fac = fac < 0.2 ? Real{} + 0.2 : fac;
        fac = fac > 5 ? Real{} + 5 : fac;
        fac = err == 0 ? Real{} + 5 : fac;
        return err != err ? Real{} + 0.2 : fac;
    }

    // On vectors: the next step size of every lane that did not fail, the
    // moves, the first stage kept for the next step, the counts.
    template <int N, bool Steady>
    static void finish(StepLanes<N, Steady> &a, int n)
    {
        Lanes &l = a.l;
        const AdvectScalars &sc = a.s;
        Mask count{};
        const Mask records = a.feed.records ? ~Mask{} : Mask{};
        for (int i = 0; i < n; i += width) {
            const Mask moved = load(l.moved + i), landed = load(l.landed + i);
            Mask failed = load(l.failed + i);
            const Mask rejected = load(l.on + i) & ~failed & ~moved;
            const Real fac = factor(load(l.err + i));
            const Real h = load(l.h + i), h_try = load(l.h_try + i);
            Real grown = h_try * fac;
            grown = landed & (grown < h) ? h : grown;
            grown = grown > sc.dt_max ? Real{} + sc.dt_max : grown;
            const Real shrunk = h_try * (fac > 1 ? Real{} + 1 : fac);
            const Mask too_small = rejected & (shrunk < sc.dt_min);
            store(l.h + i, moved ? grown : rejected ? shrunk : h);
            store(l.why + i, too_small ? Mask{} + FT_STEP_TOO_SMALL : load(l.why + i));
            failed |= too_small;
            store(l.failed + i, failed);
            for (int d = 0; d < N; ++d) {
                store(l.pos[d] + i, moved ? load(l.next[d] + i) : load(l.pos[d] + i));
                const Mask keep_k7 = moved & ~landed;
                store(l.kv[0][d] + i, keep_k7 ? load(l.kv[6][d] + i) : load(l.kv[0][d] + i));
            }
            store(l.t + i, moved ? load(l.t_end + i) : load(l.t + i));
            store(l.need_k1 + i, (moved & landed) | load(l.need_k1 + i));
            const Mask left = load(reinterpret_cast<const int64_t *>(l.left) + i) + moved;
            store(reinterpret_cast<int64_t *>(l.left) + i, left);
            count -= moved;
            store(l.attention + i, failed | (moved & (landed | records)) | (moved & (left == 0)));
        }
        count_progress(a.watch, static_cast<uint64_t>(lane_sum(count)));
    }

    static bool between_steps(const Lanes &, int) { return true; }
};
