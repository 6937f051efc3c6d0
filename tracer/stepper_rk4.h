// Classic Runge-Kutta on node fields, a stepper policy of the node passes
// (see step_lanes.h): four stages, a fixed step.

struct Rk4Stepper {
    static constexpr int32_t code = FT_RK4;  // its row of node_methods (node_methods.h)

    template <int N, bool Steady>
    static void attempt(StepLanes<N, Steady> &a, int n)
    {
        Lanes &l = a.l;
        double half[L];
        for (int i = 0; i < n; i += width) store(half + i, load(l.hs + i) * 0.5);
        ask_all(l, n);
        set_stage<N>(l, n, l.kv[0], half, l.t_half);
        a.evaluate(n, l.kv[1]);
        set_stage<N>(l, n, l.kv[1], half, l.t_half);
        a.evaluate(n, l.kv[2]);
        set_stage<N>(l, n, l.kv[2], l.hs, l.t_end);
        a.evaluate(n, l.kv[3]);
        for (int i = 0; i < n; i += width) {
            const Real sixth = load(l.hs + i) / 6;
            for (int d = 0; d < N; ++d) {
                const Real k1 = load(l.kv[0][d] + i), k2 = load(l.kv[1][d] + i);
                const Real k3 = load(l.kv[2][d] + i), k4 = load(l.kv[3][d] + i);
                const Real sum = ((k1 + (k2 + k2)) + (k3 + k3)) + k4;
                store(l.next[d] + i, load(l.pos[d] + i) + sum * sixth);
            }
        }
        a.accept_all(n);
    }

    template <int N, bool Steady>
    static void finish(StepLanes<N, Steady> &a, int n) { a.finish_fixed_steps(n); }

    static bool between_steps(const Lanes &, int) { return true; }
};
