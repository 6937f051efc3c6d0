// The seam between the seed loops and the lane passes of both engines: the
// cell field's (seed_loop.h feeding lane_passes.h through a LaneFeed) and
// the node field's (advect.cpp feeding node_passes.h through a
// ParticleFeed). Both keep lane_count seeds in flight per thread, stop them
// for the reasons of one vocabulary (Stop), and watch the host's cancel
// flag and progress counter through one Watcher per thread.
//
// Only declarations and plain types live here: a function defined in a
// header and compiled into a file built for a wider instruction set could
// be the copy the linker keeps for every caller.
#ifndef FLOWTRACE_LANE_FEED_H
#define FLOWTRACE_LANE_FEED_H

#include <cstdint>

#include "cell_field.h"
#include "flowtrace.h"

namespace flowtrace_internal {

// Seeds in flight per thread: enough independent traces to hide the latency
// of the field's cache misses, a multiple of every vector width.
constexpr int lane_count = 32;

// Why a lane's seed stops or pauses: the public reasons (FT_*, whose values
// these are, so that a reason reaches the caller by a cast), and two the
// caller never sees. `running`: its steps for this call ran out (the feed
// tells FT_MAX_STEPS apart). `cancelled`: the host's cancel flag was seen
// set (each feed says what a cancelled seed leaves). `none`: it goes on.
enum class Stop : uint8_t {
    running = FT_RUNNING,
    left_domain = FT_LEFT_DOMAIN,
    outside = FT_OUTSIDE,
    stuck = FT_STUCK,
    buffer_full = FT_BUFFER_FULL,
    reached_end = FT_REACHED_END,
    left_time = FT_LEFT_TIME,
    nan_velocity = FT_NAN_VELOCITY,
    step_too_small = FT_STEP_TOO_SMALL,
    need_window = FT_NEED_WINDOW,
    cancelled = 254,
    none = 255,
};

// The host's cancel flag and progress counter as one thread of a call
// watches them, handed to every pass: plain data, polled once per round and
// counted in batches by the passes (lane_watch.h); `seen` tells the seed
// loop that the thread stopped on the flag.
struct Watcher {
    const int32_t *cancel;  // null: never cancelled
    uint64_t *progress;     // null: not counted
    uint64_t pending = 0;   // steps finished and not yet added
    bool seen = false;      // the flag was seen set

    Watcher(const int32_t *cancel_flag, uint64_t *progress_counter)
        : cancel(cancel_flag), progress(progress_counter)
    {
    }
};

// Steps per atomic addition to the host's progress counter.
constexpr uint64_t progress_batch = uint64_t{1} << 13;

// The seeds of one thread's share of a cell-field call, as the lane passes
// see them: each of the lane_count lanes holds one seed at a time, and the
// feed keeps what the call records per seed (seed_loop.h's ThreadFeed).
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

// One particle handed between a node-field feed and the lanes.
struct Particle {
    double pos[3];
    double t;
    double h;       // 0: not started
    uint64_t left;  // steps it may take in this call
};

// The particles of one thread's share of a node-field call, as the lane
// passes see them (advect.cpp's AdvectFeed): each lane holds one particle
// at a time.
class ParticleFeed {
public:
    const bool records;  // whether record() and room() matter

    explicit ParticleFeed(bool records) : records(records) {}

    // The next particle into lane i, or false when none is left.
    virtual bool take(int i, Particle &p) = 0;
    // Lane i's particle is traced from p: a fresh one gets h = dt and its
    // start recorded.
    virtual void start(int i, Particle &p) = 0;
    // Lane i's particle moved to pos at time t.
    virtual void record(int i, const double *pos, double t) = 0;
    // Whether lane i's particle can record another point.
    virtual bool room(int i) const = 0;
    // Lane i's particle stops or pauses at p (p.left: steps unused). For
    // Stop::need_window, interval is the one it needs.
    virtual void end(int i, const Particle &p, Stop why, uint64_t interval) = 0;
    // The particle of lane `from` moves to lane `to`.
    virtual void move(int from, int to) = 0;

protected:
    ~ParticleFeed() = default;
};

}  // namespace flowtrace_internal

#endif
