// The exports of libseedgrow: the candidate ordering, the plain exports,
// and the status entry points' checks, cancel and status mapping.
#define SEEDGROW_API __attribute__((visibility("default")))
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
        return grow_with_status(CallInputs<TableNeighbours, Test>{image, {neighbors, n_neighbors}, test},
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
        const CallInputs<GridNeighbours, Test> g{image, GridNeighbours(*grid, radius), test};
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

