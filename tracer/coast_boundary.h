// Coasts on the lanes: the land nodes of a loaded cell (NaN in a
// component, or set in the land mask) and the values the boundary rule of
// flowtrace_model.h ("Coasts") gives them, applied as a lane loads the
// cell, so that a coast costs nothing per stage. Part of the node passes
// (node_passes.h); a field without a coast never comes here.

// Corner j's node index along axis d of lane i's cell: bit N-1-d of j is
// one node further (node n of a periodic axis is node 0).
template <int N>
inline uint64_t corner_index(const Lanes &l, const NodeField &f, int d, int j, int i)
{
    const uint64_t k = static_cast<uint64_t>(l.cell[d][i]) + ((j >> (N - 1 - d)) & 1);
    return k == f.axes[d].n ? 0 : k;
}

// The corners of lane i's cell that are land in snapshot slot s, bit j for
// corner j.
template <int N>
int land_corners(const Lanes &l, const NodeField &f, int s, int i)
{
    constexpr int corners = N == 2 ? 4 : 8;
    int land = 0;
    for (int j = 0; j < corners; ++j) {
        bool dry = false;
        for (int c = 0; c < N; ++c) dry |= l.values[c][s][j][i] != l.values[c][s][j][i];
        if (f.land != nullptr) {
            int64_t at = 0;
            for (int d = 0; d < N; ++d)
                at += static_cast<int64_t>(corner_index<N>(l, f, d, j, i)) * f.land_strides[d];
            dry |= f.land[at] != 0;
        }
        land |= static_cast<int>(dry) << j;
    }
    return land;
}

// The value of component c at land corner j under free-slip: 0 where the
// corner across the cell along c's own axis is water (the flow across the
// coast vanishes); else, the tangential value of the first water corner
// next to it along another axis, tried from the last axis back (x, y,
// z); else 0.
template <int N>
double free_slip_value(const Lanes &l, int land, int c, int s, int j, int i)
{
    if (!((land >> (j ^ (1 << (N - 1 - c)))) & 1)) return 0.0;
    for (int e = N - 1; e >= 0; --e) {
        if (e == c) continue;
        const int next = j ^ (1 << (N - 1 - e));
        if (!((land >> next) & 1)) return l.values[c][s][next][i];
    }
    return 0.0;
}

// Lane i's just loaded values of snapshot slot s under the boundary rule.
template <int N>
void apply_coast(Lanes &l, const NodeField &f, int s, int i)
{
    constexpr int corners = N == 2 ? 4 : 8;
    const int land = land_corners<N>(l, f, s, i);
    if (land == 0) return;
    double fixed[3][8];
    for (int j = 0; j < corners; ++j) {
        if (!((land >> j) & 1)) continue;
        for (int c = 0; c < N; ++c) {
            switch (f.boundary) {
            case FT_BOUNDARY_FREE_SLIP: fixed[c][j] = free_slip_value<N>(l, land, c, s, j, i); break;
            case FT_BOUNDARY_NO_SLIP: fixed[c][j] = 0.0; break;
            default: fixed[c][j] = __builtin_nan(""); break;  // stop: land is NaN
            }
        }
    }
    for (int j = 0; j < corners; ++j) {
        if (!((land >> j) & 1)) continue;
        for (int c = 0; c < N; ++c) l.values[c][s][j][i] = fixed[c][j];
    }
}
