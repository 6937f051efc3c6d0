// The gk_ functions of gridkernels.h, compiled into each library: status
// names and the version.
#include "gridkernels.h"

#define GK_STRING(x) #x
// The extra level matters: a, b and c are macro-expanded here before # turns them into text, so
// macros defined as 1, 2 and 3 give "1.2.3" rather than their names.
#define GK_VERSION_STRING(a, b, c) GK_STRING(a) "." GK_STRING(b) "." GK_STRING(c)

extern "C" GRIDKERNELS_API const char *gk_status_name(gk_status status)
{
    switch (status) {
    case GK_OK: return "GK_OK";
    case GK_ERR_ARGUMENT: return "GK_ERR_ARGUMENT";
    case GK_ERR_NO_MEMORY: return "GK_ERR_NO_MEMORY";
    case GK_ERR_THREADS: return "GK_ERR_THREADS";
    case GK_ERR_UNSUPPORTED: return "GK_ERR_UNSUPPORTED";
    case GK_CANCELLED: return "GK_CANCELLED";
    // Reached by a value outside the list, so the result is never null.
    default: return "unknown status";
    }
}

extern "C" GRIDKERNELS_API const char *gk_version(void)
{
    // A literal joined at compile time: static storage, nothing for the caller to free.
    return GK_VERSION_STRING(GK_VERSION_MAJOR, GK_VERSION_MINOR, GK_VERSION_PATCH);
}

extern "C" GRIDKERNELS_API int32_t gk_version_number(void)
{
    return GK_VERSION_NUMBER;
}
