// Fuzz target: sg_grow_typed on uint16, int16 and float32 images (any bit
// patterns, NaN and infinities among them) with int16 or int32 labels,
// either test, caller presets in labels and mask. Each input runs through
// a 2-D 4-connected grid on one and three threads and through the grid's
// table; all must agree, and equal the typed transcription where it is
// linked in.
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "fuzz_input.h"
#include "seedgrow.h"
#ifdef GRIDKERNELS_FUZZ_REFERENCE
#include "grid_table.h"
#include "typed_growth_reference.h"
#endif

using namespace fuzz;

namespace {

template <class T>
T value_of(FuzzInput &in)
{
    // Mostly few distinct values (ties, plateaus), sometimes any bits.
    if constexpr (std::is_same<T, float>::value) {
        if (in.below(4) == 0) return in.raw_float();
        return static_cast<float>(static_cast<int>(in.below(16)) - 4) * 0.75f;
    } else {
        if (in.below(4) == 0) return static_cast<T>(in.u16());
        return static_cast<T>(static_cast<int>(in.below(16)) * 1000 - 4000);
    }
}

template <class T, class L>
void grow_case(FuzzInput &in)
{
    const uint64_t rows = 1 + in.below(9), cols = 1 + in.below(12), pixels = rows * cols;
    std::vector<T> image(pixels), ref(pixels);
    for (T &v : image) v = value_of<T>(in);
    for (T &v : ref) v = in.below(3) == 0 ? value_of<T>(in) : T{};
    if (in.below(2) == 0) ref = image;
    std::vector<L> labels(pixels, 0);
    std::vector<uint8_t> mask(pixels, 0);
    for (uint64_t k = in.below(6); k > 0; --k) {
        const uint64_t p = in.index_below(pixels);
        switch (in.below(4)) {
        case 0: labels[p] = static_cast<L>(1 + in.below(50)); break;
        case 1: labels[p] = -1; break;
        case 2: labels[p] = -5; break;
        default: mask[p] = static_cast<uint8_t>(1 + in.below(3)); break;
        }
    }
    std::vector<uint64_t> seeds(in.below(12));
    for (uint64_t &s : seeds) s = in.index_below(pixels);
    const bool reference = in.below(2) == 1;
    float contrast = in.below(3) == 0 ? in.raw_float() : static_cast<float>(in.below(64)) * 0x1p-12f;
    if (!std::is_same<T, float>::value && in.below(2) == 0) contrast *= 0x1p-12f;
    const float dark_level = in.below(3) == 0 ? in.raw_float() : static_cast<float>(value_of<T>(in));

    const std::vector<uint64_t> table = grid4_table(rows, cols);
    const uint32_t image_type = std::is_same<T, uint16_t>::value  ? SG_UINT16
                                : std::is_same<T, int16_t>::value ? SG_INT16
                                                                  : SG_FLOAT32;
    const uint32_t label_type = sizeof(L) == 4 ? SG_LABELS_INT32 : SG_LABELS_INT16;
    const sg_test test{reference ? uint32_t{SG_TEST_REFERENCE} : uint32_t{SG_TEST_IMAGE}, contrast,
                       dark_level, ref.data()};
    const auto n = static_cast<uint32_t>(seeds.size());

    struct Out {
        std::vector<L> labels;
        std::vector<uint8_t> mask;
    };
    auto through = [&](bool grid, int threads) {
        Out o{labels, mask};
        sg_neighbourhood nb{};
        nb.kind = grid ? SG_NEIGHBOURS_GRID : SG_NEIGHBOURS_TABLE;
        nb.n_neighbors = 4;
        nb.neighbors = table.data();
        nb.grid.ndim = 2;
        nb.grid.connectivity = 4;
        nb.grid.shape[0] = rows;
        nb.grid.shape[1] = cols;
        const gk_options options{sizeof(gk_options), threads, GK_PATH_AUTO};
        FUZZ_CHECK(sg_grow_typed(image.data(), image_type, &nb, &test, o.labels.data(), label_type,
                                 o.mask.data(), seeds.data(), n, &options) == GK_OK,
                   "a valid call succeeds");
        return o;
    };
    const Out on_table = through(false, 1);
    const Out on_grid = through(true, 1);
    const Out on_threads = through(true, 3);
    FUZZ_CHECK(on_grid.labels == on_table.labels && on_grid.mask == on_table.mask,
               "the grid gives its table's result");
    FUZZ_CHECK(on_threads.labels == on_table.labels && on_threads.mask == on_table.mask,
               "three threads give one thread's result");
#ifdef GRIDKERNELS_FUZZ_REFERENCE
    Out want{labels, mask};
    reference::grow_typed<T, L>(reference, image.data(), ref.data(), want.labels.data(),
                                want.mask.data(), seeds.data(), table.data(), n, 4, contrast,
                                dark_level);
    FUZZ_CHECK(want.labels == on_table.labels && want.mask == on_table.mask,
               "the library gives the transcription's result");
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const bool wide_labels = in.below(2) == 1;
    switch (in.below(3)) {
    case 0: wide_labels ? grow_case<uint16_t, int32_t>(in) : grow_case<uint16_t, int16_t>(in); break;
    case 1: wide_labels ? grow_case<int16_t, int32_t>(in) : grow_case<int16_t, int16_t>(in); break;
    default: wide_labels ? grow_case<float, int32_t>(in) : grow_case<float, int16_t>(in); break;
    }
    return 0;
}
