// The snapshots of an unsteady series as the lanes see them: the time
// interval of a particle, whether the window holds it, and a lane entering
// an interval (the snapshot two neighbouring intervals share is kept).
// Part of the node passes (node_passes.h).

// k with times[k] <= t < times[k+1] forward, times[k] < t <= times[k+1]
// backward; -1 when there is none (t at the end of the series' range).
int64_t interval_of(const NodeField &f, double t, double dir)
{
    const double *T = f.times;
    const uint64_t n = f.n_times;
    // The number of times at or before t (forward) or strictly before t.
    uint64_t lo = 0, hi = n;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        const bool before = dir > 0 ? T[mid] <= t : T[mid] < t;
        if (before) lo = mid + 1; else hi = mid;
    }
    const int64_t k = static_cast<int64_t>(lo) - 1;
    if (k < 0 || k > static_cast<int64_t>(n) - 2) return -1;
    return k;
}

// Whether the window holds interval k's two snapshots.
inline bool window_holds(const NodeField &f, int64_t k)
{
    const uint64_t u = static_cast<uint64_t>(k);
    return u >= f.window_first && u + 2 <= f.window_first + f.window_count;
}

// Lane i takes interval k: its times and snapshots. Entered from a
// neighbouring interval (neighbours true, k one off the lane's), the
// snapshot the two share keeps its values and only the other is loaded;
// otherwise the values it held belong to another snapshot pair.
template <int N>
void enter_interval(Lanes &l, const NodeField &f, int i, int64_t k, bool neighbours)
{
    const uint64_t u = static_cast<uint64_t>(k);
    const int64_t from = l.k[i];
    l.k[i] = k;
    l.tk[i] = f.times[u];
    l.rk[i] = 1.0 / (f.times[u + 1] - f.times[u]);
    const int corners = N == 2 ? 4 : 8;
    if (neighbours && from >= 0 && (k == from + 1 || k == from - 1)) {
        const int kept = k == from + 1 ? 1 : 0, into = 1 - kept;  // snapshot slots
        for (int c = 0; c < N; ++c) {
            for (int j = 0; j < corners; ++j) l.values[c][into][j][i] = l.values[c][kept][j][i];
            l.base[into][c][i] = l.base[kept][c][i];
            l.base[kept][c][i] = f.comp[c][u + static_cast<uint64_t>(kept) - f.window_first];
        }
        const int64_t was = l.unloaded[i];
        l.unloaded[i] = ((was >> kept) & 1) << into | int64_t{1} << kept;
        return;
    }
    for (int c = 0; c < N; ++c) {
        l.base[0][c][i] = f.comp[c][u - f.window_first];
        l.base[1][c][i] = f.comp[c][u + 1 - f.window_first];
    }
    l.held[i] = no_cell;
    l.unloaded[i] = 0;
}

// The steady field's one snapshot, for lane i.
template <int N>
void enter_steady(Lanes &l, const NodeField &f, int i)
{
    for (int c = 0; c < N; ++c) l.base[0][c][i] = f.comp[c][0];
    l.k[i] = 0;
    l.tk[i] = l.rk[i] = 0;
}
