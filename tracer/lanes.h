// Internal interface between the tracers' seed loop (flowtrace.cpp) and
// their lane passes (lane_passes.inc), which are compiled once per vector
// path, each copy in its own namespace and with its own instruction set.
//
// Only declarations and plain types live here: a function defined in a
// header and compiled into a file built for a wider instruction set could
// be the copy the linker keeps for every caller.
#ifndef FLOWTRACE_LANES_H
#define FLOWTRACE_LANES_H

#include <cstdint>

#include "flowtrace_internal.h"

namespace flowtrace_internal {

// Why a lane's trace stopped. `cancelled`: the host's cancel flag was seen
// set; the lane stops at the start of the iteration in hand.
enum class Stop { exhausted, left_domain, stuck, buffer_full, cancelled };

// Seeds in flight per thread: enough independent traces to hide the latency
// of the field's cache misses, a multiple of every vector width.
constexpr int lane_count = 32;

// The seeds of one thread's share of a call, as the lane passes see them:
// each of the lane_count lanes holds one seed at a time, and the feed keeps
// what the call records per seed. Defined in flowtrace.cpp.
class LaneFeed {
public:
    // Whether record() and room() matter (a call with trajectories); when
    // not, the passes skip them.
    const bool records;

    explicit LaneFeed(bool records) : records(records) {}

    // The next seed into lane i: its start position, iterations and step
    // size; false when no seed is left. With need_room, a seed whose
    // trajectory is already full stops at once and the next one is taken.
    virtual bool begin(int i, Position &p, uint64_t &left, double &h, bool need_room) = 0;
    // Lane i's seed moved to p.
    virtual void record(int i, Position p) = 0;
    // Whether lane i's seed can record another position.
    virtual bool room(int i) const = 0;
    // Lane i's seed stops at p, with `left` iterations unused and step h.
    virtual void end(int i, Position p, uint64_t left, double h, Stop why) = 0;
    // The seed of lane `from` moves to lane `to`.
    virtual void move(int from, int to) = 0;

protected:
    ~LaneFeed() = default;
};

// The scalars of one tracer call, and the host's cancel flag and progress
// counter (either may be null).
struct TraceParams {
    Domain domain;
    double step, direction, tol;
    const int32_t *cancel;
    uint64_t *progress;
};

// The rasterizer's fill after an accepted step from a to b, a in the node
// (row, col): only a step that lands more than one node away (distance in
// 64-bit integers) leaves a gap. Updates (row, col) to b's node, the start
// node of the next iteration.
void fill_gap(uint8_t *raster, const CellField &f, Position a, int64_t &row,
              int64_t &col, Position b);

// The lane passes of one vector path. raster is null for flowtrace. Each
// returns true when it stopped its seeds on the cancel flag, false when
// its feed ran dry.
struct LanePasses {
    bool (*euler)(const CellField &f, LaneFeed &feed, const TraceParams &p);
    bool (*heun)(const CellField &f, LaneFeed &feed, const TraceParams &p, uint8_t *raster);
};

// One per path; the x86-64 ones exist only in x86-64 builds.
namespace scalar { extern const LanePasses passes; }
namespace sse2 { extern const LanePasses passes; }
namespace avx2 { extern const LanePasses passes; }
namespace avx512 { extern const LanePasses passes; }

// The passes of a GK_PATH_* path, or null when this processor or build
// lacks it. GK_PATH_AUTO gives those of automatic_path().
const LanePasses *lane_passes(int32_t path);

// The widest path this processor offers (GK_PATH_*).
int32_t automatic_path();

}  // namespace flowtrace_internal

#endif
