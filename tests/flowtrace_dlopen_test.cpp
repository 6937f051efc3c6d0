// The tracer library as a host sees it: loaded at run time under each of
// its file names, the three exports resolved by name and called through
// plain C function pointers. The paths come from the build
// (FLOWTRACE_SONAME_PATH, FLOWTRACE_LINKER_PATH, FLOWTRACE_PLAIN_PATH).

#include "flowtrace.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using EulerFn = decltype(&::explicit_euler);
using HeunFn = decltype(&::flowtrace);
using RasterFn = decltype(&::flowtrace_rasterize);

// Owns one dlopen handle for the length of a test. Function pointers taken from symbol() are valid
// only while this object keeps the library loaded, so each test declares it before any pointer it
// calls.
struct Library {
    void *handle = nullptr;
    // RTLD_NOW binds undefined symbols at load time, so an unresolved one fails here rather than
    // at a later call. RTLD_LOCAL keeps the exports out of the global scope, which is why they are
    // looked up through the handle. On failure the handle stays null, and tests must check it
    // before calling symbol().
    explicit Library(const char *path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library()
    {
        if (handle) dlclose(handle);
    }
    // A copy would make two destructors close the same handle.
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    template <class Fn>
    Fn symbol(const char *name) const
    {
        // dlsym yields an untyped pointer, null when the name is absent. The cast checks nothing,
        // so Fn has to be the type of the export that is named.
        return reinterpret_cast<Fn>(dlsym(handle, name));
    }
};

// Eight planes of a 10 x 10 grid (81 cells).
struct Planes {
    // Same order as the export arguments: u0 v0 ux vx uy vy uxy vxy.
    std::vector<double> p[8];
    Planes()
    {
        for (auto &v : p) v.assign(81, 0.0);
    }
};

class LoadedLibrary : public ::testing::TestWithParam<const char *> {};

TEST_P(LoadedLibrary, ResolvesAllThreeExports)
{
    Library lib(GetParam());
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    EXPECT_NE(lib.symbol<EulerFn>("explicit_euler"), nullptr);
    EXPECT_NE(lib.symbol<HeunFn>("flowtrace"), nullptr);
    EXPECT_NE(lib.symbol<RasterFn>("flowtrace_rasterize"), nullptr);
}

TEST_P(LoadedLibrary, ExplicitEulerMovesFourHalfSteps)
{
    Library lib(GetParam());
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    const EulerFn euler = lib.symbol<EulerFn>("explicit_euler");
    ASSERT_NE(euler, nullptr);
    Planes f;
    f.p[0].assign(81, 1.0);  // u0 = 1
    // The second seed goes 8, 8.5, 9, 9.5. The bound x = 9 still counts as inside, so the fourth
    // step is taken and its result is not clamped.
    double ys[2] = {1, 1}, xs[2] = {0, 7.5};
    euler(f.p[0].data(), f.p[1].data(), f.p[2].data(), f.p[3].data(), f.p[4].data(),
          f.p[5].data(), f.p[6].data(), f.p[7].data(), ys, xs, 2, 0.5, 10, 10, 0, 4);
    EXPECT_EQ(ys[0], 1.0);
    EXPECT_EQ(xs[0], 2.0);
    EXPECT_EQ(ys[1], 1.0);
    EXPECT_EQ(xs[1], 9.5);  // 7.5 + 4 * 0.5
}

TEST_P(LoadedLibrary, FlowtraceWritesAcceptedPointBeyondTheBound)
{
    Library lib(GetParam());
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    const HeunFn heun = lib.symbol<HeunFn>("flowtrace");
    ASSERT_NE(heun, nullptr);
    Planes f;
    // From x = 5 the predictor reaches 6 (u 7), the mean slope is 4, and the midpoint 7 also has u
    // 4. The error is 0, so 5 + 4 = 9 is accepted although the bound is 8.5.
    for (int i = 0; i < 9; ++i) {  // u0 = 1, 7, 4 in cell columns 5, 6, 7
        f.p[0][i * 9 + 5] = 1;
        f.p[0][i * 9 + 6] = 7;
        f.p[0][i * 9 + 7] = 4;
    }
    double y = 1, x = 5;
    heun(f.p[0].data(), f.p[1].data(), f.p[2].data(), f.p[3].data(), f.p[4].data(),
         f.p[5].data(), f.p[6].data(), f.p[7].data(), &y, &x, 1, 1, 10, 10, 0, 0.01, 10);
    EXPECT_EQ(y, 1.0);
    EXPECT_EQ(x, 9.0);
}

TEST_P(LoadedLibrary, FlowtraceRasterizeMarksTheChain)
{
    Library lib(GetParam());
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    const RasterFn raster_fn = lib.symbol<RasterFn>("flowtrace_rasterize");
    ASSERT_NE(raster_fn, nullptr);
    Planes f;
    f.p[0].assign(81, 0.5);  // u0
    f.p[1].assign(81, 1.0);  // v0
    std::vector<uint8_t> raster(100, 0);
    double y = 1, x = 1;
    raster_fn(f.p[0].data(), f.p[1].data(), f.p[2].data(), f.p[3].data(), f.p[4].data(),
              f.p[5].data(), f.p[6].data(), f.p[7].data(), &y, &x, 1, 1, 10, 10, 0, 0.01,
              raster.data(), 3);
    EXPECT_EQ(y, 4.0);
    EXPECT_EQ(x, 2.5);
    std::vector<uint8_t> expected(100, 0);
    // Indices are row * 10 + column. The positions (1, 1), (2, 1.5), (3, 2), (4, 2.5) round half
    // up to nodes 11, 22, 32, 43; nodes 21 and 42 fill the diagonal gaps.
    for (int node : {11, 21, 22, 32, 42, 43}) expected[node] = 1;
    EXPECT_EQ(raster, expected);
}

INSTANTIATE_TEST_SUITE_P(FileNames, LoadedLibrary,
                         ::testing::Values(FLOWTRACE_SONAME_PATH, FLOWTRACE_LINKER_PATH,
                                           FLOWTRACE_PLAIN_PATH),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Test names must be unique and free of dots and slashes, so each
                             // path is mapped to a fixed word.
                             const std::string path = info.param;
                             // Without a slash, rfind gives npos and npos + 1 wraps to 0, keeping
                             // the whole string.
                             const std::string file = path.substr(path.rfind('/') + 1);
                             if (file == "flowtrace.so") return std::string("plain");
                             return std::string(file.find(".so.") != std::string::npos
                                                    ? "soname"
                                                    : "linker_name");
                         });

// Both file names are loadable into one process side by side, each with its
// own copy of the code.
TEST(LoadedLibraries, BothFileNamesAreSeparateLibraries)
{
    Library versioned(FLOWTRACE_SONAME_PATH);
    Library plain(FLOWTRACE_PLAIN_PATH);
    ASSERT_NE(versioned.handle, nullptr) << dlerror();
    ASSERT_NE(plain.handle, nullptr) << dlerror();
    // dlopen hands back the already loaded object when given the same file again, so equal
    // addresses would mean both names lead to one library.
    EXPECT_NE(versioned.symbol<HeunFn>("flowtrace"), plain.symbol<HeunFn>("flowtrace"));
}

}  // namespace
