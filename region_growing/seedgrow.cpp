// Seeded region growing over an 8-bit image through a caller-supplied
// neighbour table, brightest candidate first, with a running-mean contrast
// test in single precision.
//
// The candidate order is: lowest label first, then the brightest, then the
// highest pixel index. Because growth only ever queues candidates under the
// label being examined, and a region's seed is its first candidate, this
// order grows the regions one after another in seed order, each to
// completion. The growth routine does exactly that: it takes the seeds in
// order and keeps only the current region's candidates in the queue. The
// pops are the same, in the same sequence, as those of one queue holding
// every seed and candidate under the full ordering.

#include "seedgrow_internal.h"
#include "call_setup.h"
#include "worker_team.h"

#include <cstdint>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

// ---------------------------------------------------------------------------
// The candidate ordering
// ---------------------------------------------------------------------------

SEEDGROW_API bool operator<(Heap_elem a, Heap_elem b)
{
    if (a.label != b.label) return a.label > b.label;
    if (a.intensity != b.intensity) return a.intensity < b.intensity;
    return a.pixel < b.pixel;
}

namespace seedgrow_internal {

// ---------------------------------------------------------------------------
// The candidate queue
// ---------------------------------------------------------------------------

namespace {

// Children per heap node: a shallow heap, whose pops sink through few levels.
constexpr size_t arity = 8;

// A drained bucket keeps storage up to this many pixels (at most 16 KiB for
// all 256 together): most buckets drain and refill many times per region,
// and reallocating them each time would cost more than the rest of a pop.
constexpr size_t kept_capacity = 16;

// Adds `pixel` at position `hole` (the heap's old size) of a max-heap.
template <class Pixel>
void sift_up(Pixel *heap, size_t hole, Pixel pixel)
{
    while (hole > 0) {
        const size_t parent = (hole - 1) / arity;
        if (!(heap[parent] < pixel)) break;
        heap[hole] = heap[parent];
        hole = parent;
    }
    heap[hole] = pixel;
}

template <class Pixel>
struct Child {
    size_t at;
    Pixel pixel;
};

// The greatest of the N pixels from `first` on, found as a tournament of
// pairs: a chain of log2 N comparisons instead of N - 1, each a
// conditional move.
template <size_t N, class Pixel>
inline Child<Pixel> greatest_child(const Pixel *heap, size_t first)
{
    if constexpr (N == 1) {
        return Child<Pixel>{first, heap[first]};
    } else {
        const Child<Pixel> a = greatest_child<N / 2>(heap, first);
        const Child<Pixel> b = greatest_child<N - N / 2>(heap, first + N / 2);
        const bool greater = a.pixel < b.pixel;
        return Child<Pixel>{greater ? b.at : a.at, greater ? b.pixel : a.pixel};
    }
}

// Takes out the root of a heap of n + 1 pixels; the last one fills the hole.
// The hole first sinks all the way to a leaf along the greatest children,
// then the last pixel rises from there: it almost always belongs near the
// bottom, so this needs about half the comparisons of sifting it down, and
// the choice among the children compiles to conditional moves instead of
// branches the processor cannot predict.
template <class Pixel>
Pixel take_root(Pixel *heap, size_t n)
{
    const Pixel top = heap[0];
    const Pixel last = heap[n];
    size_t hole = 0;
    for (;;) {
        const size_t first = arity * hole + 1;
        if (first + arity > n) break;
        const Child<Pixel> best = greatest_child<arity>(heap, first);
        heap[hole] = best.pixel;
        hole = best.at;
    }
    // A last level with fewer than `arity` children.
    const size_t first = arity * hole + 1;
    if (first < n) {
        size_t best = first;
        for (size_t c = first + 1; c < n; ++c)
            if (heap[best] < heap[c]) best = c;
        heap[hole] = heap[best];
        hole = best;
    }
    sift_up(heap, hole, last);
    return top;
}

template <class Pixel>
Pixel *allocate(size_t capacity)
{
    if (capacity > SIZE_MAX / sizeof(Pixel)) throw std::bad_alloc();
    return static_cast<Pixel *>(::operator new(capacity * sizeof(Pixel)));
}

template <class Pixel>
Pixel *pixels_of(void *storage) { return static_cast<Pixel *>(storage); }

template <class Pixel>
const Pixel *pixels_of(const void *storage) { return static_cast<const Pixel *>(storage); }

}  // namespace

CandidateQueue::~CandidateQueue()
{
    for (Bucket &b : buckets_) ::operator delete(b.storage);
}

// Growing and widening are rare; they stay out of line when the growth loop
// takes in everything else.
template <class Pixel>
__attribute__((noinline)) void CandidateQueue::grow(Bucket &b)
{
    const size_t capacity = b.capacity == 0 ? 1 : 2 * b.capacity;
    Pixel *data = allocate<Pixel>(capacity);
    if (b.size != 0) std::memcpy(static_cast<void *>(data), b.storage, b.size * sizeof(Pixel));
    ::operator delete(b.storage);
    b.storage = data;
    capacity_ += capacity - b.capacity;
    b.capacity = capacity;
}

// Every bucket's heap of 4-byte pixels rewritten as 8-byte ones: the order
// is the same, so each stays a heap.
__attribute__((noinline)) void CandidateQueue::widen()
{
    for (Bucket &b : buckets_) {
        if (b.capacity == 0) continue;
        uint64_t *wider = allocate<uint64_t>(b.capacity);
        const uint32_t *old = pixels_of<uint32_t>(b.storage);
        for (size_t i = 0; i < b.size; ++i) wider[i] = old[i];
        ::operator delete(b.storage);
        b.storage = wider;
    }
    wide_ = true;
}

void CandidateQueue::push(uint8_t intensity, uint64_t pixel)
{
    if (pixel > UINT32_MAX && !wide_) widen();
    Bucket &b = buckets_[intensity];
    if (wide_) {
        if (b.size == b.capacity) grow<uint64_t>(b);
        sift_up(pixels_of<uint64_t>(b.storage), b.size, pixel);
    } else {
        if (b.size == b.capacity) grow<uint32_t>(b);
        sift_up(pixels_of<uint32_t>(b.storage), b.size, static_cast<uint32_t>(pixel));
    }
    ++b.size;
    occupied_[intensity / 64] |= uint64_t{1} << (intensity % 64);
    if (size_ == 0 || intensity > top_) top_ = intensity;
    ++size_;
}

Candidate CandidateQueue::pop()
{
    const uint8_t intensity = top_;
    Bucket &b = buckets_[intensity];
    --b.size;
    const uint64_t pixel = wide_ ? take_root(pixels_of<uint64_t>(b.storage), b.size)
                                 : take_root(pixels_of<uint32_t>(b.storage), b.size);
    --size_;
    if (b.size == 0) {
        if (b.capacity > kept_capacity) {
            ::operator delete(b.storage);
            b.storage = nullptr;
            capacity_ -= b.capacity;
            b.capacity = 0;
        }
        // The next brightest candidates are in the highest bucket still
        // occupied, always a lower one.
        occupied_[intensity / 64] &= ~(uint64_t{1} << (intensity % 64));
        for (int w = intensity / 64; w >= 0; --w) {
            if (occupied_[w] != 0) {
                top_ = static_cast<uint8_t>(64 * w + 63 - __builtin_clzll(occupied_[w]));
                break;
            }
        }
    }
    return Candidate{intensity, pixel};
}

void CandidateQueue::clear()
{
    for (Bucket &b : buckets_) {
        b.size = 0;
        if (b.capacity > kept_capacity) {
            ::operator delete(b.storage);
            b.storage = nullptr;
            capacity_ -= b.capacity;
            b.capacity = 0;
        }
    }
    for (uint64_t &w : occupied_) w = 0;
    size_ = 0;
}

void CandidateQueue::prefetch_row_of_greatest(const uint64_t *neighbors,
                                              uint8_t n_neighbors) const
{
    const Bucket &b = buckets_[top_];
    const uint64_t pixel = wide_ ? pixels_of<uint64_t>(b.storage)[0]
                                 : pixels_of<uint32_t>(b.storage)[0];
    const uint64_t *row = neighbors + pixel * n_neighbors;
    __builtin_prefetch(row);
    __builtin_prefetch(row + n_neighbors - 1);
}

// ---------------------------------------------------------------------------
// Image grids
// ---------------------------------------------------------------------------

Divider::Divider(uint64_t d)
{
    shift_ = static_cast<unsigned>(63 - __builtin_clzll(d));  // floor(log2 d)
    if ((d & (d - 1)) == 0) return;                              // magic_ 0: shift only
    // m = floor(2^(64 + shift) / d) fits in 64 bits, since d > 2^shift.
    const unsigned __int128 power = static_cast<unsigned __int128>(1) << (64 + shift_);
    const auto m = static_cast<uint64_t>(power / d);
    const auto r = static_cast<uint64_t>(power % d);
    if (d - r < (uint64_t{1} << shift_)) {
        magic_ = m + 1;  // (m + 1) / 2^(64 + shift) errs by less than 1 / 2^64 per unit
        return;
    }
    // One more bit of precision: the 65-bit magic 2m + 1 (+1), its top bit
    // added back in quotient().
    uint64_t twice = m + m;
    const uint64_t twice_r = r + r;
    if (twice_r >= d || twice_r < r) twice += 1;
    magic_ = twice + 1;
    add_ = true;
}

namespace {

// Offsets with 1 to r nonzero components in n dimensions.
uint64_t neighbour_count(uint32_t n, uint32_t r)
{
    uint64_t count = 0, binomial = 1;  // C(n, k)
    for (uint32_t k = 1; k <= r; ++k) {
        binomial = binomial * (n - k + 1) / k;
        count += binomial << k;
    }
    return count;
}

}  // namespace

bool GridNeighbours::check(const sg_grid &grid, uint64_t &pixels, uint32_t &radius)
{
    if (grid.ndim < 1 || grid.ndim > SG_MAX_DIMS) return false;
    uint64_t n = 1;
    for (uint32_t d = 0; d < grid.ndim; ++d)
        if (__builtin_mul_overflow(n, grid.shape[d], &n)) return false;
    for (uint32_t r = 1; r <= grid.ndim; ++r)
        if (neighbour_count(grid.ndim, r) == grid.connectivity) {
            pixels = n;
            radius = r;
            return true;
        }
    return false;
}

GridNeighbours::GridNeighbours(const sg_grid &grid, uint32_t radius) : ndim_(grid.ndim)
{
    uint64_t stride[SG_MAX_DIMS];
    pixels_ = 1;
    for (uint32_t d = ndim_; d-- > 0;) {
        shape_[d] = grid.shape[d];
        stride[d] = pixels_;
        pixels_ *= shape_[d];
        if (d > 0 && shape_[d] > 0) divider_[d] = Divider(shape_[d]);
    }
    // Every offset in {-1, 0, 1}^ndim, as ndim base-3 digits (0: -1, 1: 0,
    // 2: +1), that has 1 to radius nonzero components.
    uint64_t combinations = 1;
    for (uint32_t d = 0; d < ndim_; ++d) combinations *= 3;
    offsets_.reserve(neighbour_count(ndim_, radius));
    steps_.reserve(neighbour_count(ndim_, radius));
    for (uint64_t k = 0; k < combinations; ++k) {
        Offset o{0, 0, 0};
        uint32_t nonzero = 0;
        uint64_t digits = k;
        for (uint32_t d = 0; d < ndim_; ++d, digits /= 3) {
            if (digits % 3 == 0) {
                o.step -= stride[d];
                o.down |= 1u << d;
            } else if (digits % 3 == 2) {
                o.step += stride[d];
                o.up |= 1u << d;
            }
            nonzero += digits % 3 != 1;
        }
        if (nonzero == 0 || nonzero > radius) continue;
        offsets_.push_back(o);
        steps_.push_back(o.step);
    }
}

// ---------------------------------------------------------------------------
// Region growing
// ---------------------------------------------------------------------------

namespace {

// Labels are the seeds' 1-based positions and must stay positive in the
// signed 16-bit label image.
constexpr uint32_t max_regions = 32767;

uint32_t regions_of(uint32_t n_seeds) { return n_seeds < max_regions ? n_seeds : max_regions; }

// Pixels examined so far in the current region, rejected ones included.
struct RunningMean {
    uint64_t count = 0, sum = 0;
    float add(uint8_t value)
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
struct ImageTest {
    const uint8_t *image;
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
struct ReferenceTest {
    const uint8_t *ref_image;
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
struct Canvas {
    int16_t *labels;
    uint8_t *mask;

    int16_t label(uint64_t p) const { return labels[p]; }
    void set_label(uint64_t p, int16_t v) const { labels[p] = v; }
    void set_mask(uint64_t p, uint8_t v) const { mask[p] = v; }
    // A pixel the caller excluded, or one an earlier region took.
    bool taken(uint64_t p) const { return labels[p] > 0 || mask[p] != 0; }
    // Both values read and tested at once, without a branch between them.
    bool free(uint64_t p) const { return (static_cast<uint16_t>(labels[p]) | mask[p]) == 0; }
    // Reading a pixel changes nothing: neighbours may be tested ahead.
    static constexpr bool tests_ahead = true;
    // A region always grows to completion here.
    static constexpr bool keep_going() { return true; }
};

// Neighbours read from the caller's table.
struct TableNeighbours {
    const uint64_t *rows;
    uint8_t n;

    template <class Visit>
    void visit(uint64_t p, Visit &&visit) const
    {
        if (n == 0) return;  // rows may then be null
        const uint64_t *row = rows + p * n;
        for (unsigned k = 0; k < n; ++k) visit(row[k]);
    }
    // A row may list a pixel twice: each is tested after the visit of the
    // one before.
    template <class C, class Visit>
    void visit_free(uint64_t p, const C &c, Visit &&visit) const
    {
        this->visit(p, [&](uint64_t q) {
            if (c.free(q)) visit(q);
        });
    }
    // A queued pixel's row is read when it is popped, usually much later:
    // ask for it now.
    void prefetch(uint64_t p) const
    {
        if (n != 0) __builtin_prefetch(rows + p * n);
    }
    // The new greatest candidate is most likely the next to be examined:
    // start loading its row while this one is.
    template <class Queue>
    void prefetch_next(const Queue &queue) const
    {
        if (n != 0 && !queue.empty()) queue.prefetch_row_of_greatest(rows, n);
    }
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
// and the seed had mask 0, so undoing needs no more. A queued pixel lies
// near the one queued before it, mostly, so each is kept as the
// difference from that one, zigzag-coded in 7-bit groups: one to three
// bytes for most (8 would be needed plain). The record keeps its storage
// from region to region and goes when the call returns.
class UndoRecord {
public:
    template <class C>
    void begin(const C &canvas, uint64_t seed)
    {
        log_.clear();
        seed_ = last_ = seed;
        seed_label_ = canvas.label(seed);
    }
    // Throws std::bad_alloc with the record as it was.
    void queued(uint64_t p)
    {
        const uint64_t d = p - last_;
        uint64_t z = (d << 1) ^ (0 - (d >> 63));  // zigzag: small either way
        uint8_t *out = log_.room_at_end(max_bytes);
        size_t n = 0;
        for (; z >= 0x80; z >>= 7) out[n++] = static_cast<uint8_t>(z | 0x80);
        out[n++] = static_cast<uint8_t>(z);
        log_.extend(n);
        last_ = p;
    }
    template <class C>
    void undo(const C &canvas) const
    {
        uint64_t p = seed_;
        for (size_t k = 0; k < log_.size();) {
            uint64_t z = 0;
            unsigned shift = 0;
            uint8_t byte;
            do {
                byte = log_[k++];
                z |= static_cast<uint64_t>(byte & 0x7f) << shift;
                shift += 7;
            } while (byte & 0x80);
            p += (z >> 1) ^ (0 - (z & 1));
            canvas.set_label(p, 0);
            canvas.set_mask(p, 0);
        }
        canvas.set_label(seed_, seed_label_);
        canvas.set_mask(seed_, 0);
    }

private:
    static constexpr size_t max_bytes = 10;  // of one 64-bit difference
    Buffer<uint8_t> log_;
    uint64_t seed_ = 0, last_ = 0;
    int16_t seed_label_ = 0;
};

// One call's inputs that every region shares (labels and mask apart: each
// canvas reaches them its own way).
template <class Neighbours, class Test>
struct Growth {
    const uint8_t *image;
    Neighbours neighbours;
    Test test;
};

// Examine pixel p for region `label`: count it into the statistics, then
// reject it, or label it and queue its free neighbours.
template <class Neighbours, class Test, class C, class Undo>
inline void examine(const Growth<Neighbours, Test> &g, const C &c, int16_t label, uint64_t p,
                    RunningMean &stats, CandidateQueue &queue, Undo &undo)
{
    c.set_label(p, label);
    const float mean = stats.add(g.image[p]);
    if (!g.test.accepts(p, mean)) {
        c.set_mask(p, 1);
        c.set_label(p, 0);
        return;
    }
    g.neighbours.visit_free(p, c, [&](uint64_t n) {
        g.neighbours.prefetch(n);
        g.test.prefetch(n);
        undo.queued(n);
        queue.push(g.image[n], n);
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
    static constexpr bool stop_after_examining() { return false; }
    void region_done() {}
};

// A status call growing on the caller's arrays: every poll_interval
// examined pixels it adds them to the progress counter and reads the
// cancel flag; at a region's end it adds the pixels not yet counted.
class HostWatch {
public:
    explicit HostWatch(const gridkernels_internal::CallSetup &setup) : setup_(setup) {}
    bool cancelled() const { return setup_.cancelled(); }
    // After each examined pixel: whether the growth is to stop.
    bool stop_after_examining()
    {
        if (--until_poll_ != 0) return false;
        report();
        return setup_.cancelled();
    }
    void region_done() { report(); }

private:
    void report()
    {
        setup_.add_progress(poll_interval - until_poll_);
        until_poll_ = poll_interval;
    }
    const gridkernels_internal::CallSetup &setup_;
    uint32_t until_poll_ = poll_interval;
};

// Grows one region from its (not taken) seed to completion: then true.
// False when the canvas gives up (speculative growth only) or the watch
// says the call is cancelled, with the queue left as it is. Flattened: the
// queue's push and pop are inlined into the loop, so that the processor can
// run on into the next pixel's work while this one waits for memory.
template <class Neighbours, class Test, class C, class Undo, class Watch>
__attribute__((flatten)) bool grow_region(const Growth<Neighbours, Test> &g, const C &c,
                                          int16_t label, uint64_t seed, CandidateQueue &queue,
                                          Undo &undo, Watch &watch)
{
    undo.begin(c, seed);
    RunningMean stats;
    examine(g, c, label, seed, stats, queue, undo);
    if (watch.stop_after_examining()) return false;
    while (!queue.empty()) {
        if (!c.keep_going()) return false;
        const uint64_t p = queue.pop().pixel;
        g.neighbours.prefetch_next(queue);
        examine(g, c, label, p, stats, queue, undo);
        if (watch.stop_after_examining()) return false;
    }
    watch.region_done();
    return true;
}

// Grows region i (label i + 1) on the canvas unless its seed is taken. A
// region that runs out of memory is undone as far as `undo` records, and
// the exception goes on to the caller; one that the watch stops is undone
// the same way, and the result is false.
template <class Neighbours, class Test, class C, class Undo, class Watch>
bool grow_in_place(const Growth<Neighbours, Test> &g, const C &c, const uint64_t *seeds,
                   uint32_t i, CandidateQueue &queue, Undo &undo, Watch &watch)
{
    // Only a seed can be popped onto a taken pixel: a grown candidate was
    // free when queued and stays queued (-1) until it is popped.
    if (c.taken(seeds[i])) return true;
    bool complete;
    try {
        complete = grow_region(g, c, static_cast<int16_t>(i + 1), seeds[i], queue, undo, watch);
    } catch (...) {
        undo.undo(c);
        throw;
    }
    if (!complete) {
        undo.undo(c);
        queue.clear();
    }
    return complete;
}

// Grows the regions of the first 32767 seeds one after another. False when
// the watch stopped the call: the regions before the one in progress are
// complete, that one is undone.
template <class Neighbours, class Test, class Undo, class Watch>
bool grow_regions(const Growth<Neighbours, Test> &g, const Canvas &c, const uint64_t *seeds,
                  uint32_t n_seeds, Undo &undo, Watch &watch)
{
    if (n_seeds == 0) return true;
    CandidateQueue queue;
    for (uint32_t i = 0; i < regions_of(n_seeds); ++i)
        if (watch.cancelled() || !grow_in_place(g, c, seeds, i, queue, undo, watch)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Regions grown on several threads
// ---------------------------------------------------------------------------
//
// A region's growth is a function of the labels and mask values it reads
// (the images never change). So a later region can be grown ahead of its
// turn on private state: every pixel it reads is looked up once in the
// shared arrays and kept, with what it writes, in a small hash map. When
// the regions before it are all in place, it is accepted if every value
// it read that could still change is unchanged, and its writes are copied
// in; otherwise it is grown again in place. Values that cannot change are
// those of taken pixels (a positive label or a nonzero mask stays taken).
// The region whose turn it is grows in place at once. Regions are put in
// place strictly in seed order by one thread at a time, so the result is
// the serial one for every thread count.

// The caller's arrays while several threads work on them: one thread at a
// time writes (in seed order), the others read to grow regions ahead.
struct SharedCanvas {
    int16_t *labels;
    uint8_t *mask;

    int16_t label(uint64_t p) const { return __atomic_load_n(labels + p, __ATOMIC_RELAXED); }
    uint8_t mask_of(uint64_t p) const { return __atomic_load_n(mask + p, __ATOMIC_RELAXED); }
    void set_label(uint64_t p, int16_t v) const { __atomic_store_n(labels + p, v, __ATOMIC_RELAXED); }
    void set_mask(uint64_t p, uint8_t v) const { __atomic_store_n(mask + p, v, __ATOMIC_RELAXED); }
    bool taken(uint64_t p) const { return label(p) > 0 || mask_of(p) != 0; }
    bool free(uint64_t p) const
    {
        return (static_cast<uint16_t>(label(p)) | mask_of(p)) == 0;
    }
    static constexpr bool tests_ahead = true;
    static constexpr bool keep_going() { return true; }
};

// The pixels a speculative region read or wrote, in blocks of 64
// consecutive pixel indices: for each, the values it found in the shared
// arrays and its own. A grid region's neighbours fall in a few blocks, so
// most look-ups end in one of the blocks used last.
struct TouchedBlock {
    static constexpr unsigned pixels = 64;
    uint64_t key;      // first pixel / 64
    uint64_t present;  // bit i: pixel key * 64 + i has an entry
    int16_t seen_label[pixels], label[pixels];
    uint8_t seen_mask[pixels], mask[pixels];

    // Whether what was seen at entry i may still change before the
    // region's turn (a taken pixel stays taken).
    bool may_change(unsigned i) const { return seen_label[i] <= 0 && seen_mask[i] == 0; }
};

class TouchedPixels {
public:
    struct Entry {
        TouchedBlock *block;
        unsigned i;
        int16_t &label() const { return block->label[i]; }
        uint8_t &mask() const { return block->mask[i]; }
    };

    TouchedPixels() { forget_recent(); }
    TouchedPixels(const TouchedPixels &) = delete;
    TouchedPixels &operator=(const TouchedPixels &) = delete;
    ~TouchedPixels() { ::operator delete(table_); }

    // Empties the map for the next region.
    void clear()
    {
        blocks_.clear();
        if (table_ != nullptr) std::memset(table_, 0, capacity_ * sizeof(uint32_t));
        entries_ = 0;
        forget_recent();
    }
    size_t size() const { return entries_; }
    const Buffer<TouchedBlock> &blocks() const { return blocks_; }
    // Hands the blocks over; the map is then empty, without storage for
    // blocks.
    void hand_over(Buffer<TouchedBlock> &into)
    {
        into.swap(blocks_);
        clear();
    }
    // Takes another map's block storage (its blocks are dropped) and gives
    // back its own.
    void adopt(Buffer<TouchedBlock> &from)
    {
        blocks_.swap(from);
        from.release();
        clear();
    }
    // Room for n blocks. Throws std::bad_alloc with the map as it was.
    void reserve(size_t n) { blocks_.reserve(n); }

    // The entry of pixel p, made from the shared arrays' values the first
    // time. Throws std::bad_alloc with the map as it was.
    Entry at(uint64_t p, const SharedCanvas &shared)
    {
        const uint64_t key = p / TouchedBlock::pixels;
        const auto i = static_cast<unsigned>(p % TouchedBlock::pixels);
        Recent &r = recent_[(key * 0x9e3779b97f4a7c15ull) >> 59];
        if (r.key != key) r = Recent{key, block_of(key)};
        TouchedBlock &b = blocks_[r.index];
        if ((b.present >> i & 1) == 0) {
            b.seen_label[i] = b.label[i] = shared.label(p);
            b.seen_mask[i] = b.mask[i] = shared.mask_of(p);
            b.present |= uint64_t{1} << i;
            ++entries_;
        }
        return Entry{&b, i};
    }
    // The same for a pixel that has an entry or is not taken in the shared
    // arrays; for a taken pixel without an entry, no entry (block null) and
    // nothing made.
    Entry at_unless_taken(uint64_t p, const SharedCanvas &shared)
    {
        const uint64_t key = p / TouchedBlock::pixels;
        const auto i = static_cast<unsigned>(p % TouchedBlock::pixels);
        Recent &r = recent_[(key * 0x9e3779b97f4a7c15ull) >> 59];
        if (r.key != key) {
            uint32_t index = 0;
            if (!find_block(key, index)) {
                if (shared.taken(p)) return Entry{nullptr, 0};
                index = block_of(key);
            }
            r = Recent{key, index};
        }
        TouchedBlock &b = blocks_[r.index];
        if ((b.present >> i & 1) == 0) {
            const int16_t l = shared.label(p);
            const uint8_t m = shared.mask_of(p);
            if (l > 0 || m != 0) return Entry{nullptr, 0};
            b.seen_label[i] = b.label[i] = l;
            b.seen_mask[i] = b.mask[i] = m;
            b.present |= uint64_t{1} << i;
            ++entries_;
        }
        return Entry{&b, i};
    }

private:
    struct Recent {
        uint64_t key;
        uint32_t index;
    };
    void forget_recent()
    {
        for (Recent &r : recent_) r = Recent{~uint64_t{0}, 0};
    }
    size_t slot_of(uint64_t key) const
    {
        return static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> (64 - shift_));
    }
    bool find_block(uint64_t key, uint32_t &index) const
    {
        if (capacity_ == 0) return false;
        for (size_t h = slot_of(key); table_[h] != 0; h = (h + 1) & (capacity_ - 1))
            if (blocks_[table_[h] - 1].key == key) {
                index = table_[h] - 1;
                return true;
            }
        return false;
    }
    // The index of key's block, made empty if it has none.
    uint32_t block_of(uint64_t key)
    {
        if (2 * (blocks_.size() + 1) > capacity_) rehash(capacity_ == 0 ? 256 : 2 * capacity_);
        size_t h = slot_of(key);
        for (; table_[h] != 0; h = (h + 1) & (capacity_ - 1))
            if (blocks_[table_[h] - 1].key == key) return table_[h] - 1;
        TouchedBlock fresh;
        fresh.key = key;
        fresh.present = 0;
        blocks_.push_back(fresh);
        table_[h] = static_cast<uint32_t>(blocks_.size());
        return table_[h] - 1;
    }
    void rehash(size_t capacity)
    {
        auto *table = static_cast<uint32_t *>(::operator new(capacity * sizeof(uint32_t)));
        std::memset(table, 0, capacity * sizeof(uint32_t));
        ::operator delete(table_);
        table_ = table;
        capacity_ = capacity;
        shift_ = static_cast<unsigned>(__builtin_ctzll(capacity));
        for (size_t k = 0; k < blocks_.size(); ++k) {
            size_t h = slot_of(blocks_[k].key);
            while (table_[h] != 0) h = (h + 1) & (capacity_ - 1);
            table_[h] = static_cast<uint32_t>(k + 1);
        }
    }

    Buffer<TouchedBlock> blocks_;
    uint32_t *table_ = nullptr;  // block index + 1, or 0
    size_t capacity_ = 0;
    unsigned shift_ = 0;
    size_t entries_ = 0;
    Recent recent_[32];
};

// A speculative region gives up past this many touched pixels, or blocks
// of them (400 bytes each, whatever the number of pixels in them).
constexpr size_t speculation_budget = 8192;
constexpr size_t speculation_blocks = 512;

// A speculative region's view: the shared arrays as first seen, under its
// own writes. A pixel without an entry that the shared arrays show taken
// is taken in this view too, and gets none: taken stays taken. The view gives
// up when it has touched more than `budget` pixels (a large region is
// grown in place when its turn comes), or when the seed has changed in the
// shared arrays (an earlier region took it).
struct SpeculativeCanvas {
    SharedCanvas shared;
    TouchedPixels *touched;
    uint64_t seed;
    size_t budget;
    int16_t seed_label;  // the seed as first seen
    uint8_t seed_mask;
    mutable unsigned ticks = 0;

    int16_t label(uint64_t p) const { return touched->at(p, shared).label(); }
    void set_label(uint64_t p, int16_t v) const { touched->at(p, shared).label() = v; }
    void set_mask(uint64_t p, uint8_t v) const { touched->at(p, shared).mask() = v; }
    bool taken(uint64_t p) const
    {
        const TouchedPixels::Entry e = touched->at_unless_taken(p, shared);
        return e.block == nullptr || e.label() > 0 || e.mask() != 0;
    }
    bool free(uint64_t p) const
    {
        const TouchedPixels::Entry e = touched->at_unless_taken(p, shared);
        return e.block != nullptr && e.label() == 0 && e.mask() == 0;
    }
    // Each test may make an entry: test only what the growth asks.
    static constexpr bool tests_ahead = false;
    bool keep_going() const
    {
        if (touched->size() > budget || touched->blocks().size() > speculation_blocks) return false;
        if (++ticks % 256 != 0) return true;
        return shared.label(seed) == seed_label && shared.mask_of(seed) == seed_mask;
    }
};

// Where region i stands.
enum RegionState : int {
    unclaimed_or_growing = 0,  // not yet grown ahead, or being grown ahead
    grown_ahead = 1,           // grown ahead completely: `touched` holds it
    given_up = 2,              // grown ahead partly: to be grown in place
    in_place = 3,              // done; `touched` still holds the storage
                               // of what it touched, for its thread to reuse
};

struct RegionSlot {
    std::atomic<int> state{unclaimed_or_growing};
    Buffer<TouchedBlock> touched;
    uint64_t examined = 0;  // pixels it examined, once grown ahead
};

// A region grown ahead: counts the pixels it examines (they join the
// progress counter only when the region is put in place) and reads the
// cancel flag every poll_interval of them, so that the threads stop soon.
class AheadWatch {
public:
    explicit AheadWatch(const gridkernels_internal::CallSetup &setup) : setup_(setup) {}
    bool stop_after_examining() { return ++examined % poll_interval == 0 && setup_.cancelled(); }
    void region_done() {}
    uint64_t examined = 0;

private:
    const gridkernels_internal::CallSetup &setup_;
};

// What each thread grows with.
struct WorkerTools {
    explicit WorkerTools(const gridkernels_internal::CallSetup &setup) : watch(setup) {}
    CandidateQueue queue;
    TouchedPixels touched;
    size_t last_blocks = 0;  // blocks the last region grown ahead touched
    UndoRecord undo;
    HostWatch watch;  // of the regions it grows in place
    // The regions this thread handed over, oldest first, whose storage it
    // takes back once they are in place (freeing it on the thread that put
    // them in place would cost that thread, which all others wait for).
    static constexpr unsigned kept = 512;
    uint32_t handed[kept];
    unsigned first = 0, count = 0;
};

template <class Neighbours, class Test>
class ConcurrentGrowth {
public:
    ConcurrentGrowth(const Growth<Neighbours, Test> &g, SharedCanvas canvas,
                     const uint64_t *seeds, uint32_t n_regions, RegionSlot *slots, int threads,
                     const gridkernels_internal::CallSetup &setup)
        : g_(g), canvas_(canvas), seeds_(seeds), n_(n_regions), slots_(slots), setup_(setup),
          window_(32 * static_cast<uint32_t>(threads)), wake_step_(window_ / 2)
    {
    }

    // Each thread's part. Claims regions in seed order and grows each one
    // ahead, or in place when its turn has come; no more than `window_`
    // regions are claimed beyond the next one to be put in place.
    void work() noexcept
    {
        WorkerTools tools(setup_);
        for (;;) {
            if (stopped()) break;
            const uint32_t i = next_claim_.fetch_add(1, std::memory_order_relaxed);
            if (i >= n_) break;
            wait_for_window(i);
            if (put_in_place(tools, i)) continue;
            grow_ahead(tools, i);
            put_in_place(tools, n_);
        }
        put_in_place(tools, n_);
    }

    // GK_OK, or why the call stopped: GK_ERR_NO_MEMORY or GK_CANCELLED.
    gk_status outcome() const { return outcome_.load(); }

private:
    bool in_window(uint32_t i) const
    {
        return i < next_turn_.load() + window_ || stopped();
    }
    // Sleeps until region i lies in the window (or the call has stopped).
    void wait_for_window(uint32_t i)
    {
        if (in_window(i)) return;
        std::unique_lock<std::mutex> lock(wait_mutex_);
        waiting_.fetch_add(1);
        turn_moved_.wait(lock, [&] { return in_window(i); });
        waiting_.fetch_sub(1);
    }
    // After next_turn_ or outcome_ changed: wakes the threads waiting for
    // the window. (A waiter counts itself before it looks at next_turn_,
    // so either it sees the change or it is counted here.)
    void wake_waiters()
    {
        if (waiting_.load() == 0) return;
        { std::lock_guard<std::mutex> lock(wait_mutex_); }
        turn_moved_.notify_all();
    }

    // The storage of the oldest region this thread handed over, if it is
    // in place by now, becomes the map's for the next region.
    void take_back_storage(WorkerTools &tools) noexcept
    {
        if (tools.count == 0) return;
        RegionSlot &old = slots_[tools.handed[tools.first]];
        if (old.state.load(std::memory_order_acquire) != in_place) return;
        tools.touched.adopt(old.touched);
        tools.first = (tools.first + 1) % WorkerTools::kept;
        --tools.count;
    }

    // Region i grown on the thread's private state. It ends in the slot as
    // grown_ahead, or given_up (too large, out of memory, cancelled, or its
    // seed was taken meanwhile).
    void grow_ahead(WorkerTools &tools, uint32_t i) noexcept
    {
        RegionSlot &slot = slots_[i];
        take_back_storage(tools);
        tools.touched.clear();
        const uint64_t seed = seeds_[i];
        bool complete = false;
        try {
            // Blocks handed over with the last region leave none: make room
            // for as many at once.
            tools.touched.reserve(tools.last_blocks);
            // The seed is read first: if it is taken, so is the region's
            // whole result (nothing), and that cannot change.
            const TouchedPixels::Entry e = tools.touched.at(seed, canvas_);
            const SpeculativeCanvas c{canvas_, &tools.touched, seed, speculation_budget,
                                      e.block->seen_label[e.i], e.block->seen_mask[e.i]};
            NoUndo none;
            AheadWatch watch(setup_);
            complete = c.taken(seed) || grow_region(g_, c, static_cast<int16_t>(i + 1), seed,
                                                    tools.queue, none, watch);
            slot.examined = watch.examined;
        } catch (...) {
            complete = false;
        }
        tools.last_blocks = tools.touched.blocks().size();
        if (complete) {
            tools.touched.hand_over(slot.touched);
            // (Past `kept` regions ahead the storage stays with the slot,
            // released when the call ends.)
            if (tools.count < WorkerTools::kept)
                tools.handed[(tools.first + tools.count++) % WorkerTools::kept] = i;
            slot.state.store(grown_ahead, std::memory_order_release);
        } else {
            tools.queue.clear();
            slot.state.store(given_up, std::memory_order_release);
        }
    }

    // Puts regions in place, in seed order, while the next one is ready,
    // given up, unclaimed, or `mine` (the caller's claimed region, grown in
    // place then). One thread at a time does this: a thread that finds
    // another one at it leaves its request to that one. Returns whether
    // `mine` was grown.
    bool put_in_place(WorkerTools &tools, uint32_t mine) noexcept
    {
        if (requests_.fetch_add(1, std::memory_order_acq_rel) != 0) return false;
        bool grown_mine = false;
        do {
            grown_mine |= put_ready_regions(tools, mine);
        } while (requests_.fetch_sub(1, std::memory_order_acq_rel) != 1);
        return grown_mine;
    }

    bool put_ready_regions(WorkerTools &tools, uint32_t mine) noexcept
    {
        bool grown_mine = false;
        for (;;) {
            if (stopped()) return grown_mine;
            const uint32_t k = next_turn_.load(std::memory_order_relaxed);
            if (k >= n_) return grown_mine;
            // Between regions: a cancelled call keeps the regions in place
            // so far, and drops those grown ahead.
            if (setup_.cancelled()) {
                stop(GK_CANCELLED);
                return grown_mine;
            }
            RegionSlot &slot = slots_[k];
            const int state = slot.state.load(std::memory_order_acquire);
            if (state == grown_ahead) {
                if (accept(slot.touched)) setup_.add_progress(slot.examined);
                else grow_here(tools, k);
                slot.state.store(in_place, std::memory_order_release);
            } else if (state == given_up) {
                grow_here(tools, k);
            } else if (k == mine) {
                grow_here(tools, k);
                grown_mine = true;
            } else {
                uint32_t unclaimed = k;
                if (!next_claim_.compare_exchange_strong(unclaimed, k + 1,
                                                         std::memory_order_relaxed))
                    return grown_mine;  // being grown ahead: its thread comes back
                grow_here(tools, k);
            }
            if (stopped()) return grown_mine;
            next_turn_.store(k + 1);
            if ((k + 1) % wake_step_ == 0 || k + 1 == n_) wake_waiters();
        }
    }

    // A region grown ahead, checked against the arrays as the earlier
    // regions left them and, if every value it read is unchanged, copied in.
    // All is checked before anything is copied: a value copied in and taken
    // back would break what regions grown ahead rely on, that a pixel seen
    // taken stays taken.
    bool accept(const Buffer<TouchedBlock> &touched) const
    {
        for (const TouchedBlock &b : touched)
            for (uint64_t bits = b.present; bits != 0; bits &= bits - 1) {
                const auto i = static_cast<unsigned>(__builtin_ctzll(bits));
                const uint64_t p = b.key * TouchedBlock::pixels + i;
                if (b.may_change(i) &&
                    (canvas_.label(p) != b.seen_label[i] || canvas_.mask_of(p) != b.seen_mask[i]))
                    return false;
            }
        for (const TouchedBlock &b : touched)
            for (uint64_t bits = b.present; bits != 0; bits &= bits - 1) {
                const auto i = static_cast<unsigned>(__builtin_ctzll(bits));
                const uint64_t p = b.key * TouchedBlock::pixels + i;
                if (b.label[i] != b.seen_label[i]) canvas_.set_label(p, b.label[i]);
                if (b.mask[i] != b.seen_mask[i]) canvas_.set_mask(p, b.mask[i]);
            }
        return true;
    }

    // Region k grown in place; out of memory or cancelled, it is undone
    // and the call stops.
    void grow_here(WorkerTools &tools, uint32_t k) noexcept
    {
        try {
            if (!grow_in_place(g_, canvas_, seeds_, k, tools.queue, tools.undo, tools.watch))
                stop(GK_CANCELLED);
        } catch (...) {
            stop(gridkernels_internal::status_of_current_exception());
        }
    }

    bool stopped() const { return outcome_.load(std::memory_order_relaxed) != GK_OK; }
    // The first reason to stop is the call's.
    void stop(gk_status why)
    {
        gk_status none = GK_OK;
        outcome_.compare_exchange_strong(none, why);
        wake_waiters();
    }

    const Growth<Neighbours, Test> &g_;
    const SharedCanvas canvas_;
    const uint64_t *const seeds_;
    const uint32_t n_;
    RegionSlot *const slots_;
    const gridkernels_internal::CallSetup &setup_;
    const uint32_t window_;
    const uint32_t wake_step_;  // waiters are woken as the window moves by this
    std::atomic<uint32_t> next_claim_{0};  // the next region no thread has claimed
    std::atomic<uint32_t> next_turn_{0};   // the next region to be put in place
    std::atomic<int> requests_{0};         // threads asking to put regions in place
    std::atomic<gk_status> outcome_{GK_OK};
    std::mutex wait_mutex_;  // for the threads waiting for the window
    std::condition_variable turn_moved_;
    std::atomic<int> waiting_{0};
};

// The regions grown on `threads` threads (more than one).
template <class Neighbours, class Test>
gk_status grow_concurrently(const Growth<Neighbours, Test> &g, const SharedCanvas &canvas,
                            const uint64_t *seeds, uint32_t n_regions, int threads,
                            const gridkernels_internal::CallSetup &setup) noexcept
{
    RegionSlot *slots = new (std::nothrow) RegionSlot[n_regions];
    if (slots == nullptr) return GK_ERR_NO_MEMORY;
    ConcurrentGrowth<Neighbours, Test> growth(g, canvas, seeds, n_regions, slots, threads, setup);
    const bool started = gridkernels_internal::run_team(threads, [&](int) { growth.work(); });
    delete[] slots;
    if (!started) return GK_ERR_THREADS;
    return growth.outcome();
}

// ---------------------------------------------------------------------------
// The status entry points
// ---------------------------------------------------------------------------

// Runs the growth with an undo record, on the threads the options ask for.
// A cancel flag set before the call stops it before anything is written.
template <class Neighbours, class Test>
gk_status grow_with_status(const Growth<Neighbours, Test> &g, int16_t *labels, uint8_t *mask,
                           const uint64_t *seeds, uint32_t n_seeds,
                           const gridkernels_internal::CallSetup &setup)
{
    if (setup.cancelled()) return GK_CANCELLED;
    const int threads = setup.threads;
    const uint32_t n_regions = regions_of(n_seeds);
    if (threads > 1 && n_regions > 1)
        return grow_concurrently(g, SharedCanvas{labels, mask}, seeds, n_regions,
                                 threads < static_cast<int>(n_regions) ? threads
                                                                       : static_cast<int>(n_regions),
                                 setup);
    UndoRecord undo;
    HostWatch watch(setup);
    return grow_regions(g, Canvas{labels, mask}, seeds, n_seeds, undo, watch) ? GK_OK
                                                                              : GK_CANCELLED;
}

// The table entry points: the checks (`tested` is the image the test
// reads), then the growth through the caller's neighbour table. Region
// growing has a single code path, the portable one: every named vector
// path runs it.
template <class Test>
gk_status grow_from_table(const uint8_t *image, const void *tested, int16_t *labels,
                          uint8_t *mask, const uint64_t *seeds, const uint64_t *neighbors,
                          uint32_t n_seeds, uint8_t n_neighbors, const gk_options *options,
                          const Test &test) noexcept
{
    return gridkernels_internal::guarded_call([&]() -> gk_status {
        gridkernels_internal::CallSetup setup;
        if (gridkernels_internal::read_options(options, setup) != GK_OK) return GK_ERR_ARGUMENT;
        if (n_seeds == 0) return setup.cancelled() ? GK_CANCELLED : GK_OK;
        if (!image || !tested || !labels || !mask || !seeds || (n_neighbors != 0 && !neighbors))
            return GK_ERR_ARGUMENT;
        return grow_with_status(Growth<TableNeighbours, Test>{image, {neighbors, n_neighbors}, test},
                                labels, mask, seeds, n_seeds, setup);
    });
}

// The grid entry points: the checks (`tested` is the image the test
// reads), then the growth with the neighbours computed.
template <class Test>
gk_status grow_on_grid(const uint8_t *image, const void *tested, int16_t *labels,
                       uint8_t *mask, const uint64_t *seeds, uint32_t n_seeds,
                       const sg_grid *grid, const gk_options *options, const Test &test) noexcept
{
    return gridkernels_internal::guarded_call([&]() -> gk_status {
        gridkernels_internal::CallSetup setup;
        uint64_t pixels = 0;
        uint32_t radius = 0;
        if (gridkernels_internal::read_options(options, setup) != GK_OK || grid == nullptr ||
            !GridNeighbours::check(*grid, pixels, radius))
            return GK_ERR_ARGUMENT;
        if (n_seeds == 0) return setup.cancelled() ? GK_CANCELLED : GK_OK;
        if (!image || !tested || !labels || !mask || !seeds) return GK_ERR_ARGUMENT;
        for (uint32_t i = 0; i < regions_of(n_seeds); ++i)
            if (seeds[i] >= pixels) return GK_ERR_ARGUMENT;
        // The offset lists may run out of memory: nothing is written yet.
        const Growth<GridNeighbours, Test> g{image, GridNeighbours(*grid, radius), test};
        return grow_with_status(g, labels, mask, seeds, n_seeds, setup);
    });
}

}  // namespace
}  // namespace seedgrow_internal

using namespace seedgrow_internal;

extern "C" SEEDGROW_API void extract_mask(const uint8_t *image, int16_t *labels,
                                          uint8_t *mask, const uint64_t *seeds,
                                          const uint64_t *neighbors,
                                          uint32_t n_seeds, uint8_t n_neighbors,
                                          float contrast, float dark_level)
{
    NoUndo undo;
    Unwatched watch;
    grow_regions(Growth<TableNeighbours, ImageTest>{image, {neighbors, n_neighbors},
                                                    {image, contrast, dark_level}},
                 Canvas{labels, mask}, seeds, n_seeds, undo, watch);
}

extern "C" SEEDGROW_API void extract_mask_er(const uint8_t *image,
                                             const uint8_t *ref_image,
                                             int16_t *labels, uint8_t *mask,
                                             const uint64_t *seeds,
                                             const uint64_t *neighbors,
                                             uint32_t n_seeds, uint8_t n_neighbors,
                                             float contrast)
{
    NoUndo undo;
    Unwatched watch;
    grow_regions(Growth<TableNeighbours, ReferenceTest>{image, {neighbors, n_neighbors},
                                                        {ref_image, contrast}},
                 Canvas{labels, mask}, seeds, n_seeds, undo, watch);
}

extern "C" SEEDGROW_API gk_status sg_extract_mask(const uint8_t *image, int16_t *labels,
                                                  uint8_t *mask, const uint64_t *seeds,
                                                  const uint64_t *neighbors,
                                                  uint32_t n_seeds, uint8_t n_neighbors,
                                                  float contrast, float dark_level,
                                                  const gk_options *options)
{
    return grow_from_table(image, image, labels, mask, seeds, neighbors, n_seeds, n_neighbors,
                           options, ImageTest{image, contrast, dark_level});
}

extern "C" SEEDGROW_API gk_status sg_extract_mask_er(const uint8_t *image,
                                                     const uint8_t *ref_image,
                                                     int16_t *labels, uint8_t *mask,
                                                     const uint64_t *seeds,
                                                     const uint64_t *neighbors,
                                                     uint32_t n_seeds, uint8_t n_neighbors,
                                                     float contrast,
                                                     const gk_options *options)
{
    return grow_from_table(image, ref_image, labels, mask, seeds, neighbors, n_seeds,
                           n_neighbors, options, ReferenceTest{ref_image, contrast});
}

extern "C" SEEDGROW_API gk_status sg_extract_mask_grid(const uint8_t *image, int16_t *labels,
                                                       uint8_t *mask, const uint64_t *seeds,
                                                       uint32_t n_seeds, const sg_grid *grid,
                                                       float contrast, float dark_level,
                                                       const gk_options *options)
{
    return grow_on_grid(image, image, labels, mask, seeds, n_seeds, grid, options,
                        ImageTest{image, contrast, dark_level});
}

extern "C" SEEDGROW_API gk_status sg_extract_mask_er_grid(const uint8_t *image,
                                                          const uint8_t *ref_image,
                                                          int16_t *labels, uint8_t *mask,
                                                          const uint64_t *seeds,
                                                          uint32_t n_seeds,
                                                          const sg_grid *grid,
                                                          float contrast,
                                                          const gk_options *options)
{
    return grow_on_grid(image, ref_image, labels, mask, seeds, n_seeds, grid, options,
                        ReferenceTest{ref_image, contrast});
}
