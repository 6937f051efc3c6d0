// The exports of libseedgrow: the candidate ordering, the plain exports,
// and sg_grow with the four status functions it stands for (the checks,
// a cancel before the call, one thread or several).
#include "seedgrow.h"

#include "call_setup.h"
#include "concurrent_growth.h"
#include "grid_neighbours.h"
#include "in_place_growth.h"
#include "serial_growth.h"
#include "table_neighbours.h"

#include <cstdint>

// ---------------------------------------------------------------------------
// The candidate ordering
// ---------------------------------------------------------------------------

SEEDGROW_API bool operator<(Heap_elem a, Heap_elem b)
{
    // The order is written for a max-queue, so a "greater" element is examined sooner. The label
    // comparison is turned round to let the lowest label win: with labels 2 and 1, a.label >
    // b.label holds, a counts as less, and label 1 goes first whatever the intensities are.
    if (a.label != b.label) return a.label > b.label;
    if (a.intensity != b.intensity) return a.intensity < b.intensity;
    // Among equal labels and intensities the higher index is the greater. Two identical elements
    // compare false both ways, as a strict ordering requires.
    return a.pixel < b.pixel;
}

namespace seedgrow_internal {
namespace {

// ---------------------------------------------------------------------------
// The status entry points
// ---------------------------------------------------------------------------

// Runs the growth with an undo record, on the threads the options ask for.
// A cancel flag set before the call stops it before anything is written.
template <class Neighbours, class Test, class L>
gk_status grow_with_status(const CallInputs<Neighbours, Test> &g, L *labels, uint8_t *mask,
                           const uint64_t *seeds, uint32_t n_seeds,
                           const gridkernels_internal::CallSetup &setup)
{
    if (setup.cancelled()) return GK_CANCELLED;
    const int threads = setup.threads;
    const uint32_t n_regions = regions_of<L>(n_seeds);
    if (threads > 1 && n_regions > 1) {
        const int team = threads < static_cast<int>(n_regions) ? threads
                                                               : static_cast<int>(n_regions);
        // A grid gives its pixel count, so every pixel can have an owner
        // word: regions grow in place. A table gives none.
        if constexpr (std::is_same<Neighbours, GridNeighbours>::value)
            return grow_in_place(g, labels, mask, seeds, n_regions, team, setup);
        else
            return grow_concurrently(g, SharedCanvas<L>{labels, mask}, seeds, n_regions, team,
                                     setup);
    }
    UndoRecord undo;
    HostWatch watch(setup);
    return grow_regions(g, Canvas<L>{labels, mask}, seeds, n_seeds, undo, watch) ? GK_OK
                                                                                 : GK_CANCELLED;
}

// The arrays of one call, their element types resolved.
template <class T, class L>
struct TypedArrays {
    const T *image;
    const T *ref_image;
    L *labels;
    uint8_t *mask;
};

// The growth through the neighbourhood the call names, with `test`.
template <class Test, class T, class L>
gk_status grow_through(const sg_neighbourhood &nb, uint32_t radius, const TypedArrays<T, L> &a,
                       const Test &test, const uint64_t *seeds, uint32_t n_seeds,
                       const gridkernels_internal::CallSetup &setup)
{
    if (nb.kind == SG_NEIGHBOURS_GRID) {
        // The offset lists may run out of memory: nothing is written yet.
        const CallInputs<GridNeighbours, Test> g{a.image, GridNeighbours(nb.grid, radius), test};
        return grow_with_status(g, a.labels, a.mask, seeds, n_seeds, setup);
    }
    const TableNeighbours table{nb.neighbors, static_cast<uint8_t>(nb.n_neighbors)};
    return grow_with_status(CallInputs<TableNeighbours, Test>{a.image, table, test}, a.labels,
                            a.mask, seeds, n_seeds, setup);
}

// The growth with the test the call names.
template <class T, class L>
gk_status grow_typed(const sg_neighbourhood &nb, uint32_t radius, const sg_test &test,
                     const TypedArrays<T, L> &a, const uint64_t *seeds, uint32_t n_seeds,
                     const gridkernels_internal::CallSetup &setup)
{
    if (test.kind == SG_TEST_REFERENCE)
        return grow_through(nb, radius, a, ReferenceTest<T>{a.ref_image, test.contrast}, seeds,
                            n_seeds, setup);
    return grow_through(nb, radius, a, ImageTest<T>{a.image, test.contrast, test.dark_level},
                        seeds, n_seeds, setup);
}

template <class L>
gk_status grow_labels(uint32_t image_type, const void *image, const sg_neighbourhood &nb,
                      uint32_t radius, const sg_test &test, L *labels, uint8_t *mask,
                      const uint64_t *seeds, uint32_t n_seeds,
                      const gridkernels_internal::CallSetup &setup)
{
    auto as = [&](auto zero) {
        using T = decltype(zero);
        const TypedArrays<T, L> a{static_cast<const T *>(image),
                                  static_cast<const T *>(test.ref_image), labels, mask};
        return grow_typed(nb, radius, test, a, seeds, n_seeds, setup);
    };
    switch (image_type) {
    case SG_UINT16: return as(uint16_t{});
    case SG_INT16: return as(int16_t{});
    case SG_FLOAT32: return as(float{});
    default: return as(uint8_t{});
    }
}

bool known_image_type(uint32_t t)
{
    return t == SG_UINT8 || t == SG_UINT16 || t == SG_INT16 || t == SG_FLOAT32;
}

// sg_grow_typed and the functions it stands for: the checks, in the order
// the header gives, then the growth. Region growing has a single code
// path, the portable one: vector_path is checked and otherwise unused.
gk_status grow_call(const void *image, uint32_t image_type, const sg_neighbourhood *nb,
                    const sg_test *test, void *labels, uint32_t label_type, uint8_t *mask,
                    const uint64_t *seeds, uint32_t n_seeds, const gk_options *options) noexcept
{
    return gridkernels_internal::guarded_call([&]() -> gk_status {
        gridkernels_internal::CallSetup setup;
        if (gridkernels_internal::read_options(options, setup) != GK_OK || nb == nullptr ||
            test == nullptr)
            return GK_ERR_ARGUMENT;
        uint64_t pixels = 0;
        uint32_t radius = 0;
        const bool on_grid = nb->kind == SG_NEIGHBOURS_GRID;
        if (on_grid ? !GridNeighbours::check(nb->grid, pixels, radius)
                    : nb->kind != SG_NEIGHBOURS_TABLE || nb->n_neighbors > UINT8_MAX)
            return GK_ERR_ARGUMENT;
        const bool reference = test->kind == SG_TEST_REFERENCE;
        if (!reference && test->kind != SG_TEST_IMAGE) return GK_ERR_ARGUMENT;
        if (!known_image_type(image_type) ||
            (label_type != SG_LABELS_INT16 && label_type != SG_LABELS_INT32))
            return GK_ERR_ARGUMENT;
        const bool wide_labels = label_type == SG_LABELS_INT32;

        if (n_seeds == 0) return setup.cancelled() ? GK_CANCELLED : GK_OK;
        if (!image || !labels || !mask || !seeds || (reference && !test->ref_image) ||
            (!on_grid && nb->n_neighbors != 0 && !nb->neighbors))
            return GK_ERR_ARGUMENT;
        if (on_grid) {
            const uint32_t n_regions =
                wide_labels ? regions_of<int32_t>(n_seeds) : regions_of<int16_t>(n_seeds);
            for (uint32_t i = 0; i < n_regions; ++i)
                if (seeds[i] >= pixels) return GK_ERR_ARGUMENT;
        }
        if (wide_labels)
            return grow_labels(image_type, image, *nb, radius, *test, static_cast<int32_t *>(labels),
                               mask, seeds, n_seeds, setup);
        return grow_labels(image_type, image, *nb, radius, *test, static_cast<int16_t *>(labels),
                           mask, seeds, n_seeds, setup);
    });
}

sg_neighbourhood table_neighbourhood(const uint64_t *neighbors, uint8_t n_neighbors)
{
    // Value-initialised, so that what this kind does not set is zero rather than indeterminate.
    // The table itself is not copied and must stay alive during the call.
    sg_neighbourhood nb{};
    nb.kind = SG_NEIGHBOURS_TABLE;
    nb.n_neighbors = n_neighbors;
    nb.neighbors = neighbors;
    return nb;
}

sg_neighbourhood grid_neighbourhood(const sg_grid &grid)
{
    sg_neighbourhood nb{};
    nb.kind = SG_NEIGHBOURS_GRID;
    nb.grid = grid;
    return nb;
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
    grow_regions(CallInputs<TableNeighbours, ImageTest<uint8_t>>{image, {neighbors, n_neighbors},
                                                             {image, contrast, dark_level}},
                 Canvas<int16_t>{labels, mask}, seeds, n_seeds, undo, watch);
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
    grow_regions(CallInputs<TableNeighbours, ReferenceTest<uint8_t>>{image, {neighbors, n_neighbors},
                                                                 {ref_image, contrast}},
                 Canvas<int16_t>{labels, mask}, seeds, n_seeds, undo, watch);
}

extern "C" SEEDGROW_API gk_status sg_grow(const uint8_t *image,
                                          const sg_neighbourhood *neighbourhood,
                                          const sg_test *test, int16_t *labels, uint8_t *mask,
                                          const uint64_t *seeds, uint32_t n_seeds,
                                          const gk_options *options)
{
    return grow_call(image, SG_UINT8, neighbourhood, test, labels, SG_LABELS_INT16, mask, seeds,
                     n_seeds, options);
}

extern "C" SEEDGROW_API gk_status sg_grow_typed(const void *image, uint32_t image_type,
                                                const sg_neighbourhood *neighbourhood,
                                                const sg_test *test, void *labels,
                                                uint32_t label_type, uint8_t *mask,
                                                const uint64_t *seeds, uint32_t n_seeds,
                                                const gk_options *options)
{
    return grow_call(image, image_type, neighbourhood, test, labels, label_type, mask, seeds,
                     n_seeds, options);
}

extern "C" SEEDGROW_API gk_status sg_extract_mask(const uint8_t *image, int16_t *labels,
                                                  uint8_t *mask, const uint64_t *seeds,
                                                  const uint64_t *neighbors,
                                                  uint32_t n_seeds, uint8_t n_neighbors,
                                                  float contrast, float dark_level,
                                                  const gk_options *options)
{
    const sg_neighbourhood nb = table_neighbourhood(neighbors, n_neighbors);
    const sg_test test{SG_TEST_IMAGE, contrast, dark_level, nullptr};
    return grow_call(image, SG_UINT8, &nb, &test, labels, SG_LABELS_INT16, mask, seeds, n_seeds,
                     options);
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
    const sg_neighbourhood nb = table_neighbourhood(neighbors, n_neighbors);
    const sg_test test{SG_TEST_REFERENCE, contrast, 0.0f, ref_image};
    return grow_call(image, SG_UINT8, &nb, &test, labels, SG_LABELS_INT16, mask, seeds, n_seeds,
                     options);
}

extern "C" SEEDGROW_API gk_status sg_extract_mask_grid(const uint8_t *image, int16_t *labels,
                                                       uint8_t *mask, const uint64_t *seeds,
                                                       uint32_t n_seeds, const sg_grid *grid,
                                                       float contrast, float dark_level,
                                                       const gk_options *options)
{
    if (grid == nullptr) return GK_ERR_ARGUMENT;
    const sg_neighbourhood nb = grid_neighbourhood(*grid);
    const sg_test test{SG_TEST_IMAGE, contrast, dark_level, nullptr};
    return grow_call(image, SG_UINT8, &nb, &test, labels, SG_LABELS_INT16, mask, seeds, n_seeds,
                     options);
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
    if (grid == nullptr) return GK_ERR_ARGUMENT;
    const sg_neighbourhood nb = grid_neighbourhood(*grid);
    const sg_test test{SG_TEST_REFERENCE, contrast, 0.0f, ref_image};
    return grow_call(image, SG_UINT8, &nb, &test, labels, SG_LABELS_INT16, mask, seeds, n_seeds,
                     options);
}
