// The records of a region's attempt when regions grow in place on several
// threads: where an attempt stands, what it counted on, what it holds
// once complete, and the watches of a region grown at its turn or alone.
#ifndef SEEDGROW_ATTEMPT_RECORDS_H
#define SEEDGROW_ATTEMPT_RECORDS_H

#include <cstdint>

#include "call_setup.h"
#include "pixel_log.h"
#include "serial_growth.h"

namespace seedgrow_internal {

// Where region k's current attempt stands (its turn is a count, next_turn).
enum AttemptState : uint8_t {
    not_started = 0,
    growing = 1,
    invalidated = 2,  // an earlier region took one of its pixels; its thread
                      // gives them all back
    complete = 3,     // grown, waiting for its turn; `Finished` describes it
    releasing = 4,    // complete, invalidated: a thread gives its pixels back
    given_back = 5,   // its pixels given back: grown again at its turn
};

// An earlier region's attempt whose pixel a region met, counting on it.
struct Dependency {
    uint32_t region, attempt;
};

// A complete attempt, for the thread that takes its turn or gives its
// pixels back.
template <class L>
struct Finished {
    PixelList pixels;  // every pixel it owns, the seed first
    L seed_label;      // the seed's label before
    const Dependency *dependencies;
    uint32_t n_dependencies;
    uint64_t examined;
};

// The watch of a region grown at its turn: the host's, which adds its
// examined pixels to the progress counter as it grows, and their count.
class TurnWatch : public HostWatch {
public:
    explicit TurnWatch(const gridkernels_internal::CallSetup &setup) : HostWatch(setup) {}
    void region_done(uint64_t n)
    {
        HostWatch::region_done(n);
        examined = n;
    }
    uint64_t examined = 0;
};

// What a region grown alone queued, added to its attempt's log.
struct LoggedUndo {
    PixelLog *log;
    void queued(uint64_t p) { log->append(p); }
};

}  // namespace seedgrow_internal

#endif
