// How a call goes through a long window: the snapshots per pass, from
// their size, and the order in which a pass takes its particles: by the
// tile of nodes each one is in, the tiles along a Z-order curve. Particles
// taken one after another by a thread, and by neighbouring threads, then
// read the same cache lines of every snapshot of the pass, however the
// caller ordered them and however far they have moved since the last pass.
// Only the order changes: each particle's steps depend on its own state
// alone. Internal to the library.
#ifndef FLOWTRACE_PARTICLE_ORDER_H
#define FLOWTRACE_PARTICLE_ORDER_H

#include <cstdint>

#include "node_field.h"

namespace flowtrace_internal {

// Snapshots per pass of a call that goes through its window a few
// snapshots at a time: at least `least_pass` (each pass pauses and resumes
// every particle), more while they take at most pass_bytes of node
// values, so that small snapshots (a field in the caches) go in long
// passes and large ones in passes whose intervals stay in the caches.
// Particles spread thin read few lines of each snapshot, so their passes
// are longer.
inline constexpr uint64_t least_pass = 3, least_thin_pass = 11;
inline constexpr double pass_bytes = 12.0 * 1024 * 1024;
// A snapshot past this size is larger than the cache of one core.
inline constexpr double core_cache_bytes = 2.0 * 1024 * 1024;

inline double nodes_of(const NodeField &f)
{
    double nodes = 1;
    for (int d = 0; d < f.ndim; ++d) nodes *= f.axes[d].last + 1;
    return nodes;
}

// The node values of one snapshot, in bytes.
inline double snapshot_bytes(const NodeField &f)
{
    return nodes_of(f) * (f.float32 ? 4 : 8) * f.ndim;
}

inline uint64_t pass_snapshots(const NodeField &f, bool thin)
{
    const uint64_t least = thin ? least_thin_pass : least_pass;
    const double fit = pass_bytes / snapshot_bytes(f);
    const uint64_t k = fit > static_cast<double>(least) ? static_cast<uint64_t>(fit < 1e18 ? fit : 1e18) : least;
    return k < f.window_count ? k : f.window_count;
}

// Whether the snapshots are larger than the cache of a core: then the
// order in which the threads take the particles decides how often a cell's
// lines are read from memory again.
inline bool beyond_core_cache(const NodeField &f) { return snapshot_bytes(f) > core_cache_bytes; }

// Whether the n particles of a call are spread thin over such a field:
// fewer particles than nodes. Then each stale cell is a miss, fetched
// ahead, and neighbours share lines only when taken one after another.
inline bool spread_thin(const NodeField &f, uint64_t n)
{
    return static_cast<double>(n) < nodes_of(f) && beyond_core_cache(f);
}

// Whether a pass over snapshots [first, first + count) is long enough for
// its particles' steps to repay sorting them: at least least_sorted_steps
// steps of dt (a snapshot at every step gives passes of a few steps, in
// which the sort and the gather of the state would cost more than the
// steps).
inline constexpr double least_sorted_steps = 8;

inline bool worth_sorting(const NodeField &f, uint64_t first, uint64_t count, double dt)
{
    return f.times[first + count - 1] - f.times[first] >= least_sorted_steps * dt;
}

// The key of a position: its tile's place along the curve.
class TileKey {
public:
    // Nodes per tile side: 8 x 8 (x 8) float32 nodes of both snapshots of
    // an interval span a few KiB.
    static constexpr double tile_nodes = 8;

    explicit TileKey(const NodeField &f) : ndim_(f.ndim)
    {
        bits_ = 0;
        double tiles[3];
        for (int d = 0; d < ndim_; ++d) {
            const FieldAxis &a = f.axes[d];
            // Index space: the node index a position has, up to rounding
            // (on a coordinate axis, as if its nodes were even; on a
            // curvilinear grid's y and x, as if its nodes' box were cut
            // evenly).
            if (f.curvilinear && d >= ndim_ - 2) {
                const int c = d - (ndim_ - 2);
                const double span = f.curvi.high[c] - f.curvi.low[c];
                origin_[d] = f.curvi.low[c];
                scale_[d] = span > 0 ? a.last / span / tile_nodes : 0;
            } else if (a.coords == nullptr) {
                origin_[d] = a.origin;
                scale_[d] = a.inverse_spacing / tile_nodes;
            } else {
                origin_[d] = a.coords[0];
                scale_[d] = a.last / (a.coords[a.n - 1] - a.coords[0]) / tile_nodes;
            }
            tiles[d] = a.last / tile_nodes;
            int b = 0;
            while (b < most_bits() && tiles[d] >= static_cast<double>(uint64_t{1} << b)) ++b;
            if (b > bits_) bits_ = b;
        }
        // Where the tiles outnumber the curve's cells, they are merged.
        for (int d = 0; d < ndim_; ++d)
            for (; tiles[d] >= static_cast<double>(uint64_t{1} << bits_); tiles[d] *= 0.5)
                scale_[d] *= 0.5;
        top_ = static_cast<double>((uint64_t{1} << bits_) - 1);
    }

    // Bits of a key.
    int key_bits() const { return ndim_ * bits_; }

    // The key of a position (position order); NaN and points off the field
    // fall on the nearest tile of the curve.
    uint32_t operator()(const double *pos) const
    {
        uint32_t key = 0;
        for (int d = 0; d < ndim_; ++d) {
            double t = (pos[d] - origin_[d]) * scale_[d];
            if (!(t >= 0)) t = 0;
            if (t > top_) t = top_;
            key |= spread(static_cast<uint32_t>(t)) << (ndim_ - 1 - d);
        }
        return key;
    }

private:
    int most_bits() const { return ndim_ == 2 ? 15 : 10; }

    // The low bits_ bits of t, spread to every ndim-th bit.
    uint32_t spread(uint32_t t) const
    {
        uint32_t out = 0;
        for (int b = 0; b < bits_; ++b) out |= ((t >> b) & 1u) << (b * ndim_);
        return out;
    }

    int ndim_;
    int bits_;
    double origin_[3], scale_[3];
    double top_;
};

}  // namespace flowtrace_internal

#endif
