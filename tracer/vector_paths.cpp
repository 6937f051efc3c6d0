// The vector paths of the lane passes: the widest one this processor
// offers, and the passes of a forced one, both engines' in one table per
// path.

#include "vector_paths.h"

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

const PathPasses *path_passes(int32_t path)
{
    static const PathPasses scalar_path{scalar::passes, scalar::field_passes};
#if defined(__x86_64__)
    static const PathPasses sse2_path{sse2::passes, sse2::field_passes};
    static const PathPasses avx2_path{avx2::passes, avx2::field_passes};
    static const PathPasses avx512_path{avx512::passes, avx512::field_passes};
#endif
    switch (available_path(path)) {
    case GK_PATH_SCALAR: return &scalar_path;
#if defined(__x86_64__)
    case GK_PATH_SSE2: return &sse2_path;
    case GK_PATH_AVX2: return &avx2_path;
    case GK_PATH_AVX512: return &avx512_path;
#endif
    default: return nullptr;
    }
}

}  // namespace flowtrace_internal
