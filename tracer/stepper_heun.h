// Heun with step-size control on node fields, a stepper policy of the node
// passes (see step_lanes.h), by the rules of step_rules.h: the predictor,
// the midpoint, the verdict on vectors; a rejected attempt shrinks the step
// size lane by lane and may give the step up.

struct HeunStepper {
    static constexpr int32_t code = FT_HEUN;  // its row of node_methods (node_methods.h)

    template <int N, bool Steady>
    static void attempt(StepLanes<N, Steady> &a, int n)
    {
        Lanes &l = a.l;
        ask_all(l, n);
        set_stage<N>(l, n, l.kv[0], l.hs, l.t_end);  // the predictor
        a.evaluate(n, l.kv[1]);
        double half[L];
        for (int i = 0; i < n; i += width) {
            store(half + i, load(l.hs + i) * 0.5);
            for (int d = 0; d < N; ++d)  // the average velocity, kept in kv[3]
                store(l.kv[3][d] + i, (load(l.kv[0][d] + i) + load(l.kv[1][d] + i)) * 0.5);
        }
        set_stage<N>(l, n, l.kv[3], half, l.t_half);  // the midpoint
        a.evaluate(n, l.kv[2]);
        const double tol = a.s.tol, tol_floor = a.s.tol_floor;
        for (int i = 0; i < n; i += width) {
            Real e = magnitude(load(l.kv[3][N - 1] + i) - load(l.kv[2][N - 1] + i));
            for (int d = N - 2; d >= 0; --d)
                e = larger_difference(magnitude(load(l.kv[3][d] + i) - load(l.kv[2][d] + i)), e);
            const Real r = acceptance_of(e, tol, tol_floor);
            store(l.err + i, r);
            const Mask ok = load(l.on + i) & ~load(l.failed + i);
            const Mask pass = ok & accepts(r);
            const Real hs = load(l.hs + i);
            for (int d = 0; d < N; ++d)
                store(l.next[d] + i, load(l.pos[d] + i) + load(l.kv[3][d] + i) * hs);
            store(l.moved + i, pass);
        }
        a.check_end_points(n);
    }

    // Lane by lane: a rejected attempt shrinks the step size and may give
    // the step up; then the moves.
    template <int N, bool Steady>
    static void finish(StepLanes<N, Steady> &a, int n)
    {
        Lanes &l = a.l;
        uint64_t steps = 0;
        for (int i = 0; i < n; ++i) {
            if (!l.on[i]) continue;
            bool attention = l.failed[i] != 0;
            const bool moved = l.moved[i] != 0;
            bool step_done = moved;
            if (!attention && !moved) {
                // Rejected: shrink, and maybe give up on this step.
                const double h = reduced(l.h_try[i], l.err[i]);
                l.h[i] = h;
                if (h < a.s.dt_min) {
                    l.failed[i] = -1;
                    l.why[i] = FT_STEP_TOO_SMALL;
                    attention = true;
                } else if (--l.attempts[i] == 0) {
                    step_done = true;
                    l.attempts[i] = attempt_limit;
                }
            }
            if (moved) {
                for (int d = 0; d < N; ++d) l.pos[d][i] = l.next[d][i];
                l.t[i] = l.t_end[i];
                l.need_k1[i] = -1;
                l.attempts[i] = attempt_limit;
                attention = attention || l.landed[i] || a.feed.records;
            }
            if (step_done) {
                ++steps;
                --l.left[i];
                attention = attention || l.left[i] == 0;
            }
            l.attention[i] = attention ? -1 : 0;
        }
        count_progress(a.watch, steps);
    }

    // A lane between the attempts of a step finishes the step before it
    // pauses on a cancel (the cell field's Heun drops the attempt instead).
    static bool between_steps(const Lanes &l, int i) { return l.attempts[i] == attempt_limit; }
};
