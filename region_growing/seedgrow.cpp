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

CandidateQueue::~CandidateQueue()
{
    for (Heap &heap : heaps_) ::operator delete(heap.data);
}

size_t CandidateQueue::capacity() const
{
    size_t total = 0;
    for (const Heap &heap : heaps_) total += heap.capacity;
    return total;
}

void CandidateQueue::grow(Heap &heap)
{
    const size_t capacity = heap.capacity == 0 ? 1 : 2 * heap.capacity;
    if (capacity > SIZE_MAX / sizeof(uint64_t)) throw std::bad_alloc();
    auto *data = static_cast<uint64_t *>(::operator new(capacity * sizeof(uint64_t)));
    if (heap.size != 0) std::memcpy(data, heap.data, heap.size * sizeof(uint64_t));
    ::operator delete(heap.data);
    heap.data = data;
    heap.capacity = capacity;
}

void CandidateQueue::push(uint8_t intensity, uint64_t pixel)
{
    Heap &heap = heaps_[intensity];
    if (heap.size == heap.capacity) grow(heap);
    // Sift up: larger pixel indices towards the root.
    uint64_t *a = heap.data;
    size_t hole = heap.size++;
    while (hole > 0) {
        const size_t parent = (hole - 1) / 2;
        if (!(a[parent] < pixel)) break;
        a[hole] = a[parent];
        hole = parent;
    }
    a[hole] = pixel;
    occupied_[intensity >> 6] |= uint64_t{1} << (intensity & 63);
    ++size_;
}

int CandidateQueue::brightest() const
{
    for (int w = 3; w >= 0; --w)
        if (occupied_[w] != 0) return w * 64 + 63 - __builtin_clzll(occupied_[w]);
    return -1;
}

Candidate CandidateQueue::pop()
{
    const int intensity = brightest();
    Heap &heap = heaps_[intensity];
    uint64_t *a = heap.data;
    const uint64_t top = a[0];
    // Sift the last element down from the root.
    const uint64_t last = a[--heap.size];
    const size_t n = heap.size;
    size_t hole = 0;
    for (;;) {
        size_t child = 2 * hole + 1;
        if (child >= n) break;
        if (child + 1 < n && a[child] < a[child + 1]) ++child;
        if (!(last < a[child])) break;
        a[hole] = a[child];
        hole = child;
    }
    if (n != 0) a[hole] = last;
    else occupied_[intensity >> 6] &= ~(uint64_t{1} << (intensity & 63));
    --size_;
    return Candidate{static_cast<uint8_t>(intensity), top};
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
        while (!queue.empty())
            examine(img, test, label, queue.pop().pixel, stats, queue);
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
