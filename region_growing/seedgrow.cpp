// The exports of libseedgrow: the candidate ordering, the plain exports,
// and sg_grow with the four status functions it stands for (the checks,
// a cancel before the call, one thread or several).
#include "seedgrow.h"

#include "call_setup.h"
#include "concurrent_growth.h"
#include "grid_neighbours.h"
#include "serial_growth.h"
#include "table_neighbours.h"

#include <cstdint>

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
namespace {

// ---------------------------------------------------------------------------
// The status entry points
// ---------------------------------------------------------------------------

// Runs the growth with an undo record, on the threads the options ask for.
// A cancel flag set before the call stops it before anything is written.
template <class Neighbours, class Test>
gk_status grow_with_status(const CallInputs<Neighbours, Test> &g, int16_t *labels, uint8_t *mask,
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

// The growth through the neighbourhood the call names, with `test`.
template <class Test>
gk_status grow_through(const sg_neighbourhood &nb, uint32_t radius, const uint8_t *image,
                       const Test &test, int16_t *labels, uint8_t *mask, const uint64_t *seeds,
                       uint32_t n_seeds, const gridkernels_internal::CallSetup &setup)
{
    if (nb.kind == SG_NEIGHBOURS_GRID) {
        // The offset lists may run out of memory: nothing is written yet.
        const CallInputs<GridNeighbours, Test> g{image, GridNeighbours(nb.grid, radius), test};
        return grow_with_status(g, labels, mask, seeds, n_seeds, setup);
    }
    const TableNeighbours table{nb.neighbors, static_cast<uint8_t>(nb.n_neighbors)};
    return grow_with_status(CallInputs<TableNeighbours, Test>{image, table, test}, labels, mask,
                            seeds, n_seeds, setup);
}

// sg_grow and the four functions it stands for: the checks, in the order
// the header gives, then the growth. Region growing has a single code
// path, the portable one: vector_path is checked and otherwise unused.
gk_status grow_call(const uint8_t *image, const sg_neighbourhood *nb, const sg_test *test,
                    int16_t *labels, uint8_t *mask, const uint64_t *seeds, uint32_t n_seeds,
                    const gk_options *options) noexcept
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

        if (n_seeds == 0) return setup.cancelled() ? GK_CANCELLED : GK_OK;
        if (!image || !labels || !mask || !seeds || (reference && !test->ref_image) ||
            (!on_grid && nb->n_neighbors != 0 && !nb->neighbors))
            return GK_ERR_ARGUMENT;
        if (on_grid)
            for (uint32_t i = 0; i < regions_of(n_seeds); ++i)
                if (seeds[i] >= pixels) return GK_ERR_ARGUMENT;

        if (reference)
            return grow_through(*nb, radius, image, ReferenceTest{test->ref_image, test->contrast},
                                labels, mask, seeds, n_seeds, setup);
        return grow_through(*nb, radius, image,
                            ImageTest{image, test->contrast, test->dark_level}, labels, mask,
                            seeds, n_seeds, setup);
    });
}

sg_neighbourhood table_neighbourhood(const uint64_t *neighbors, uint8_t n_neighbors)
{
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
    grow_regions(CallInputs<TableNeighbours, ImageTest>{image, {neighbors, n_neighbors},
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
    grow_regions(CallInputs<TableNeighbours, ReferenceTest>{image, {neighbors, n_neighbors},
                                                        {ref_image, contrast}},
                 Canvas{labels, mask}, seeds, n_seeds, undo, watch);
}

extern "C" SEEDGROW_API gk_status sg_grow(const uint8_t *image,
                                          const sg_neighbourhood *neighbourhood,
                                          const sg_test *test, int16_t *labels, uint8_t *mask,
                                          const uint64_t *seeds, uint32_t n_seeds,
                                          const gk_options *options)
{
    return grow_call(image, neighbourhood, test, labels, mask, seeds, n_seeds, options);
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
    return grow_call(image, &nb, &test, labels, mask, seeds, n_seeds, options);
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
    return grow_call(image, &nb, &test, labels, mask, seeds, n_seeds, options);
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
    return grow_call(image, &nb, &test, labels, mask, seeds, n_seeds, options);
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
    return grow_call(image, &nb, &test, labels, mask, seeds, n_seeds, options);
}
