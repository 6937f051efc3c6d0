// Explicit Euler on node fields, a stepper policy of the node passes (see
// step_lanes.h): one stage, a fixed step.

struct EulerStepper {
    static constexpr int32_t code = FT_EULER;  // its row of node_methods (node_methods.h)

    template <int N, bool Steady>
    static void attempt(StepLanes<N, Steady> &a, int n)
    {
        Lanes &l = a.l;
        for (int i = 0; i < n; i += width) {
            const Real hs = load(l.hs + i);
            for (int d = 0; d < N; ++d)
                store(l.next[d] + i, load(l.pos[d] + i) + load(l.kv[0][d] + i) * hs);
        }
        a.accept_all(n);
    }

    template <int N, bool Steady>
    static void finish(StepLanes<N, Steady> &a, int n) { a.finish_fixed_steps(n); }

    // Every step is one attempt: a lane is always between steps.
    static bool between_steps(const Lanes &, int) { return true; }
};
