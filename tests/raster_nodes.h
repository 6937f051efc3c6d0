// The nodes a tracer marked in a raster, as a set the tests compare and
// print.
#ifndef GRIDKERNELS_TESTS_RASTER_NODES_H
#define GRIDKERNELS_TESTS_RASTER_NODES_H

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace raster_nodes {

using Node = std::pair<int64_t, int64_t>;  // (row, column)
using Nodes = std::vector<Node>;

// The marked nodes of a raster, in raster order.
inline std::set<Node> marked(const std::vector<uint8_t> &raster, uint64_t n_cols)
{
    std::set<Node> out;
    for (uint64_t i = 0; i < raster.size(); ++i)
        if (raster[i] != 0) out.insert({int64_t(i / n_cols), int64_t(i % n_cols)});
    return out;
}

inline std::string describe(const std::set<Node> &nodes)
{
    std::string s;
    for (const Node &n : nodes)
        s += "(" + std::to_string(n.first) + ", " + std::to_string(n.second) + ") ";
    return s;
}

}  // namespace raster_nodes

#endif
