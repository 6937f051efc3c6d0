// The seam between the seed loop (seed_loop.h) and the lane passes of both
// field kinds: the cell field's (lane_passes.h) and the node field's
// (node_passes.h). Both take their seeds through one SeedFeed, keep
// lane_count seeds in flight per thread, stop them for the reasons of one
// vocabulary (Stop), and watch the host's cancel flag and progress counter
// through one Watcher per thread.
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

// One seed handed between a feed and the lanes, in position order (a cell
// field: y, x; its t unused).
struct Particle {
    double pos[3];
    double t;
    double h;       // step size; 0: a node field's particle not started
    uint64_t left;  // steps it may take in this call
};

// The seeds of one thread's share of a call, as the lane passes of both
// field kinds see them (seed_loop.h's ThreadFeed): each of the lane_count
// lanes holds one seed at a time, and the feed keeps what the call records
// per seed. A pass takes a seed, checks it against its field (a node
// field's domain), starts it, and ends it for a Stop.
class SeedFeed {
public:
    // Whether record() and room() matter (a call with trajectories); when
    // not, the passes skip them.
    const bool records;

    explicit SeedFeed(bool records) : records(records) {}

    // The next seed into lane i, or false when none is left (or the
    // thread saw the cancel flag: those not taken are left as they are).
    virtual bool take(int i, Particle &p) = 0;
    // Lane i's seed is traced from p: a seed no earlier call started
    // records its start (and a node field's gets its first step size).
    virtual void start(int i, Particle &p) = 0;
    // Lane i's seed moved to pos at time t.
    virtual void record(int i, const double *pos, double t) = 0;
    // Whether lane i's seed can record another point.
    virtual bool room(int i) const = 0;
    // Lane i's seed stops or pauses at p (p.left: steps unused). For
    // Stop::need_window, interval is the one it needs.
    virtual void end(int i, const Particle &p, Stop why, uint64_t interval) = 0;
    // The seed of lane `from` moves to lane `to`.
    virtual void move(int from, int to) = 0;

protected:
    ~SeedFeed() = default;
};

}  // namespace flowtrace_internal

#endif
