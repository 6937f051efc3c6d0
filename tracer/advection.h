// The advection of the node passes: lane_count particles in flight per
// thread, one step attempt of all of them per round, stage by stage on
// vectors (the Stepper policy: stepper_*.h), and between rounds the lanes
// that landed on a snapshot time, stopped or need a record, one by one
// (prepare: the checks before a step, in their documented order). On a
// cancel, every lane between two steps pauses (Stepper::between_steps says
// which are; the others finish their step first). Part of the node passes
// (node_passes.h).

template <int N, bool Steady, class Stepper>
class Advection : StepLanes<N, Steady> {
    using Base = StepLanes<N, Steady>;
    using Base::c;
    using Base::f;
    using Base::feed;
    using Base::l;
    using Base::s;
    using Base::watch;

public:
    Advection(const NodeField &field, const AdvectScalars &scalars, SeedFeed &particles,
              Watcher &w)
        : Base(field, scalars, particles, w)
    {
    }

    void run()
    {
        for (int i = 0; i < L; ++i) retire_lane(l, i);
        while (active_ < L && begin_particle(active_)) ++active_;
        bool stopping = false;
        while (active_ > 0) {
            if (!stopping && cancel_seen(watch)) stopping = true;
            if (stopping && !pause_lanes_between_steps()) break;
            const int n = vector_span(active_);
            attempt(n);
            finish_round(n, stopping);
        }
        flush_progress(watch);
    }

private:
    // Takes the next particle into lane i; false when none is left.
    bool begin_particle(int i)
    {
        Particle p;
        while (feed.take(i, p)) {
            for (int d = 0; d < N; ++d)
                if (f.axes[d].periodic) p.pos[d] = wrapped(p.pos[d], f.axes[d]);
            if (!admitted(p)) {
                feed.end(i, p, Stop::outside, 0);
                continue;
            }
            feed.start(i, p);
            for (int d = 0; d < N; ++d) l.pos[d][i] = p.pos[d];
            l.t[i] = p.t;
            l.h[i] = p.h;
            l.left[i] = p.left;
            l.dir[i] = s.t1 >= p.t ? 1 : -1;
            l.on[i] = -1;
            l.failed[i] = l.attention[i] = l.moved[i] = 0;
            l.held[i] = no_cell;
            l.k[i] = -1;
            if (Steady) enter_steady<N>(l, f, i);
            if (prepare(i, true)) return true;
        }
        retire_lane(l, i);
        return false;
    }

    // Whether a particle is traced at all: its position inside the domain,
    // its time finite and, unsteady, within the series' range.
    bool admitted(const Particle &p) const
    {
        for (int d = 0; d < N; ++d) {
            Real v = Real{} + p.pos[d];
            const Mask in = c.ax[d].uniform ? inside_uniform(v, c.ax[d])
                                             : (v >= c.ax[d].low) & (v <= c.ax[d].high);
            if (!in[0]) return false;
        }
        if (f.curvilinear && !in_curvilinear_grid(f.curvi, p.pos[N - 2], p.pos[N - 1])) return false;
        if (!(p.t - p.t == 0)) return false;
        if (!Steady && !(p.t >= f.times[0] && p.t <= f.times[f.n_times - 1])) return false;
        return true;
    }

    Particle particle_of(int i) const
    {
        Particle p{};
        for (int d = 0; d < N; ++d) p.pos[d] = l.pos[d][i];
        p.t = l.t[i];
        p.h = l.h[i];
        p.left = l.left[i];
        return p;
    }

    // The checks before a step of lane i, in their documented order; ends
    // the particle and returns false when one stops it. A new interval
    // (new_time: the particle is new or landed on a snapshot time) is
    // looked up and entered.
    bool prepare(int i, bool new_time)
    {
        const double t = l.t[i], dir = l.dir[i];
        int64_t k = l.k[i];
        Stop reason = Stop::none;
        if (t == s.t1) {
            reason = Stop::reached_end;
        } else if (!Steady && new_time && (k = next_interval(i)) < 0) {
            reason = Stop::left_time;
        } else if (l.left[i] == 0) {
            reason = Stop::running;
        } else if (!Steady && !window_holds(f, k)) {
            reason = Stop::need_window;
        } else if (feed.records && !feed.room(i)) {
            reason = Stop::buffer_full;
        }
        if (reason != Stop::none) {
            feed.end(i, particle_of(i), reason, k < 0 ? 0 : static_cast<uint64_t>(k));
            return false;
        }
        if (!Steady && (new_time || k != l.k[i])) {
            if (k != l.k[i]) enter_interval<N>(l, f, i, k, true);
            const uint64_t u = static_cast<uint64_t>(k);
            const double end = dir > 0 ? f.times[u + 1] : f.times[u];
            l.bound[i] = dir > 0 ? (s.t1 < end ? s.t1 : end) : (s.t1 > end ? s.t1 : end);
        } else if (Steady) {
            l.bound[i] = s.t1;
        }
        if (new_time) {
            l.need_k1[i] = -1;
            l.attempts[i] = attempt_limit;
        }
        return true;
    }

    // The interval of lane i at its time: the neighbour of its own when it
    // landed on the end of that one (its time is then that snapshot time
    // exactly), else looked up.
    int64_t next_interval(int i) const
    {
        const int64_t k = l.k[i];
        if (k >= 0) {
            const uint64_t u = static_cast<uint64_t>(k);
            const double t = l.t[i];
            if (l.dir[i] > 0 && t == f.times[u + 1])
                return u + 2 < f.n_times ? k + 1 : -1;
            if (l.dir[i] < 0 && t == f.times[u]) return k - 1;
        }
        return interval_of(f, l.t[i], l.dir[i]);
    }

    // Ends, with FT_RUNNING, every lane between two steps (a Heun lane
    // between the attempts of a step goes on to the step's end); false when
    // no lane is left.
    bool pause_lanes_between_steps()
    {
        for (int i = 0; i < active_;) {
            if (!Stepper::between_steps(l, i)) {
                ++i;
                continue;
            }
            feed.end(i, particle_of(i), Stop::cancelled, 0);
            remove_lane(i);
        }
        return active_ > 0;
    }

    void remove_lane(int i)
    {
        drop_lane(
            active_, i,
            [&](int from, int to) {
                move_lane<N>(l, from, to);
                feed.move(from, to);
            },
            [&](int k) { retire_lane(l, k); });
    }

    // The landing rule and the attempt's sizes and times; a step that
    // would not change the time fails with FT_STEP_TOO_SMALL.
    void set_sizes(int n)
    {
        for (int i = 0; i < n; i += width) {
            const Real t = load(l.t + i), dir = load(l.dir + i), h = load(l.h + i);
            const Real bound = load(l.bound + i);
            const Real rem = (bound - t) * dir;
            const Mask land = rem <= h * (1 + 0x1p-16);
            const Real h_try = land ? rem : h;
            const Real hs = h_try * dir;
            const Real t_end = land ? bound : t + hs;
            store(l.h_try + i, h_try);
            store(l.hs + i, hs);
            store(l.t_end + i, t_end);
            store(l.t_half + i, t + hs * 0.5);
            store(l.landed + i, land);
            const Mask on = load(l.on + i);
            const Mask stalled = on & (t_end == t);
            store(l.failed + i, stalled);
            store(l.why + i, stalled ? Mask{} + FT_STEP_TOO_SMALL : Mask{});
            store(l.moved + i, Mask{});
        }
    }

    // The first stage, where the step still needs it.
    void first_stage(int n)
    {
        for (int i = 0; i < n; i += width) {
            store(l.ask + i, load(l.on + i) & ~load(l.failed + i) & load(l.need_k1 + i));
            for (int d = 0; d < N; ++d) store(l.sp[d] + i, load(l.pos[d] + i));
            store(l.st + i, load(l.t + i));
        }
        evaluate<N, Steady>(l, c, n, l.kv[0]);
        for (int i = 0; i < n; i += width) store(l.need_k1 + i, Mask{});
    }

    // One attempt of every lane, by the stepper's stages.
    void attempt(int n)
    {
        set_sizes(n);
        first_stage(n);
        Stepper::attempt(*this, n);
    }

    // The outcome of the round, then the lanes that need work one by one.
    void finish_round(int n, bool stopping)
    {
        Stepper::finish(*this, n);
        attend_lanes(stopping);
    }

    void attend_lanes(bool stopping)
    {
        for (int i = 0; i < active_;) {
            if (!l.attention[i]) { ++i; continue; }
            l.attention[i] = 0;
            bool goes_on;
            if (l.failed[i]) {
                feed.end(i, particle_of(i), static_cast<Stop>(l.why[i]), 0);
                l.failed[i] = 0;
                goes_on = false;
            } else {
                if (l.moved[i] && feed.records) {
                    double p[3];
                    for (int d = 0; d < N; ++d) p[d] = l.pos[d][i];
                    feed.record(i, p, l.t[i]);
                }
                goes_on = prepare(i, l.moved[i] && l.landed[i]);
            }
            l.moved[i] = 0;
            if (goes_on) { ++i; continue; }
            if (!stopping && begin_particle(i)) { ++i; continue; }
            remove_lane(i);
        }
    }

    int active_ = 0;
};

// Runs the stepper of s.method: the one of the list whose code it is, the
// last when none before it is (check_advect_params admits only the codes
// of node_methods, which the list holds).
template <int N, bool Steady, class First, class... Rest>
void advect_method(StepperList<First, Rest...>, const NodeField &f, const AdvectScalars &s,
                   SeedFeed &feed, Watcher &watch)
{
    if constexpr (sizeof...(Rest) > 0) {
        if (s.method != First::code) {
            advect_method<N, Steady>(StepperList<Rest...>{}, f, s, feed, watch);
            return;
        }
    }
    Advection<N, Steady, First>(f, s, feed, watch).run();
}

template <int N, bool Steady>
void advect_method(const NodeField &f, const AdvectScalars &s, SeedFeed &feed, Watcher &watch)
{
    advect_method<N, Steady>(NodeSteppers{}, f, s, feed, watch);
}

void advect(const NodeField &f, const AdvectScalars &s, SeedFeed &feed, Watcher &watch)
{
    if (f.ndim == 2)
        f.steady() ? advect_method<2, true>(f, s, feed, watch) : advect_method<2, false>(f, s, feed, watch);
    else
        f.steady() ? advect_method<3, true>(f, s, feed, watch) : advect_method<3, false>(f, s, feed, watch);
}
