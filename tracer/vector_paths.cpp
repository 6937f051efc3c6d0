// The vector paths of the lane passes: the widest one this processor
// offers, and the passes of a forced one. Each path is compiled in its own
// file (lanes_*.cpp) with its own instruction set; every path gives the
// same bits.

#include "lanes.h"

namespace flowtrace_internal {

int32_t automatic_path()
{
#if defined(__x86_64__)
    static const int32_t path = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return GK_PATH_AVX512;
        if (__builtin_cpu_supports("avx2")) return GK_PATH_AVX2;
        return GK_PATH_SSE2;
    }();
    return path;
#else
    return GK_PATH_SCALAR;
#endif
}

int32_t available_path(int32_t path)
{
    if (path == GK_PATH_AUTO) path = automatic_path();
    switch (path) {
    case GK_PATH_SCALAR: return path;
#if defined(__x86_64__)
    case GK_PATH_SSE2: return path;
    case GK_PATH_AVX2: return __builtin_cpu_supports("avx2") ? path : -1;
    case GK_PATH_AVX512: return __builtin_cpu_supports("avx512f") ? path : -1;
#endif
    default: return -1;
    }
}

const LanePasses *lane_passes(int32_t path)
{
    switch (available_path(path)) {
    case GK_PATH_SCALAR: return &scalar::passes;
#if defined(__x86_64__)
    case GK_PATH_SSE2: return &sse2::passes;
    case GK_PATH_AVX2: return &avx2::passes;
    case GK_PATH_AVX512: return &avx512::passes;
#endif
    default: return nullptr;
    }
}

}  // namespace flowtrace_internal
