// libseedgrow as a host uses it: loaded at run time with dlopen, its
// exports resolved by name (the C exports and the decorated ordering).
#include "seedgrow.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <new>
#include <vector>

#ifndef SEEDGROW_LIBRARY
#error "SEEDGROW_LIBRARY must name the built shared library"
#endif

namespace alloc_hook {
bool active();
void fail_at(long n);
void disarm();
long live();
}  // namespace alloc_hook

namespace {

// The exports' types, taken from the public header so that a change of
// signature there fails to compile here.
using ExtractMask = decltype(&extract_mask);
using ExtractMaskEr = decltype(&extract_mask_er);
using HeapLess = bool (*)(Heap_elem, Heap_elem);

// The library is loaded once for the suite, and its three entry points are held in static members
// that the tests share. Test bodies call through these pointers rather than naming the functions,
// so a symbol that can't be looked up by name shows up as a null pointer.
class SeedgrowLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // RTLD_NOW resolves the library's undefined functions here, so an unresolved one fails the
        // load instead of a later call. RTLD_LOCAL keeps its symbols out of the global scope,
        // leaving dlsym on this handle as the way to them.
        handle = dlopen(SEEDGROW_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        mask = reinterpret_cast<ExtractMask>(dlsym(handle, "extract_mask"));
        er = reinterpret_cast<ExtractMaskEr>(dlsym(handle, "extract_mask_er"));
        // Operators have no plain C name, so the lookup uses the Itanium ABI spelling, which
        // embeds the type's name and its length; renaming Heap_elem would make this lookup return
        // null.
        less = reinterpret_cast<HeapLess>(dlsym(handle, "_Zlt9Heap_elemS_"));
    }
    static void TearDownTestSuite()
    {
        if (handle != nullptr) dlclose(handle);
        // The function pointers dangle after dlclose; clearing the handle makes the first check in
        // SetUp fail if they were used without a new load.
        handle = nullptr;
    }
    // A fatal failure here keeps the test body from running, so the bodies can call the pointers
    // unchecked.
    void SetUp() override
    {
        ASSERT_NE(handle, nullptr);
        ASSERT_NE(mask, nullptr) << "extract_mask not exported";
        ASSERT_NE(er, nullptr) << "extract_mask_er not exported";
        ASSERT_NE(less, nullptr) << "operator<(Heap_elem, Heap_elem) not exported";
    }
    static void *handle;
    static ExtractMask mask;
    static ExtractMaskEr er;
    static HeapLess less;
};
void *SeedgrowLibrary::handle = nullptr;
ExtractMask SeedgrowLibrary::mask = nullptr;
ExtractMaskEr SeedgrowLibrary::er = nullptr;
HeapLess SeedgrowLibrary::less = nullptr;

// The three-pixel example: image (100, 82, 81), seed 0, rows (1, 2), (0, 0),
// (0, 0), contrast 2^-10.
const std::vector<uint8_t> image = {100, 82, 81};
const std::vector<uint64_t> rows = {1, 2, 0, 0, 0, 0};
const uint64_t seed = 0;
constexpr float c10 = 0.0009765625f;

TEST_F(SeedgrowLibrary, ExtractMaskBasicExamples)
{
    // The seed passes at 90.234375. In the first case pixel 1 is tested at mean 91: 91 * (1 - 91 /
    // 1024) = 82.913, so 82 is rejected and masked. It still counts in the mean, which falls to
    // 263 / 3 and gives pixel 2 a threshold of 80.161, which 81 passes.
    struct {
        float contrast, dark_level;
        std::vector<int16_t> labels;
        std::vector<uint8_t> mask;
    } cases[] = {
        {c10, 0.0f, {1, 0, 1}, {0, 1, 0}},
        {0.001953125f, 200.0f, {1, 0, 1}, {0, 1, 0}},
        {0.001953125f, 0.0f, {1, 1, 1}, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        // Fresh arrays for each case, because a label or mask value left by the previous one would
        // exclude its pixel.
        std::vector<int16_t> labels(3, 0);
        std::vector<uint8_t> m(3, 0);
        mask(image.data(), labels.data(), m.data(), &seed, rows.data(), 1, 2, c.contrast,
             c.dark_level);
        EXPECT_EQ(labels, c.labels) << "contrast " << c.contrast << " dark " << c.dark_level;
        EXPECT_EQ(m, c.mask) << "contrast " << c.contrast << " dark " << c.dark_level;
    }
}

TEST_F(SeedgrowLibrary, ExtractMaskErBasicExamples)
{
    // Means come from image while ref is compared with the threshold. In the second case the
    // seed's own 90 is below 90.234375, so it is masked and its neighbours are never reached.
    struct {
        std::vector<uint8_t> ref;
        std::vector<int16_t> labels;
        std::vector<uint8_t> mask;
    } cases[] = {
        {{100, 90, 70}, {1, 1, 0}, {0, 0, 1}},
        {{90, 90, 70}, {0, 0, 0}, {1, 0, 0}},
        {image, {1, 0, 1}, {0, 1, 0}},
    };
    for (const auto &c : cases) {
        std::vector<int16_t> labels(3, 0);
        std::vector<uint8_t> m(3, 0);
        er(image.data(), c.ref.data(), labels.data(), m.data(), &seed, rows.data(), 1, 2, c10);
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(m, c.mask);
    }
}

TEST_F(SeedgrowLibrary, NoSeedsAndNoNeighboursNeedNoArrays)
{
    mask(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 2, c10, 0.0f);
    er(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 2, c10);
    std::vector<int16_t> labels(3, 0);
    std::vector<uint8_t> m(3, 0);
    // Labels are the seed's position plus one, hence 1 and 2; pixel 1 is never examined, so its
    // mask stays 0.
    const uint64_t seeds[] = {0, 2};
    mask(image.data(), labels.data(), m.data(), seeds, nullptr, 2, 0, c10, 0.0f);
    EXPECT_EQ(labels, (std::vector<int16_t>{1, 0, 2}));
    EXPECT_EQ(m, (std::vector<uint8_t>{0, 0, 0}));
}

TEST_F(SeedgrowLibrary, ExportedOrdering)
{
    // A smaller first field ranks higher, then a larger second, then a larger third. The 65535 and
    // ~0 rows would come out reversed if those fields were compared as signed values of 16 and 64
    // bits.
    struct {
        Heap_elem greater, lesser;
    } cases[] = {
        {{1, 0, 7}, {2, 255, 0}},
        {{1, 200, 0}, {1, 100, 1}},
        {{1, 82, 2}, {1, 82, 1}},
        {{1, 82, 1}, {2, 82, 2}},
        {{0, 0, 0}, {65535, 0, 0}},
        {{5, 5, ~uint64_t{0}}, {5, 5, 1}},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(less(c.lesser, c.greater));
        EXPECT_FALSE(less(c.greater, c.lesser));
        // An element is not less than itself, as the standard heap algorithms require of their
        // ordering.
        EXPECT_FALSE(less(c.greater, c.greater));
    }
}

// Out of memory inside the loaded library reaches a C++ host as
// std::bad_alloc, with the queue's storage released.
TEST_F(SeedgrowLibrary, BadAllocCrossesTheLibraryBoundary)
{
    if (!alloc_hook::active()) GTEST_SKIP() << "allocation functions replaced by a tool";
    constexpr uint64_t n = 64;
    std::vector<uint8_t> img(n, 90);
    std::vector<uint64_t> chain(n);  // pixel p lists p + 1 (the last itself)
    for (uint64_t p = 0; p < n; ++p) chain[p] = p + 1 < n ? p + 1 : p;
    std::vector<uint64_t> seeds(n);
    for (uint64_t p = 0; p < n; ++p) seeds[p] = p;
    std::vector<int16_t> labels(n, 0);
    std::vector<uint8_t> m(n, 0);
    // Taken after the test's own vectors exist, so that they count equally in both readings.
    const long live = alloc_hook::live();
    alloc_hook::fail_at(0);
    EXPECT_THROW(mask(img.data(), labels.data(), m.data(), seeds.data(), chain.data(),
                      static_cast<uint32_t>(n), 1, 0.0f, 0.0f),
                 std::bad_alloc);
    // Disarmed before the next assertion, which may itself allocate.
    alloc_hook::disarm();
    EXPECT_EQ(alloc_hook::live(), live);
}

}  // namespace
