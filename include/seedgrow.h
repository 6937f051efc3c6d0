/*
 * seedgrow.h - seeded region growing over an 8-bit image
 *
 * One labelled region is grown per seed, region after region in seed order,
 * through a neighbour table the caller supplies, so the same routine serves
 * any grid, connectivity or graph. Within a region the brightest waiting
 * candidate is examined first (equal intensities: the higher pixel index
 * first). An examined pixel joins its region's running statistics (an
 * integer count and sum of image values, rejected pixels included) and is
 * then tested against
 *
 *     mean      = (float)sum / (float)count
 *     threshold = mean * (1 - c * mean)      three float operations, in
 *                                            this order, no fused
 *                                            multiply-add
 *
 * A pixel whose tested value is below the threshold (strictly) is rejected:
 * labels[p] = 0 and mask[p] = 1. Otherwise it keeps its label and queues
 * every neighbour n with labels[n] == 0 and mask[n] == 0, writing
 * labels[n] = -1 when it does. A NaN threshold accepts.
 *
 * Pixels are flat indices (uint64_t) shared by image, ref_image, labels,
 * mask and the rows of neighbors. The library is never told the image size.
 *
 * Label image (int16_t per pixel)
 * -------------------------------
 *    0   free: examined when popped, may be queued
 *   -1   queued by the call (written by the call, gone when it returns)
 *   >0   member of the region with that label: never examined or queued
 *   other negative values: only when the caller supplies them; examined
 *        when popped, never queued
 * A pixel with a nonzero mask byte is never examined or queued either. On
 * return every pixel the call examined holds its region's label, or 0 with
 * mask 1; every other pixel keeps its values. Label i + 1 belongs to the
 * seed at position i. A seed whose pixel is excluded or already taken by an
 * earlier region gives an empty region: its label is written nowhere.
 *
 * Arguments shared by both exports
 * --------------------------------
 *   image       intensities: the queue priority and the running statistics
 *   labels      the label image above, read and written
 *   mask        0 open; nonzero excluded. 1 is written at rejected pixels;
 *               no mark is ever cleared
 *   seeds       n_seeds seed pixel indices
 *   neighbors   neighbour table: entry k of pixel p at p*n_neighbors + k;
 *               every entry is a pixel index (there is no sentinel)
 *   n_seeds     number of seeds. Only the first 32767 grow regions (their
 *               labels must fit the signed 16-bit label image); later seeds
 *               are ignored and nothing is written for them. 0 returns at
 *               once: nothing is read, written or allocated.
 *   n_neighbors entries per pixel in neighbors. With 0, neighbors is never
 *               read (it may be NULL) and each region is at most its seed.
 *   contrast    coefficient of the contrast test
 *
 * What the caller guarantees (nothing is checked)
 * -----------------------------------------------
 *  - every index in seeds and in every neighbour row that is read is a
 *    valid pixel index, and image, ref_image, labels and mask hold an
 *    element for each;
 *  - neighbors holds a full row for every pixel that can be accepted (in
 *    practice pixel count * n_neighbors entries).
 *
 * Memory
 * ------
 * The plain exports allocate only the candidate queue, made per call, growing by
 * doubling and released before the call returns. If it cannot grow, its
 * storage is released and std::bad_alloc propagates out of the call (the
 * exports are not noexcept; a C host must make sure that cannot happen or
 * call from C++). labels and mask then keep the changes made so far,
 * including -1 marks of pixels that were still queued.
 *
 * The exports keep no global state and are reentrant: concurrent calls are
 * safe as long as they share no labels or mask array.
 */
#ifndef SEEDGROW_H
#define SEEDGROW_H

#include <stdint.h>

#include "gridkernels.h"

#ifndef SEEDGROW_API
#  define SEEDGROW_API GRIDKERNELS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * extract_mask - grow regions, testing image itself (9 arguments).
 *   dark_level  when dark_level > mean (strictly; false for NaN), the test
 *               uses contrast * 0.5 instead of contrast.
 * The tested value is (float)image[p].
 */
SEEDGROW_API void extract_mask(const uint8_t *image, int16_t *labels,
                               uint8_t *mask, const uint64_t *seeds,
                               const uint64_t *neighbors, uint32_t n_seeds,
                               uint8_t n_neighbors, float contrast,
                               float dark_level);

/*
 * extract_mask_er - grow regions as extract_mask does, but test a second
 * image (9 arguments).
 *   ref_image   the value tested at each examined pixel, indexed like image.
 * The queue order and the running mean still come from image; the
 * coefficient is always contrast. A seed can therefore be rejected, which
 * leaves its region empty. With ref_image equal to image the result is that
 * of extract_mask with dark_level 0.
 */
SEEDGROW_API void extract_mask_er(const uint8_t *image,
                                  const uint8_t *ref_image, int16_t *labels,
                                  uint8_t *mask, const uint64_t *seeds,
                                  const uint64_t *neighbors, uint32_t n_seeds,
                                  uint8_t n_neighbors, float contrast);

/* ======================================================================
 * Extended interface
 *
 * Status results (see gridkernels.h) instead of exceptions, threads, and
 * neighbours computed on an n-dimensional image grid instead of read from
 * a table. When they succeed the results are exactly those of the plain
 * exports (on a grid: called with the table that lists, for each pixel,
 * its grid neighbours and the pixel itself where one lies outside).
 *
 * Out of memory (GK_ERR_NO_MEMORY): labels and mask hold no -1 mark; every
 * pixel holds either its value from before the call or its final value
 * from a region that was completed (all regions before the one that ran
 * out are complete; that one and all later ones left no trace). In other
 * words they hold exactly what the plain export leaves when given only the
 * seeds before the region that ran out.
 *
 * To undo a region these calls keep, beside the candidate queue, a record
 * of the pixels the current region queued (each as its difference from
 * the one queued before, in 1 to 10 bytes, 1 to 3 on image grids; the
 * storage of the largest region so far, released before the call
 * returns).
 *
 * Threads (options->threads > 1, or -1): the result is bit for bit that of
 * one thread, for every thread count. Regions are committed one at a time
 * in seed order. On a grid the threads grow regions ahead of their turn in
 * the caller's arrays themselves: each pixel has a 4-byte owner word (the
 * region that queued it), a region takes a free pixel by an atomic
 * compare-and-swap of that word, takes a pixel of a later region by making
 * that region start again at its turn, and counts on the earlier regions
 * whose pixels it meets; it is committed as it lies if those regions are
 * committed as it saw them, and grown again at its turn otherwise. A region
 * at its turn past 65536 examined pixels grows on alone once no other is
 * being grown ahead. Extra memory on a grid: the owner words, in tiles of
 * 4096 pixels (16 KiB) made where growth reaches, up to 4 bytes per pixel;
 * about 60 bytes per region; per thread a candidate queue as above and the list of
 * the pixels each region it grew took (about 1 to 3 bytes per pixel).
 * Through a table (no pixel count) the other threads grow later regions
 * ahead on private state (a hash map of the pixels the region read or
 * wrote), and a region grown ahead is copied in at its turn only if
 * nothing it read has changed since; otherwise, or if it touched more than
 * 8192 pixels, it is grown again in place (so regions larger than that
 * grow one at a time). Once 64 regions grown ahead have been put in place
 * and they average fewer than 64 examined pixels, the other threads stop
 * growing ahead and the remaining regions are grown in place one after
 * another (tiny regions cost more to grow ahead and check than to grow).
 * That extra memory follows what the regions touch, not the image size:
 * per thread a candidate queue and undo record as above, and for each
 * region grown ahead and not yet in place (at most 32 times the thread
 * count at a time) 400 bytes per block of 64 consecutive pixel indices it
 * touched (528 with int32 labels), at most 512 blocks (200 KB; 264 KB).
 * Every thread is started before
 * any work; if one cannot be, GK_ERR_THREADS with nothing written. Out
 * of memory on threads leaves the state described above.
 *
 * Cancel flag (options->cancel): read between regions and, within a
 * region, every 4096 examined pixels. Once it is seen set, the region in
 * progress is undone as out of memory undoes it and the call returns
 * GK_CANCELLED: labels and mask hold exactly what the plain export leaves
 * when given only the first k seeds, for some k (no -1 mark). On threads
 * regions are put in place in seed order, so the same holds: the regions
 * put in place are kept, those grown ahead and not yet in place are
 * dropped. A flag set before the call returns GK_CANCELLED after the
 * arguments are checked, with nothing written (also with n_seeds 0).
 *
 * Progress counter (options->progress): examined pixels, rejected ones
 * included. Those of a region grown in place are added every 4096 and at
 * the region's end; those of a region grown ahead when it is put in
 * place. A call that is not cancelled adds exactly the pixels it examined
 * (the pixels whose label or mask it changed), on every thread count; a
 * cancelled one may also have added pixels of the region it undid.
 *
 * Arguments checked (GK_ERR_ARGUMENT, nothing written): the options
 * (threads as in gridkernels.h; vector_path one of GK_PATH_*, otherwise
 * unused: region growing has one portable code path); with
 * n_seeds > 0, a NULL array the call reads. n_seeds == 0 returns GK_OK at
 * once after the options (and the grid) are checked: no array is read.
 * ====================================================================== */

#define SG_MAX_DIMS 8

/*
 * An image grid. Pixels are flat row-major indices (the last axis varies
 * fastest); the pixel count is the product of shape, which must fit in 64
 * bits. connectivity is the number of neighbours of an interior pixel:
 * the offsets in {-1, 0, 1}^ndim with at most r nonzero components, for
 * some r in 1..ndim: 2 in 1-D; 4 or 8 in 2-D; 6, 18 or 26 in 3-D.
 */
typedef struct sg_grid {
    uint32_t ndim;
    uint32_t connectivity;
    uint64_t shape[SG_MAX_DIMS];
} sg_grid;

/* extract_mask and extract_mask_er with a status result. Returns GK_OK,
 * GK_ERR_ARGUMENT (a required pointer is NULL), GK_ERR_NO_MEMORY,
 * GK_ERR_THREADS or GK_CANCELLED. */
SEEDGROW_API gk_status sg_extract_mask(const uint8_t *image, int16_t *labels,
                                       uint8_t *mask, const uint64_t *seeds,
                                       const uint64_t *neighbors,
                                       uint32_t n_seeds, uint8_t n_neighbors,
                                       float contrast, float dark_level,
                                       const gk_options *options);
SEEDGROW_API gk_status sg_extract_mask_er(const uint8_t *image,
                                          const uint8_t *ref_image,
                                          int16_t *labels, uint8_t *mask,
                                          const uint64_t *seeds,
                                          const uint64_t *neighbors,
                                          uint32_t n_seeds, uint8_t n_neighbors,
                                          float contrast,
                                          const gk_options *options);

/* The same on a grid: every array holds one element per grid pixel; a seed
 * outside the grid, an unknown connectivity or a bad shape is
 * GK_ERR_ARGUMENT, with nothing written. */
SEEDGROW_API gk_status sg_extract_mask_grid(const uint8_t *image,
                                            int16_t *labels, uint8_t *mask,
                                            const uint64_t *seeds,
                                            uint32_t n_seeds,
                                            const sg_grid *grid, float contrast,
                                            float dark_level,
                                            const gk_options *options);
SEEDGROW_API gk_status sg_extract_mask_er_grid(const uint8_t *image,
                                               const uint8_t *ref_image,
                                               int16_t *labels, uint8_t *mask,
                                               const uint64_t *seeds,
                                               uint32_t n_seeds,
                                               const sg_grid *grid,
                                               float contrast,
                                               const gk_options *options);

/*
 * sg_grow - the one grow entry point: a neighbourhood (a table or a grid)
 * and a test (the image's own contrast or a reference image). The four
 * functions above are this call with one of each; they give its results
 * exactly.
 *
 * Neighbourhood, one of
 *   SG_NEIGHBOURS_TABLE  neighbors, n_neighbors: the table of the plain
 *                        exports (neighbors is read only with
 *                        n_neighbors > 0 and n_seeds > 0)
 *   SG_NEIGHBOURS_GRID   grid: an sg_grid, every array one element per
 *                        grid pixel, every seed inside it
 * Test, one of
 *   SG_TEST_IMAGE        extract_mask's: image[p] against the threshold,
 *                        with contrast * 0.5 where dark_level > mean
 *   SG_TEST_REFERENCE    extract_mask_er's: ref_image[p] against the
 *                        threshold with contrast (ref_image required);
 *                        dark_level is ignored
 * Fields a kind does not use are ignored. An unknown kind (0 among them,
 * so a zero-filled record is refused), a NULL neighbourhood or test, or
 * what the four functions refuse is GK_ERR_ARGUMENT with nothing written.
 * options as above: vector_path is checked and otherwise unused (region
 * growing has one portable code path).
 */
#define SG_NEIGHBOURS_TABLE 1
#define SG_NEIGHBOURS_GRID 2
typedef struct sg_neighbourhood {
    uint32_t kind;               /* SG_NEIGHBOURS_* */
    uint32_t n_neighbors;        /* table: entries per pixel; above 255
                                    is GK_ERR_ARGUMENT */
    const uint64_t *neighbors;   /* table */
    sg_grid grid;                /* grid */
} sg_neighbourhood;

#define SG_TEST_IMAGE 1
#define SG_TEST_REFERENCE 2
typedef struct sg_test {
    uint32_t kind;               /* SG_TEST_* */
    float contrast;
    float dark_level;            /* image test */
    const void *ref_image;       /* reference test: elements of the
                                    image's type (uint8_t for sg_grow) */
} sg_test;

SEEDGROW_API gk_status sg_grow(const uint8_t *image, const sg_neighbourhood *neighbourhood,
                               const sg_test *test, int16_t *labels, uint8_t *mask,
                               const uint64_t *seeds, uint32_t n_seeds,
                               const gk_options *options);

/*
 * sg_grow_typed - sg_grow on other element types: image (and the test's
 * ref_image, of the same type) as one of SG_UINT8, SG_UINT16, SG_INT16 or
 * SG_FLOAT32, labels as SG_LABELS_INT16 or SG_LABELS_INT32. With SG_UINT8
 * and SG_LABELS_INT16 it is sg_grow. Another type value is
 * GK_ERR_ARGUMENT with nothing written.
 *
 * Labels. With SG_LABELS_INT32 the first 2^31 - 1 seeds grow regions
 * (SG_LABELS_INT16: 32767, as above); the label image conventions are the
 * same (0 free, -1 queued by the call, > 0 taken), in 32 bits.
 *
 * Order. The candidates of a region are examined in the order of their
 * values (the highest first; equal values: the higher pixel index first),
 * for every type: int16 values as signed numbers, float32 values as
 * numbers, -0 equal to +0, infinities at the ends.
 *
 * Arithmetic of the running mean and the test, per image type:
 *   uint8, uint16  count and sum as unsigned 64-bit integers (exact)
 *   int16          count unsigned 64-bit, sum signed 64-bit (exact)
 *   float32        count unsigned 64-bit; sum a double, each examined
 *                  value converted to double and added in examination
 *                  order (exact while the values are integers and the
 *                  sum's magnitude stays below 2^53)
 * then, for every type, as for the 8-bit exports:
 *     mean      = (float)sum / (float)count
 *     c         = dark_level > mean ? contrast * 0.5f : contrast
 *                 (image test; the reference test: contrast)
 *     threshold = mean * (1 - c * mean)   (three float operations)
 *     rejected  when (float)value < threshold, value image[p] or
 *                 ref_image[p]
 * each conversion and operation rounded to nearest. So an image whose
 * values are those of a uint8 image gives the uint8 result in every type.
 * int16: means and thresholds may be negative, the same formula and the
 * same strict comparisons apply (dark_level > mean halves the coefficient
 * for negative means too). float32: the operations follow IEEE 754; an
 * infinite value makes the sum infinite (or NaN), and a NaN threshold
 * accepts, as for the 8-bit exports.
 *
 * NaN pixels (float32): never examined and never queued. A neighbour
 * whose image value is NaN is left alone (its label and mask keep their
 * values); a seed on a NaN pixel gives an empty region. A NaN in
 * ref_image is tested: the comparison is false, so it accepts.
 *
 * Memory: for uint16, int16 and float32 the candidate queue (also on
 * grids) is a heap per value of the key's high 16 bits: 1.5 MiB of bucket
 * records and a 256 KiB (float32: 512 KiB) block for their first elements,
 * touched as buckets are used, beside the queued candidates (4 or 8 bytes
 * each for 16-bit types, 8 or 16 for float32); each further thread's queue
 * of regions grown ahead has 4096 buckets (96 KiB of records).
 */
#define SG_UINT8 1
#define SG_UINT16 2
#define SG_INT16 3
#define SG_FLOAT32 4
#define SG_LABELS_INT16 1
#define SG_LABELS_INT32 2
SEEDGROW_API gk_status sg_grow_typed(const void *image, uint32_t image_type,
                                     const sg_neighbourhood *neighbourhood,
                                     const sg_test *test, void *labels, uint32_t label_type,
                                     uint8_t *mask, const uint64_t *seeds, uint32_t n_seeds,
                                     const gk_options *options);

#ifdef __cplusplus
}

/*
 * One queued candidate. Ordering (operator<, exported): a lower label is
 * greater; within a label the brighter intensity is greater; within equal
 * intensity the higher pixel index is greater. The queue pops the greatest.
 */
struct Heap_elem {
    uint16_t label;     /* region the candidate would join */
    uint8_t intensity;  /* image value at the pixel, for ordering only */
    uint64_t pixel;     /* flat pixel index */
};

SEEDGROW_API bool operator<(Heap_elem a, Heap_elem b);
#endif

#endif /* SEEDGROW_H */
