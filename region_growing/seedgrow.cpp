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
#include "worker_team.h"

#include <cstdint>
#include <cstring>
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

constexpr size_t arity = 4;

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

// Takes out the root of a heap of n + 1 pixels; the last one fills the hole.
// The hole first sinks all the way to a leaf along the greatest children,
// then the last pixel rises from there: it almost always belongs near the
// bottom, so this needs about half the comparisons of sifting it down, and
// the choice among four children compiles to conditional moves instead of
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
        size_t best = first;
        Pixel best_pixel = heap[first];
#pragma GCC unroll 4
        for (size_t c = first + 1; c < first + arity; ++c) {
            const Pixel pixel = heap[c];
            const bool greater = best_pixel < pixel;
            best = greater ? c : best;
            best_pixel = greater ? pixel : best_pixel;
        }
        heap[hole] = best_pixel;
        hole = best;
    }
    // A last level with fewer than four children.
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

// The caller's label image and mask.
struct Canvas {
    int16_t *labels;
    uint8_t *mask;

    int16_t label(uint64_t p) const { return labels[p]; }
    void set_label(uint64_t p, int16_t v) const { labels[p] = v; }
    void set_mask(uint64_t p, uint8_t v) const { mask[p] = v; }
    // A pixel the caller excluded, or one an earlier region took.
    bool taken(uint64_t p) const { return labels[p] > 0 || mask[p] != 0; }
    bool free(uint64_t p) const { return labels[p] == 0 && mask[p] == 0; }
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

// What a region changed, for the plain exports: nothing is kept, and
// std::bad_alloc leaves the changes made so far.
struct NoUndo {
    void begin(const Canvas &, uint64_t) {}
    void queued(uint64_t) {}
    void undo(const Canvas &) const {}
};

// What a region changed, for the status entry points: every pixel it
// queued, recorded before the pixel is written, and the seed's label
// before the region began. Every queued pixel was free (label 0, mask 0)
// and the seed had mask 0, so undoing needs no more. The record keeps its
// storage from region to region and goes when the call returns.
class UndoRecord {
public:
    void begin(const Canvas &canvas, uint64_t seed)
    {
        queued_.clear();
        seed_ = seed;
        seed_label_ = canvas.label(seed);
    }
    void queued(uint64_t p) { queued_.push_back(p); }
    void undo(const Canvas &canvas) const
    {
        for (uint64_t p : queued_) {
            canvas.set_label(p, 0);
            canvas.set_mask(p, 0);
        }
        canvas.set_label(seed_, seed_label_);
        canvas.set_mask(seed_, 0);
    }

private:
    Buffer<uint64_t> queued_;
    uint64_t seed_ = 0;
    int16_t seed_label_ = 0;
};

// One call's inputs that every region shares.
template <class Neighbours, class Test>
struct Growth {
    const uint8_t *image;
    Canvas canvas;
    Neighbours neighbours;
    Test test;
};

// Examine pixel p for region `label`: count it into the statistics, then
// reject it, or label it and queue its free neighbours.
template <class Neighbours, class Test, class Undo>
inline void examine(const Growth<Neighbours, Test> &g, int16_t label, uint64_t p,
                    RunningMean &stats, CandidateQueue &queue, Undo &undo)
{
    const Canvas &c = g.canvas;
    c.set_label(p, label);
    const float mean = stats.add(g.image[p]);
    if (!g.test.accepts(p, mean)) {
        c.set_mask(p, 1);
        c.set_label(p, 0);
        return;
    }
    g.neighbours.visit(p, [&](uint64_t n) {
        if (c.free(n)) {
            g.neighbours.prefetch(n);
            g.test.prefetch(n);
            undo.queued(n);
            queue.push(g.image[n], n);
            c.set_label(n, -1);
        }
    });
}

// Grows one region from its (not taken) seed to completion. Flattened: the
// queue's push and pop are inlined into the loop, so that the processor
// can run on into the next pixel's work while this one waits for memory.
template <class Neighbours, class Test, class Undo>
__attribute__((flatten)) void grow_region(const Growth<Neighbours, Test> &g, int16_t label,
                                          uint64_t seed, CandidateQueue &queue, Undo &undo)
{
    undo.begin(g.canvas, seed);
    RunningMean stats;
    examine(g, label, seed, stats, queue, undo);
    while (!queue.empty()) {
        const uint64_t p = queue.pop().pixel;
        g.neighbours.prefetch_next(queue);
        examine(g, label, p, stats, queue, undo);
    }
}

// Grows the regions of the first 32767 seeds one after another. A region
// that runs out of memory is undone as far as `undo` records, and the
// exception goes on to the caller.
template <class Neighbours, class Test, class Undo>
void grow_regions(const Growth<Neighbours, Test> &g, const uint64_t *seeds, uint32_t n_seeds,
                  Undo &undo)
{
    if (n_seeds == 0) return;
    CandidateQueue queue;
    for (uint32_t i = 0; i < regions_of(n_seeds); ++i) {
        const uint64_t seed = seeds[i];
        // Only a seed can be popped onto a taken pixel: a grown candidate
        // was free when queued and stays queued (-1) until it is popped.
        if (g.canvas.taken(seed)) continue;
        try {
            grow_region(g, static_cast<int16_t>(i + 1), seed, queue, undo);
        } catch (...) {
            undo.undo(g.canvas);
            throw;
        }
    }
}

// ---------------------------------------------------------------------------
// The status entry points
// ---------------------------------------------------------------------------

// Checks what every extended call checks: the options.
bool valid_options(const gk_options *options)
{
    if (gridkernels_internal::thread_count(options) == 0) return false;
    // Region growing has a single code path, the portable one: every named
    // vector path runs it.
    return options == nullptr ||
           (options->vector_path >= GK_PATH_AUTO && options->vector_path <= GK_PATH_AVX512);
}

// Runs the growth with an undo record; no exception leaves.
template <class Neighbours, class Test>
gk_status grow_with_status(const Growth<Neighbours, Test> &g, const uint64_t *seeds,
                           uint32_t n_seeds) noexcept
{
    try {
        UndoRecord undo;
        grow_regions(g, seeds, n_seeds, undo);
        return GK_OK;
    } catch (...) {
        // std::bad_alloc, or std::length_error from a record that cannot
        // grow: both mean the memory ran out.
        return GK_ERR_NO_MEMORY;
    }
}

// The grid entry points: the checks (`tested` is the image the test
// reads), then the growth with the neighbours computed.
template <class Test>
gk_status grow_on_grid(const uint8_t *image, const void *tested, int16_t *labels,
                       uint8_t *mask, const uint64_t *seeds, uint32_t n_seeds,
                       const sg_grid *grid, const gk_options *options, const Test &test) noexcept
{
    uint64_t pixels = 0;
    uint32_t radius = 0;
    if (!valid_options(options) || grid == nullptr ||
        !GridNeighbours::check(*grid, pixels, radius))
        return GK_ERR_ARGUMENT;
    if (n_seeds == 0) return GK_OK;
    if (!image || !tested || !labels || !mask || !seeds) return GK_ERR_ARGUMENT;
    for (uint32_t i = 0; i < regions_of(n_seeds); ++i)
        if (seeds[i] >= pixels) return GK_ERR_ARGUMENT;
    try {
        const Growth<GridNeighbours, Test> g{image, {labels, mask}, GridNeighbours(*grid, radius),
                                             test};
        return grow_with_status(g, seeds, n_seeds);
    } catch (...) {
        return GK_ERR_NO_MEMORY;  // the offset lists: nothing written yet
    }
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
    grow_regions(Growth<TableNeighbours, ImageTest>{image, {labels, mask},
                                                    {neighbors, n_neighbors},
                                                    {image, contrast, dark_level}},
                 seeds, n_seeds, undo);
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
    grow_regions(Growth<TableNeighbours, ReferenceTest>{image, {labels, mask},
                                                        {neighbors, n_neighbors},
                                                        {ref_image, contrast}},
                 seeds, n_seeds, undo);
}

extern "C" SEEDGROW_API gk_status sg_extract_mask(const uint8_t *image, int16_t *labels,
                                                  uint8_t *mask, const uint64_t *seeds,
                                                  const uint64_t *neighbors,
                                                  uint32_t n_seeds, uint8_t n_neighbors,
                                                  float contrast, float dark_level,
                                                  const gk_options *options)
{
    if (!valid_options(options)) return GK_ERR_ARGUMENT;
    if (n_seeds == 0) return GK_OK;
    if (!image || !labels || !mask || !seeds || (n_neighbors != 0 && !neighbors))
        return GK_ERR_ARGUMENT;
    return grow_with_status(Growth<TableNeighbours, ImageTest>{image, {labels, mask},
                                                               {neighbors, n_neighbors},
                                                               {image, contrast, dark_level}},
                            seeds, n_seeds);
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
    if (!valid_options(options)) return GK_ERR_ARGUMENT;
    if (n_seeds == 0) return GK_OK;
    if (!image || !ref_image || !labels || !mask || !seeds || (n_neighbors != 0 && !neighbors))
        return GK_ERR_ARGUMENT;
    return grow_with_status(Growth<TableNeighbours, ReferenceTest>{image, {labels, mask},
                                                                   {neighbors, n_neighbors},
                                                                   {ref_image, contrast}},
                            seeds, n_seeds);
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
