// What a stepper of the node passes works on: the lanes, the field's
// constants, the call's scalars and feed, and the passes every stepper
// shares (evaluating a stage, accepting fixed steps, the end-point check,
// the outcome of fixed steps). A stepper (stepper_*.h) is a policy with
//   attempt(StepLanes &, n)  one attempt of every lane, stage by stage:
//                            the end point in l.next, the verdict in l.moved
//                            (l.kv[0] holds the first stage on entry);
//   finish(StepLanes &, n)   the round's outcome: moves, step counts, step
//                            sizes, the lanes that need work lane by lane;
//   between_steps(l, i)      whether lane i may pause on a cancel now.
// Part of the node passes (node_passes.h).

template <int N, bool Steady>
struct StepLanes {
    StepLanes(const NodeField &field, const AdvectScalars &scalars, SeedFeed &particles,
              Watcher &watch)
        : f(field), c(consts_of<N>(field)), s(scalars), feed(particles), watch(watch)
    {
        if (c.curvilinear) start_curvilinear_lanes(l, N - 2);
    }

    // The velocity at the stage points of the asked lanes, into out.
    void evaluate(int n, double (*out)[L]) { flowtrace_internal::LANE_NAMESPACE::evaluate<N, Steady>(l, c, n, out); }

    // Fixed steps: every lane that did not fail moves, if its end point
    // lies inside the domain.
    void accept_all(int n)
    {
        for (int i = 0; i < n; i += width) {
            const Mask ok = load(l.on + i) & ~load(l.failed + i);
            store(l.moved + i, ok);
        }
        check_end_points(n);
    }

    // Lanes whose accepted end point lies outside fail with FT_LEFT_DOMAIN.
    void check_end_points(int n)
    {
        if (c.periodic) wrap_points<N>(f, l.next, n, true);
        if (c.curvilinear) locate_curvilinear<N>(l, f.curvi, l.next, l.moved, n, true);
        for (int i = 0; i < n; i += width) {
            Real p[N];
            for (int d = 0; d < N; ++d) p[d] = load(l.next[d] + i);
            const Mask moved = load(l.moved + i);
            Mask in = inside_domain(c, p);
            if (c.periodic && any(moved & ~in)) {
                wrap_located<N>(c, p, l.next, i);
                in = inside_domain(c, p);
            }
            if (c.curvilinear) in &= load(l.cell[N - 2] + i) >= Real{};
            const Mask out = moved & ~in;
            store(l.moved + i, moved & ~out);
            store(l.why + i, out ? Mask{} + FT_LEFT_DOMAIN : load(l.why + i));
            store(l.failed + i, load(l.failed + i) | out);
        }
    }

    // Fixed steps, on vectors: a lane that moved takes its end point and
    // time and uses a step; it needs work lane by lane when it failed,
    // landed, records, or has no step left.
    void finish_fixed_steps(int n)
    {
        Mask count{};
        const Mask records = feed.records ? ~Mask{} : Mask{};
        for (int i = 0; i < n; i += width) {
            const Mask moved = load(l.moved + i);
            for (int d = 0; d < N; ++d)
                store(l.pos[d] + i, moved ? load(l.next[d] + i) : load(l.pos[d] + i));
            store(l.t + i, moved ? load(l.t_end + i) : load(l.t + i));
            store(l.need_k1 + i, moved | load(l.need_k1 + i));
            const Mask left = load(reinterpret_cast<const int64_t *>(l.left) + i) + moved;
            store(reinterpret_cast<int64_t *>(l.left) + i, left);
            count -= moved;
            const Mask attention = load(l.failed + i) | (moved & (load(l.landed + i) | records)) |
                                   (moved & (left == 0));
            store(l.attention + i, attention);
        }
        count_progress(watch, static_cast<uint64_t>(lane_sum(count)));
    }

    const NodeField &f;
    const FieldConsts<N> c;
    const AdvectScalars &s;
    SeedFeed &feed;
    Watcher &watch;
    Lanes l{};  // zeroed: the vector passes also run over lanes past the active ones
};
