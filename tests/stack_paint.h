// The stack a call uses, measured on a thread of its own: a painted stack
// above a guard page, and the bytes the call left changed. For the tests of
// the documented stack figures (they skip under sanitizers, which change
// the frames).
#ifndef GRIDKERNELS_STACK_PAINT_H
#define GRIDKERNELS_STACK_PAINT_H

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define STACK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define STACK_TEST_SANITIZED 1
#endif
#endif

namespace test_support {

// Runs call() on a thread whose stack of `size` bytes (32 KiB unless told)
// lies above an inaccessible guard page (an overflow faults), painted
// beforehand; returns the bytes of it that were touched, thread set-up
// included (measure an empty call for that part).
template <class Call>
size_t stack_touched_by(Call call, size_t size = 32 * 1024)
{
    const size_t page = 4096;
    void *map = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(map, MAP_FAILED);
    if (map == MAP_FAILED) return SIZE_MAX;
    mprotect(map, page, PROT_NONE);
    unsigned char *stack = static_cast<unsigned char *>(map) + page;
    std::memset(stack, 0xa5, size);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, size);
    pthread_t thread;
    auto run = [](void *arg) -> void * {
        (*static_cast<Call *>(arg))();
        return nullptr;
    };
    EXPECT_EQ(pthread_create(&thread, &attr, run, &call), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    size_t untouched = 0;
    while (untouched < size && stack[untouched] == 0xa5) ++untouched;
    munmap(map, size + page);
    return size - untouched;
}

}  // namespace test_support

#endif
