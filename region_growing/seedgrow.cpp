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

// The three key forms, each with its order: a greater key is popped first.
// Compact and packed keys are plain integers, intensity above pixel.
struct CompactForm {
    using Key = uint32_t;
    static constexpr uint64_t pixel_limit = CandidateQueue::compact_pixel_limit;
    static Key key(uint8_t intensity, uint64_t pixel) { return uint32_t{intensity} << 24 | static_cast<uint32_t>(pixel); }
    static Candidate candidate(Key k) { return Candidate{static_cast<uint8_t>(k >> 24), k & pixel_limit}; }
    static bool less(Key a, Key b) { return a < b; }
};

struct PackedForm {
    using Key = uint64_t;
    static constexpr uint64_t pixel_limit = CandidateQueue::packed_pixel_limit;
    static Key key(uint8_t intensity, uint64_t pixel) { return uint64_t{intensity} << 56 | pixel; }
    static Candidate candidate(Key k) { return Candidate{static_cast<uint8_t>(k >> 56), k & pixel_limit}; }
    static bool less(Key a, Key b) { return a < b; }
};

struct WideForm {
    struct Key {
        uint64_t pixel;
        uint8_t intensity;
    };
    static Key key(uint8_t intensity, uint64_t pixel) { return Key{pixel, intensity}; }
    static Candidate candidate(Key k) { return Candidate{k.intensity, k.pixel}; }
    static bool less(const Key &a, const Key &b)
    {
        return a.intensity != b.intensity ? a.intensity < b.intensity : a.pixel < b.pixel;
    }
};

template <class Form, class Key>
void sift_up(Key *heap, size_t hole, Key key)
{
    while (hole > 0) {
        const size_t parent = (hole - 1) / arity;
        if (!Form::less(heap[parent], key)) break;
        heap[hole] = heap[parent];
        hole = parent;
    }
    heap[hole] = key;
}

// Takes out the root of a heap of n + 1 keys; the last key fills the hole.
// The hole first sinks all the way to a leaf along the greatest children,
// then the last key rises from there: the last key almost always belongs
// near the bottom, so this needs about half the comparisons of sifting it
// down, and the choice among four children compiles to conditional moves
// instead of branches the processor cannot predict.
template <class Form, class Key>
Key take_root(Key *heap, size_t n)
{
    const Key top = heap[0];
    const Key last = heap[n];
    size_t hole = 0;
    for (;;) {
        const size_t first = arity * hole + 1;
        if (first + arity > n) break;
        size_t best = first;
        Key best_key = heap[first];
        for (size_t c = first + 1; c < first + arity; ++c) {
            const Key key = heap[c];
            const bool greater = Form::less(best_key, key);
            best = greater ? c : best;
            best_key = greater ? key : best_key;
        }
        heap[hole] = best_key;
        hole = best;
    }
    // A last level with fewer than four children.
    const size_t first = arity * hole + 1;
    if (first < n) {
        size_t best = first;
        for (size_t c = first + 1; c < n; ++c)
            if (Form::less(heap[best], heap[c])) best = c;
        heap[hole] = heap[best];
        hole = best;
    }
    sift_up<Form>(heap, hole, last);
    return top;
}

template <class Form>
typename Form::Key *allocate(size_t capacity)
{
    using Key = typename Form::Key;
    if (capacity > SIZE_MAX / sizeof(Key)) throw std::bad_alloc();
    return static_cast<Key *>(::operator new(capacity * sizeof(Key)));
}

template <class Form>
typename Form::Key *keys(void *storage) { return static_cast<typename Form::Key *>(storage); }

// The same heap in a wider form: re-encoding every key keeps the order, so
// the array stays a heap.
template <class From, class To>
void *rewrite(void *storage, size_t size, size_t capacity)
{
    auto *wider = allocate<To>(capacity);
    const auto *old = keys<From>(storage);
    for (size_t i = 0; i < size; ++i) {
        const Candidate c = From::candidate(old[i]);
        wider[i] = To::key(c.intensity, c.pixel);
    }
    ::operator delete(storage);
    return wider;
}

template <class Form>
void *reallocate(void *storage, size_t size, size_t capacity)
{
    auto *data = allocate<Form>(capacity);
    if (size != 0) std::memcpy(static_cast<void *>(data), storage, size * sizeof(typename Form::Key));
    ::operator delete(storage);
    return data;
}

}  // namespace

CandidateQueue::~CandidateQueue() { ::operator delete(storage_); }

void CandidateQueue::grow()
{
    const size_t capacity = capacity_ == 0 ? 1 : 2 * capacity_;
    switch (form_) {
    case Form::compact: storage_ = reallocate<CompactForm>(storage_, size_, capacity); break;
    case Form::packed: storage_ = reallocate<PackedForm>(storage_, size_, capacity); break;
    case Form::wide: storage_ = reallocate<WideForm>(storage_, size_, capacity); break;
    }
    capacity_ = capacity;
}

void CandidateQueue::widen(uint64_t pixel)
{
    const size_t capacity = capacity_ == 0 ? 1 : capacity_;
    if (form_ == Form::compact) {
        storage_ = rewrite<CompactForm, PackedForm>(storage_, size_, capacity);
        form_ = Form::packed;
        pixel_limit_ = packed_pixel_limit;
        capacity_ = capacity;
    }
    if (pixel > pixel_limit_) {
        storage_ = rewrite<PackedForm, WideForm>(storage_, size_, capacity);
        form_ = Form::wide;
        pixel_limit_ = UINT64_MAX;
        capacity_ = capacity;
    }
}

void CandidateQueue::push(uint8_t intensity, uint64_t pixel)
{
    if (pixel > pixel_limit_) widen(pixel);
    if (size_ == capacity_) grow();
    switch (form_) {
    case Form::compact:
        sift_up<CompactForm>(keys<CompactForm>(storage_), size_, CompactForm::key(intensity, pixel));
        break;
    case Form::packed:
        sift_up<PackedForm>(keys<PackedForm>(storage_), size_, PackedForm::key(intensity, pixel));
        break;
    case Form::wide:
        sift_up<WideForm>(keys<WideForm>(storage_), size_, WideForm::key(intensity, pixel));
        break;
    }
    ++size_;
}

Candidate CandidateQueue::pop()
{
    --size_;
    switch (form_) {
    case Form::compact: return CompactForm::candidate(take_root<CompactForm>(keys<CompactForm>(storage_), size_));
    case Form::packed: return PackedForm::candidate(take_root<PackedForm>(keys<PackedForm>(storage_), size_));
    case Form::wide: break;
    }
    return WideForm::candidate(take_root<WideForm>(keys<WideForm>(storage_), size_));
}

void CandidateQueue::prefetch_row_of_greatest(const uint64_t *neighbors,
                                              uint8_t n_neighbors) const
{
    uint64_t pixel = 0;
    switch (form_) {
    case Form::compact: pixel = CompactForm::candidate(keys<CompactForm>(storage_)[0]).pixel; break;
    case Form::packed: pixel = PackedForm::candidate(keys<PackedForm>(storage_)[0]).pixel; break;
    case Form::wide: pixel = keys<WideForm>(storage_)[0].pixel; break;
    }
    const uint64_t *row = neighbors + pixel * n_neighbors;
    __builtin_prefetch(row);
    __builtin_prefetch(row + n_neighbors - 1);
}

// ---------------------------------------------------------------------------
// Region growing
// ---------------------------------------------------------------------------

namespace {

// Labels are the seeds' 1-based positions and must stay positive in the
// signed 16-bit label image.
constexpr uint32_t max_regions = 32767;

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
};

// The contrast test of extract_mask_er: the reference image's value.
struct ReferenceTest {
    const uint8_t *ref_image;
    float contrast;
    bool accepts(uint64_t p, float mean) const
    {
        return !(static_cast<float>(ref_image[p]) < threshold_of(mean, contrast));
    }
};

struct LabelImage {
    const uint8_t *image;
    int16_t *labels;
    uint8_t *mask;
    const uint64_t *neighbors;
    uint8_t n_neighbors;

    // A pixel the caller excluded, or one an earlier region took.
    bool taken(uint64_t p) const { return labels[p] > 0 || mask[p] != 0; }
    bool free(uint64_t p) const { return labels[p] == 0 && mask[p] == 0; }
};

// Examine pixel p for region `label`: count it into the statistics, then
// reject it, or label it and queue its free neighbours.
template <class Test>
inline void examine(const LabelImage &img, const Test &test, int16_t label,
                    uint64_t p, RunningMean &stats, CandidateQueue &queue)
{
    img.labels[p] = label;
    const float mean = stats.add(img.image[p]);
    if (!test.accepts(p, mean)) {
        img.mask[p] = 1;
        img.labels[p] = 0;
        return;
    }
    if (img.n_neighbors == 0) return;  // neighbors may then be null
    const uint64_t *row = img.neighbors + p * img.n_neighbors;
    for (unsigned k = 0; k < img.n_neighbors; ++k) {
        const uint64_t n = row[k];
        if (img.free(n)) {
            // Its neighbour row is read when it is popped, usually much
            // later: ask for it now.
            __builtin_prefetch(img.neighbors + n * img.n_neighbors);
            queue.push(img.image[n], n);
            img.labels[n] = -1;
        }
    }
}

template <class Test>
void grow_regions(const LabelImage &img, const Test &test,
                  const uint64_t *seeds, uint32_t n_seeds)
{
    if (n_seeds == 0) return;
    const uint32_t n_regions = n_seeds < max_regions ? n_seeds : max_regions;
    CandidateQueue queue;
    for (uint32_t i = 0; i < n_regions; ++i) {
        const uint64_t seed = seeds[i];
        // Only a seed can be popped onto a taken pixel: a grown candidate
        // was free when queued and stays queued (-1) until it is popped.
        if (img.taken(seed)) continue;
        const auto label = static_cast<int16_t>(i + 1);
        RunningMean stats;
        examine(img, test, label, seed, stats, queue);
        while (!queue.empty()) {
            const uint64_t p = queue.pop().pixel;
            // The new greatest candidate is most likely the next to be
            // examined: start loading its neighbour row while this one is.
            if (!queue.empty() && img.n_neighbors != 0)
                queue.prefetch_row_of_greatest(img.neighbors, img.n_neighbors);
            examine(img, test, label, p, stats, queue);
        }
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
    grow_regions(LabelImage{image, labels, mask, neighbors, n_neighbors},
                 ImageTest{image, contrast, dark_level}, seeds, n_seeds);
}

extern "C" SEEDGROW_API void extract_mask_er(const uint8_t *image,
                                             const uint8_t *ref_image,
                                             int16_t *labels, uint8_t *mask,
                                             const uint64_t *seeds,
                                             const uint64_t *neighbors,
                                             uint32_t n_seeds, uint8_t n_neighbors,
                                             float contrast)
{
    grow_regions(LabelImage{image, labels, mask, neighbors, n_neighbors},
                 ReferenceTest{ref_image, contrast}, seeds, n_seeds);
}
