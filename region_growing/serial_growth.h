// Region growing on one thread: the contrast tests, the caller's arrays as
// a canvas, the undo record, and the growth loop, region after region in
// seed order.
//
// The candidate order is: lowest label first, then the brightest, then the
// highest pixel index. Because growth only ever queues candidates under the
// label being examined, and a region's seed is its first candidate, this
// order grows the regions one after another in seed order, each to
// completion. The growth loop does exactly that: it takes the seeds in
// order and keeps only the current region's candidates in the queue. The
// pops are the same, in the same sequence, as those of one queue holding
// every seed and candidate under the full ordering.
#ifndef SEEDGROW_SERIAL_GROWTH_H
#define SEEDGROW_SERIAL_GROWTH_H

#include <cstdint>

#include "buffer.h"
#include "call_setup.h"
#include "intensity.h"
#include "pixel_log.h"

namespace seedgrow_internal {

// Pixels examined so far in the current region, rejected ones included:
// their count and the exact sum of their values (see intensity.h), then
// the mean in single precision.
template <class T>
struct RunningMean {
    uint64_t count = 0;
    typename Intensity<T>::Sum sum = 0;
    float add(T value)
    {
        ++count;
        sum += value;
        return static_cast<float>(sum) / static_cast<float>(count);
    }
};

// mean * (1 - c * mean), as three single-precision operations.
inline float threshold_of(float mean, float coefficient)
{
    const float t = coefficient * mean;
    const float u = 1.0f - t;
    return mean * u;
}

// The contrast test of extract_mask: the pixel's own value, with the
// coefficient halved in regions darker than dark_level.
template <class T>
struct ImageTest {
    using Value = T;
    const T *image;
    float contrast, dark_level;
    bool accepts(uint64_t p, float mean) const
    {
        const float c = dark_level > mean ? contrast * 0.5f : contrast;
        return !(static_cast<float>(image[p]) < threshold_of(mean, c));
    }
    // image[p] is read anyway when p is queued.
    void prefetch(uint64_t) const {}
};

// The contrast test of extract_mask_er: the reference image's value.
template <class T>
struct ReferenceTest {
    using Value = T;
    const T *ref_image;
    float contrast;
    bool accepts(uint64_t p, float mean) const
    {
        return !(static_cast<float>(ref_image[p]) < threshold_of(mean, contrast));
    }
    // A queued pixel's reference value is read only when it is examined:
    // ask for it when it is queued, as for its neighbour row.
    void prefetch(uint64_t p) const { __builtin_prefetch(ref_image + p); }
};

// The caller's label image and mask, for a call on one thread.
template <class L>
struct Canvas {
    using Label = L;
    L *labels;
    uint8_t *mask;

    L label(uint64_t p) const { return labels[p]; }
    void set_label(uint64_t p, L v) const { labels[p] = v; }
    void set_mask(uint64_t p, uint8_t v) const { mask[p] = v; }
    // A pixel the caller excluded, or one an earlier region took.
    bool taken(uint64_t p) const { return labels[p] > 0 || mask[p] != 0; }
    // Both values read and tested at once, without a branch between them.
    bool free(uint64_t p) const { return free_pixel(labels[p], mask[p]); }
    // Reading a pixel changes nothing: neighbours may be tested ahead.
    static constexpr bool tests_ahead = true;
    // A free pixel is the region's to queue (a canvas of several threads
    // may have to claim it first).
    static constexpr bool take(uint64_t) { return true; }
    // A region always grows to completion here.
    static constexpr bool keep_going() { return true; }
};

// What a region changed, for the plain exports and for speculative
// growth: nothing is kept (std::bad_alloc leaves the changes made so far).
struct NoUndo {
    template <class C>
    void begin(const C &, uint64_t) {}
    void queued(uint64_t) {}
    template <class C>
    void undo(const C &) const {}
};

// What a region changed, for the status entry points: every pixel it
// queued, recorded before the pixel is written, and the seed's label
// before the region began. Every queued pixel was free (label 0, mask 0)
// and the seed had mask 0, so undoing needs no more. The record keeps its
// storage from region to region and goes when the call returns.
class UndoRecord {
public:
    template <class C>
    void begin(const C &canvas, uint64_t seed)
    {
        log_.begin(seed);
        seed_ = seed;
        seed_label_ = canvas.label(seed);
    }
    // Throws std::bad_alloc with the record as it was.
    void queued(uint64_t p) { log_.append(p); }
    template <class C>
    void undo(const C &canvas) const
    {
        log_.list().for_each([&](uint64_t p) {
            canvas.set_label(p, 0);
            canvas.set_mask(p, 0);
        });
        canvas.set_label(seed_, static_cast<typename C::Label>(seed_label_));
        canvas.set_mask(seed_, 0);
    }

private:
    PixelLog log_;
    uint64_t seed_ = 0;
    int32_t seed_label_ = 0;
};

// One call's inputs that every region shares (labels and mask apart: each
// canvas reaches them its own way).
template <class Neighbours, class Test>
struct CallInputs {
    using Value = typename Test::Value;
    const Value *image;
    Neighbours neighbours;
    Test test;

    // A NaN pixel is never examined nor queued.
    bool examinable(uint64_t p) const { return Intensity<Value>::examinable(image[p]); }
    typename Intensity<Value>::Key key(uint64_t p) const { return Intensity<Value>::key(image[p]); }
};

// Examine pixel p for region `label`: count it into the statistics, then
// reject it, or label it and queue its free neighbours.
template <class Neighbours, class Test, class C, class Queue, class Undo>
inline void examine(const CallInputs<Neighbours, Test> &g, const C &c, typename C::Label label,
                    uint64_t p, RunningMean<typename Test::Value> &stats, Queue &queue, Undo &undo)
{
    c.set_label(p, label);
    const float mean = stats.add(g.image[p]);
    if (!g.test.accepts(p, mean)) {
        c.set_mask(p, 1);
        c.set_label(p, 0);
        return;
    }
    g.neighbours.visit_free(p, c, [&](uint64_t n) {
        if (!g.examinable(n) || !c.take(n)) return;
        g.neighbours.prefetch(n);
        g.test.prefetch(n);
        undo.queued(n);
        queue.push(g.key(n), n);
        c.set_label(n, -1);
    });
}

// How often a status call looks at the host's cancel flag within a region:
// every this many examined pixels (some tens of microseconds of work), and
// between regions.
constexpr uint32_t poll_interval = 4096;

// The plain exports: nothing watches the call.
struct Unwatched {
    static constexpr bool cancelled() { return false; }
    static constexpr bool stop_after(uint64_t) { return false; }
    void region_done(uint64_t) {}
};

// A status call growing on the caller's arrays: every poll_interval
// examined pixels of a region it adds them to the progress counter and
// reads the cancel flag; at the region's end it adds the pixels not yet
// counted. (The region's own count of examined pixels drives it: a count
// kept here would be stored to memory at every pixel.)
class HostWatch {
public:
    explicit HostWatch(const gridkernels_internal::CallSetup &setup) : setup_(setup) {}
    bool cancelled() const { return setup_.cancelled(); }
    // After the region's `examined`-th examined pixel: whether the growth
    // is to stop.
    bool stop_after(uint64_t examined)
    {
        if (examined % poll_interval != 0) return false;
        setup_.add_progress(examined - reported_);
        reported_ = examined;
        if (!setup_.cancelled()) return false;
        reported_ = 0;  // the region ends here
        return true;
    }
    void region_done(uint64_t examined)
    {
        setup_.add_progress(examined - reported_);
        reported_ = 0;
    }

private:
    const gridkernels_internal::CallSetup &setup_;
    uint64_t reported_ = 0;  // of the region in progress
};

// Grows a region on from its queued candidates and statistics to
// completion: then true. False when the canvas gives up (growth on several
// threads only) or the watch says the call is cancelled, with the queue
// left as it is. Flattened: the queue's push and pop are inlined into the
// loop, so that the processor can run on into the next pixel's work while
// this one waits for memory.
template <class Neighbours, class Test, class C, class Queue, class Undo, class Watch>
__attribute__((flatten)) bool grow_region_on(const CallInputs<Neighbours, Test> &g, const C &c,
                                             typename C::Label label, Queue &queue,
                                             RunningMean<typename Test::Value> &stats, Undo &undo,
                                             Watch &watch)
{
    while (!queue.empty()) {
        if (!c.keep_going() || watch.stop_after(stats.count)) return false;
        const uint64_t p = queue.pop().pixel;
        g.neighbours.prefetch_next(queue);
        examine(g, c, label, p, stats, queue, undo);
    }
    watch.region_done(stats.count);
    return true;
}

// Grows one region from its (not taken) seed to completion, as above.
template <class Neighbours, class Test, class C, class Queue, class Undo, class Watch>
__attribute__((flatten)) bool grow_region(const CallInputs<Neighbours, Test> &g, const C &c,
                                          typename C::Label label, uint64_t seed, Queue &queue,
                                          Undo &undo, Watch &watch)
{
    undo.begin(c, seed);
    RunningMean<typename Test::Value> stats;
    examine(g, c, label, seed, stats, queue, undo);
    return grow_region_on(g, c, label, queue, stats, undo, watch);
}

// Grows region i (label i + 1) on the canvas unless its seed is taken. A
// region that runs out of memory is undone as far as `undo` records, and
// the exception goes on to the caller; one that the watch stops is undone
// the same way, and the result is false.
template <class Neighbours, class Test, class C, class Queue, class Undo, class Watch>
bool grow_region_or_undo(const CallInputs<Neighbours, Test> &g, const C &c, const uint64_t *seeds,
                   uint32_t i, Queue &queue, Undo &undo, Watch &watch)
{
    // Only a seed can be popped onto a taken pixel: a grown candidate was
    // free when queued and stays queued (-1) until it is popped. A seed on
    // a NaN pixel gives an empty region.
    if (c.taken(seeds[i]) || !g.examinable(seeds[i])) return true;
    bool complete;
    try {
        complete = grow_region(g, c, static_cast<typename C::Label>(i + 1), seeds[i], queue, undo,
                               watch);
    } catch (...) {
        undo.undo(c);
        queue.clear();
        throw;
    }
    if (!complete) {
        undo.undo(c);
        queue.clear();
    }
    return complete;
}

// Grows the regions of the seeds whose labels the label type holds, one
// after another. False when the watch stopped the call: the regions
// before the one in progress are complete, that one is undone.
template <class Neighbours, class Test, class L, class Undo, class Watch>
bool grow_regions(const CallInputs<Neighbours, Test> &g, const Canvas<L> &c, const uint64_t *seeds,
                  uint32_t n_seeds, Undo &undo, Watch &watch)
{
    if (n_seeds == 0) return true;
    auto queue = g.neighbours.make_queue(g.image);
    for (uint32_t i = 0; i < regions_of<L>(n_seeds); ++i)
        if (watch.cancelled() || !grow_region_or_undo(g, c, seeds, i, queue, undo, watch)) return false;
    return true;
}

}  // namespace seedgrow_internal

#endif
