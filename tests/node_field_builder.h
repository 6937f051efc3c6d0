// Node fields for the tests and benchmarks of ft_advect: a velocity
// function sampled at the nodes of uniform or coordinate axes, for every
// snapshot time, stored as float64 or float32, and the ft_node_field that
// describes it (the whole series or a window of it).
#ifndef GRIDKERNELS_NODE_FIELD_BUILDER_H
#define GRIDKERNELS_NODE_FIELD_BUILDER_H

#include "flowtrace.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace test_support {

// One axis: uniform (coords empty) or at coords.
struct AxisSpec {
    uint64_t n = 2;
    double origin = 0, spacing = 1;
    std::vector<double> coords;

    double node(uint64_t i) const
    {
        return coords.empty() ? origin + static_cast<double>(i) * spacing : coords[i];
    }
};

// The velocity (position order) at time t and position p (position order).
using VelocityFn = std::function<std::array<double, 3>(double t, const double *p)>;

struct NodeFieldData {
    int ndim = 2;
    bool float32 = false;
    std::vector<AxisSpec> axes;
    std::vector<double> times;  // empty: steady
    // values[d][s]: component d (position order) of snapshot s, C order.
    std::vector<std::vector<double>> values[3];
    std::vector<std::vector<float>> values32[3];
    // The pointer arrays of the last field() call.
    std::vector<const void *> pointers[3];
    int64_t strides[3] = {0, 0, 0};

    uint64_t nodes() const
    {
        uint64_t n = 1;
        for (const AxisSpec &a : axes) n *= a.n;
        return n;
    }
    uint64_t snapshots() const { return times.empty() ? 1 : times.size(); }

    // Samples fn at every node of every snapshot.
    void sample(const VelocityFn &fn)
    {
        const uint64_t total = nodes();
        for (int d = 0; d < ndim; ++d) {
            values[d].assign(snapshots(), std::vector<double>(total));
            values32[d].assign(snapshots(), std::vector<float>(total));
        }
        for (uint64_t s = 0; s < snapshots(); ++s) {
            const double t = times.empty() ? 0 : times[s];
            for (uint64_t node = 0; node < total; ++node) {
                double p[3];
                uint64_t rest = node;
                for (int d = ndim - 1; d >= 0; --d) {
                    p[d] = axes[d].node(rest % axes[d].n);
                    rest /= axes[d].n;
                }
                const std::array<double, 3> v = fn(t, p);
                for (int d = 0; d < ndim; ++d) {
                    values[d][s][node] = float32 ? static_cast<double>(static_cast<float>(v[d])) : v[d];
                    values32[d][s][node] = static_cast<float>(v[d]);
                }
            }
        }
        strides[ndim - 1] = 1;
        for (int d = ndim - 2; d >= 0; --d) strides[d] = strides[d + 1] * static_cast<int64_t>(axes[d + 1].n);
    }

    // The field of snapshots [first, first + count) (count 0: all).
    ft_node_field field(uint64_t first = 0, uint64_t count = 0)
    {
        if (count == 0) count = snapshots() - first;
        ft_node_field f{};
        f.ndim = ndim;
        f.dtype = float32 ? FT_FLOAT32 : FT_FLOAT64;
        for (int d = 0; d < ndim; ++d) {
            const AxisSpec &a = axes[d];
            f.axes[d] = ft_axis{a.n, a.origin, a.spacing, a.coords.empty() ? nullptr : a.coords.data()};
            f.strides[d] = strides[d];
            pointers[d].clear();
            for (uint64_t s = first; s < first + count; ++s)
                pointers[d].push_back(float32 ? static_cast<const void *>(values32[d][s].data())
                                              : static_cast<const void *>(values[d][s].data()));
        }
        // Position order is (w,) v, u.
        const void *const *comp[3] = {pointers[0].data(), pointers[1].data(),
                                      ndim == 3 ? pointers[2].data() : nullptr};
        if (ndim == 2) {
            f.v = comp[0];
            f.u = comp[1];
        } else {
            f.w = comp[0];
            f.v = comp[1];
            f.u = comp[2];
        }
        f.n_times = times.size();
        f.times = times.empty() ? nullptr : times.data();
        f.window_first = first;
        f.window_count = count;
        return f;
    }
};

inline AxisSpec uniform_axis(uint64_t n, double origin, double spacing)
{
    AxisSpec a;
    a.n = n;
    a.origin = origin;
    a.spacing = spacing;
    return a;
}

inline AxisSpec coordinate_axis(std::vector<double> coords)
{
    AxisSpec a;
    a.n = coords.size();
    a.coords = std::move(coords);
    return a;
}

}  // namespace test_support

#endif
