/*
 * A C host running region growing out of memory under a real address-space
 * limit: sg_extract_mask must return GK_ERR_NO_MEMORY, the process must
 * live on, and labels and mask must hold exactly the regions completed
 * before the one that ran out. Once the limit is lifted the same call
 * succeeds. The call runs in a forked child, so that the limit stays there.
 * Exit status 0: passed; 77: skipped (a sanitizer reserves the address
 * space); anything else: failed.
 */
#include "seedgrow.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif

enum { side = 1024, n_pixels = side * side };

static uint8_t image[n_pixels];
static int16_t labels[n_pixels];
static uint8_t mask[n_pixels];
static uint64_t *table;

static int failed(const char *what)
{
    fprintf(stderr, "seedgrow_oom_test: %s\n", what);
    return 1;
}

/* Pixel (r, c) shut in by excluded pixels on its four sides: its region is
 * the pixel alone. */
static void enclose(uint64_t r, uint64_t c)
{
    mask[(r - 1) * side + c] = 2;
    mask[(r + 1) * side + c] = 2;
    mask[r * side + c - 1] = 2;
    mask[r * side + c + 1] = 2;
}

/* The mask value reset() gives pixel p. */
static uint8_t enclosure_mask(uint64_t p)
{
    const uint64_t r = p / side, c = p % side;
    const int near5 = (r == 5 && (c == 4 || c == 6)) || (c == 5 && (r == 4 || r == 6));
    const int near900 = (r == 900 && (c == 899 || c == 901)) || (c == 900 && (r == 899 || r == 901));
    return near5 || near900 ? 2 : 0;
}

static void reset(void)
{
    memset(labels, 0, sizeof labels);
    memset(mask, 0, sizeof mask);
    enclose(5, 5);
    enclose(900, 900);
}

/* Seeds: an enclosed pixel, then one whose region is the rest of the image
 * (a NaN contrast accepts every pixel), then another enclosed pixel. */
static const uint64_t seeds[3] = {5 * side + 5, 500 * side + 500, 900 * side + 900};

static int run_limited(void)
{
    /* The address space in use now, and a limit 4 MiB above it: far less
     * than the big region's candidates and record need. */
    FILE *f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f == NULL || fscanf(f, "%lu", &pages) != 1) return failed("cannot read /proc/self/statm");
    fclose(f);
    struct rlimit old;
    if (getrlimit(RLIMIT_AS, &old) != 0) return failed("getrlimit");
    struct rlimit tight = old;
    tight.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + ((rlim_t)4 << 20);
    if (setrlimit(RLIMIT_AS, &tight) != 0) return failed("setrlimit");

    reset();
    const gk_status st = sg_extract_mask(image, labels, mask, seeds, table, 3, 4, NAN, 0.0f, NULL);
    if (st != GK_ERR_NO_MEMORY) return failed("the limited call did not report GK_ERR_NO_MEMORY");
    /* Region 1 is complete; regions 2 and 3 left no trace: the seed of
     * region 1 labelled, every other pixel as before the call. */
    for (uint64_t p = 0; p < n_pixels; ++p)
        if (labels[p] != (p == seeds[0] ? 1 : 0) || mask[p] != enclosure_mask(p))
            return failed("not the state of a call that completed region 1 only");

    /* With the old limit back the same call gets through. */
    if (setrlimit(RLIMIT_AS, &old) != 0) return failed("setrlimit back");
    reset();
    if (sg_extract_mask(image, labels, mask, seeds, table, 3, 4, NAN, 0.0f, NULL) != GK_OK)
        return failed("the call without a limit failed");
    for (uint64_t p = 0; p < n_pixels; ++p) {
        const int16_t want = p == seeds[0] ? 1 : p == seeds[2] ? 3 : enclosure_mask(p) ? 0 : 2;
        if (labels[p] != want || mask[p] != enclosure_mask(p))
            return failed("the call without a limit grew other regions");
    }
    return 0;
}

int main(void)
{
#ifdef UNDER_SANITIZER
    puts("seedgrow_oom_test: skipped, a sanitizer reserves the address space");
    return 77;
#else
    /* Random intensities and a 4-connected table (edge pixels list
     * themselves), made before the limit. */
    uint64_t x = 88172645463325252ull;
    for (uint64_t p = 0; p < n_pixels; ++p) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        image[p] = (uint8_t)(x >> 24);
    }
    table = malloc(sizeof(uint64_t) * 4 * n_pixels);
    if (table == NULL) return failed("no memory for the table");
    for (uint64_t r = 0; r < side; ++r)
        for (uint64_t c = 0; c < side; ++c) {
            const uint64_t p = r * side + c;
            uint64_t *row = table + 4 * p;
            row[0] = r > 0 ? p - side : p;
            row[1] = c > 0 ? p - 1 : p;
            row[2] = c + 1 < side ? p + 1 : p;
            row[3] = r + 1 < side ? p + side : p;
        }
    fflush(stdout);
    const pid_t child = fork();
    if (child < 0) return failed("fork");
    if (child == 0) _exit(run_limited());
    int status = 0;
    if (waitpid(child, &status, 0) != child) return failed("waitpid");
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "seedgrow_oom_test: the child died of signal %d\n", WTERMSIG(status));
        return 1;
    }
    if (WEXITSTATUS(status) != 0) return 1;
    puts("seedgrow_oom_test: GK_ERR_NO_MEMORY under the limit, region 1 kept, then GK_OK");
    free(table);
    return 0;
#endif
}
