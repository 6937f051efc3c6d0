// Literal transcription of region growing: every seed pushed onto one
// binary max-heap of Heap_elem (the standard heap algorithms over a
// growable array), then pops until the heap is empty, with the running
// statistics and the contrast test exactly as the algorithm states them.
#include "reference.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "seedgrow.h"

namespace reference {
namespace {

// Grows labelled regions from seeds, one region after another, by always examining the top
// candidate of a single heap. Both exported functions forward to grow, which differs between them
// only in the pixel value tested and in the dark-level rule. An accepted pixel keeps its label and
// queues its free neighbours; a rejected one is masked and spreads no further. The peak heap size
// is kept per thread and restarts with each call.
thread_local uint64_t peak_queue_length = 0;

// The candidate ordering, transcribed on its own so that the reference does
// not depend on the library's exported operator.
bool heap_less(Heap_elem a, Heap_elem b)
{
    // The lower label wins, so a region is exhausted before the next seed is popped. Within a
    // region the brightest pixel comes first, then the highest index, which makes the pop order
    // independent of the heap's layout.
    if (a.label != b.label) return a.label > b.label;
    if (a.intensity != b.intensity) return a.intensity < b.intensity;
    return a.pixel < b.pixel;
}

enum class Variant { image_test, reference_test };

void grow(Variant variant, const uint8_t *image, const uint8_t *ref_image,
          int16_t *labels, uint8_t *mask, const uint64_t *seeds,
          const uint64_t *neighbors, uint32_t n_seeds, uint8_t n_neighbors,
          float contrast, float dark_level)
{
    peak_queue_length = 0;
    if (n_seeds == 0) return;
    std::vector<Heap_elem> heap;
    uint32_t used_seeds = n_seeds;
    // Labels are stored as int16_t, so seeds past 32767 are ignored.
    if (used_seeds > 32767) used_seeds = 32767;
    for (uint32_t i = 1; i <= used_seeds; ++i) {
        const uint64_t s = seeds[i - 1];
        // Seeds are queued without marking labels, so a pixel can be queued again as a neighbour
        // or a repeated seed; the check after the pop discards it once it is settled.
        heap.push_back(Heap_elem{static_cast<uint16_t>(i), image[s], s});
        std::push_heap(heap.begin(), heap.end(), heap_less);
        if (heap.size() > peak_queue_length) peak_queue_length = heap.size();
    }
    uint16_t previous_label = 1;
    uint64_t count = 0;
    uint64_t sum = 0;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), heap_less);
        const Heap_elem top = heap.back();
        heap.pop_back();
        const uint16_t L = top.label;
        const uint64_t p = top.pixel;
        if (labels[p] > 0 || mask[p] != 0) continue;
        if (L == previous_label) {
            count = count + 1;
        } else {
            // A new label restarts the statistics. Skipped candidates never reach this point, so a
            // seed already taken by an earlier region changes nothing.
            count = 1;
            sum = 0;
        }
        labels[p] = static_cast<int16_t>(L);
        // The pixel enters count and sum before it is tested, and stays in them even when it is
        // rejected.
        sum = sum + image[p];
        const float mean = static_cast<float>(sum) / static_cast<float>(count);
        float coefficient = contrast;
        if (variant == Variant::image_test && dark_level > mean) coefficient = contrast * 0.5f;
        float t;
        if (variant == Variant::image_test)
            t = coefficient * mean;
        else
            t = mean * contrast;
        const float u = 1 - t;
        // The threshold is mean * (1 - coefficient * mean). Mean 150 with coefficient 0.004 gives
        // 150 * 0.4 = 60; halving the coefficient raises it to 105.
        const float threshold = mean * u;
        const uint8_t tested = variant == Variant::image_test ? image[p] : ref_image[p];
        if (static_cast<float>(tested) < threshold) {
            mask[p] = 1;
            labels[p] = 0;
        } else {
            for (uint32_t k = 0; k < n_neighbors; ++k) {
                // Row p of the table holds n_neighbors entries, all used as pixel indices without
                // a bounds check.
                const uint64_t n = neighbors[p * n_neighbors + k];
                if (labels[n] == 0 && mask[n] == 0) {
                    heap.push_back(Heap_elem{L, image[n], n});
                    std::push_heap(heap.begin(), heap.end(), heap_less);
                    if (heap.size() > peak_queue_length) peak_queue_length = heap.size();
                    // Marks the pixel as queued so that no other neighbour pushes it again; its
                    // own pop replaces the -1 with a label or with 0 and a mask.
                    labels[n] = -1;
                }
            }
        }
        previous_label = L;
    }
}

}  // namespace

uint64_t last_peak_queue_length() { return peak_queue_length; }

void extract_mask(const uint8_t *image, int16_t *labels, uint8_t *mask,
                  const uint64_t *seeds, const uint64_t *neighbors,
                  uint32_t n_seeds, uint8_t n_neighbors, float contrast,
                  float dark_level)
{
    grow(Variant::image_test, image, nullptr, labels, mask, seeds, neighbors,
         n_seeds, n_neighbors, contrast, dark_level);
}

void extract_mask_er(const uint8_t *image, const uint8_t *ref_image,
                     int16_t *labels, uint8_t *mask, const uint64_t *seeds,
                     const uint64_t *neighbors, uint32_t n_seeds,
                     uint8_t n_neighbors, float contrast)
{
    // The dark level passed here is never read, because the reference variant skips that
    // comparison.
    grow(Variant::reference_test, image, ref_image, labels, mask, seeds,
         neighbors, n_seeds, n_neighbors, contrast, 0);
}

}  // namespace reference
