// The seam between the seed loop (seed_loop.h: which seeds, their state and
// trajectories, threads, cancel) and an integrator's lane passes (for the
// cell field: lane_passes.inc). The passes keep lane_count seeds in flight
// and see them only through a LaneFeed.
//
// Only declarations and plain types live here: a function defined in a
// header and compiled into a file built for a wider instruction set could
// be the copy the linker keeps for every caller.
#ifndef FLOWTRACE_LANE_FEED_H
#define FLOWTRACE_LANE_FEED_H

#include <cstdint>

#include "cell_field.h"

namespace flowtrace_internal {

// Why a lane's trace stopped. `cancelled`: the host's cancel flag was seen
// set; the lane stops at the start of the iteration in hand.
enum class Stop { exhausted, left_domain, stuck, buffer_full, cancelled };

// Seeds in flight per thread: enough independent traces to hide the latency
// of the field's cache misses, a multiple of every vector width.
constexpr int lane_count = 32;

// The seeds of one thread's share of a call, as the lane passes see them:
// each of the lane_count lanes holds one seed at a time, and the feed keeps
// what the call records per seed (seed_loop.h's ThreadFeed).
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

}  // namespace flowtrace_internal

#endif
