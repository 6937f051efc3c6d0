// Literal transcription of region growing on every image type (uint8,
// uint16, int16, float32) and label type (int16, int32): one binary
// max-heap of {label, value, pixel} for all regions, then pops until it is
// empty, with the running statistics and the contrast test as the library
// header states them per type. Values compare as numbers (so -0 equals
// +0); a NaN pixel is never queued nor examined.
#ifndef REFERENCE_TYPED_GROWTH_REFERENCE_H
#define REFERENCE_TYPED_GROWTH_REFERENCE_H

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace reference {

template <class T>
struct TypedElem {
    uint32_t label;
    T value;
    uint64_t pixel;
};

// The exact running sum of each type: integers for the integer types, a
// double for float32.
template <class T>
using TypedSum = std::conditional_t<std::is_same<T, float>::value, double,
                                    std::conditional_t<std::is_signed<T>::value, int64_t, uint64_t>>;

template <class T, class L>
void grow_typed(bool reference_test, const T *image, const T *ref_image, L *labels,
                uint8_t *mask, const uint64_t *seeds, const uint64_t *neighbors,
                uint32_t n_seeds, uint32_t n_neighbors, float contrast, float dark_level)
{
    auto less = [](const TypedElem<T> &a, const TypedElem<T> &b) {
        if (a.label != b.label) return a.label > b.label;
        if (a.value != b.value) return a.value < b.value;
        return a.pixel < b.pixel;
    };
    auto is_nan = [](T v) { return v != v; };
    std::vector<TypedElem<T>> heap;
    const uint32_t max_labels = static_cast<uint32_t>(std::numeric_limits<L>::max());
    const uint32_t used = n_seeds < max_labels ? n_seeds : max_labels;
    for (uint32_t i = 1; i <= used; ++i) {
        const uint64_t s = seeds[i - 1];
        if (is_nan(image[s])) continue;
        heap.push_back(TypedElem<T>{i, image[s], s});
        std::push_heap(heap.begin(), heap.end(), less);
    }
    uint32_t previous_label = 1;
    uint64_t count = 0;
    TypedSum<T> sum = 0;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), less);
        const TypedElem<T> top = heap.back();
        heap.pop_back();
        const uint64_t p = top.pixel;
        if (labels[p] > 0 || mask[p] != 0) continue;
        if (top.label == previous_label) {
            count = count + 1;
        } else {
            count = 1;
            sum = 0;
        }
        labels[p] = static_cast<L>(top.label);
        sum = sum + static_cast<TypedSum<T>>(image[p]);
        const float mean = static_cast<float>(sum) / static_cast<float>(count);
        float coefficient = contrast;
        if (!reference_test && dark_level > mean) coefficient = contrast * 0.5f;
        const float t = coefficient * mean;
        const float u = 1 - t;
        const float threshold = mean * u;
        const T tested = reference_test ? ref_image[p] : image[p];
        if (static_cast<float>(tested) < threshold) {
            mask[p] = 1;
            labels[p] = 0;
        } else {
            for (uint32_t k = 0; k < n_neighbors; ++k) {
                const uint64_t n = neighbors[p * n_neighbors + k];
                if (labels[n] == 0 && mask[n] == 0 && !is_nan(image[n])) {
                    heap.push_back(TypedElem<T>{top.label, image[n], n});
                    std::push_heap(heap.begin(), heap.end(), less);
                    labels[n] = -1;
                }
            }
        }
        previous_label = top.label;
    }
}

}  // namespace reference

#endif
