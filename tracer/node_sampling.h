// ft_node_velocity's sampling on the lanes of the node passes: lane_count
// points at a time, each evaluated as a stage of the advection is. Part of
// the node passes (node_passes.h).

template <int N, bool Steady>
void sample_points(const NodeField &f, const SampleJob &job, uint64_t first, uint64_t count)
{
    const FieldConsts<N> c = consts_of<N>(f);
    Lanes l{};
    if (c.curvilinear) start_curvilinear_lanes(l, N - 2);
    for (int i = 0; i < L; ++i) retire_lane(l, i);
    for (uint64_t g = first; g < first + count; g += L) {
        const int m = static_cast<int>(first + count - g < L ? first + count - g : L);
        const int n = vector_span(m);
        for (int i = 0; i < n; ++i) {
            l.failed[i] = 0;
            l.ask[i] = 0;
            if (i >= m) continue;
            const uint64_t s = g + static_cast<uint64_t>(i);
            for (int d = 0; d < N; ++d) l.sp[d][i] = job.positions[s * N + d];
            if (Steady) {
                enter_steady<N>(l, f, i);
                l.ask[i] = -1;
                continue;
            }
            const double t = job.times[s];
            l.st[i] = t;
            int64_t k = interval_of(f, t, 1);
            if (k < 0 && t == f.times[f.n_times - 1]) k = static_cast<int64_t>(f.n_times) - 2;
            if (k < 0 || !window_holds(f, k)) continue;
            if (k != l.k[i] || l.on[i] == 0) enter_interval<N>(l, f, i, k, false);
            l.on[i] = -1;
            l.ask[i] = -1;
        }
        double out[3][L];
        evaluate<N, Steady>(l, c, n, out);
        for (int i = 0; i < m; ++i) {
            const bool ok = l.ask[i] != 0;  // asked and inside
            for (int d = 0; d < N; ++d)
                job.velocities[(g + static_cast<uint64_t>(i)) * N + d] =
                    ok ? out[d][i] : __builtin_nan("");
        }
    }
}

void sample(const NodeField &f, const SampleJob &job, uint64_t first, uint64_t count)
{
    if (f.ndim == 2)
        f.steady() ? sample_points<2, true>(f, job, first, count)
                   : sample_points<2, false>(f, job, first, count);
    else
        f.steady() ? sample_points<3, true>(f, job, first, count)
                   : sample_points<3, false>(f, job, first, count);
}

