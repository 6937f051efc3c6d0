// Replacement global allocation functions for the test binaries that check
// memory handling: they count live blocks and allocations, and can be told
// to throw std::bad_alloc at the N-th allocation from now. Code linked into
// the binary, and shared libraries it loads, allocate through these.
//
// The functions below are the whole interface; test files declare them:
//   namespace alloc_hook { bool active(); void fail_at(long n); void disarm();
//                          long live(); long made(); }
// active() is false when a tool (valgrind) has put its own allocator in
// place of these functions; the tests that rely on them then skip.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace alloc_hook {

namespace {
std::atomic<long> live_blocks{0};
std::atomic<long> allocations{0};
std::atomic<long> failing{-1};  // allocation number that throws, or -1
}  // namespace

// The n-th allocation from now (0 = the next one) throws; later ones succeed.
void fail_at(long n) { failing = allocations.load() + n; }
void disarm() { failing = -1; }
long live() { return live_blocks.load(); }
long made() { return allocations.load(); }

bool active()
{
    // Through a pointer, so that the call reaches the function's entry as
    // calls from other code do (a tool redirects there), not an inlined copy.
    void *(*volatile allocate_fn)(std::size_t) = &::operator new;
    void (*volatile release_fn)(void *) noexcept = &::operator delete;
    const long before = allocations.load();
    release_fn(allocate_fn(1));
    return allocations.load() != before;
}

namespace {
void *allocate(std::size_t n, std::size_t align, bool nothrow)
{
    const long k = allocations++;
    if (k == failing.load()) {
        failing = -1;
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    if (n == 0) n = 1;
    void *p = nullptr;
    if (align <= alignof(std::max_align_t)) p = std::malloc(n);
    else if (posix_memalign(&p, align, n) != 0) p = nullptr;
    if (p == nullptr) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    ++live_blocks;
    return p;
}

void release(void *p) noexcept
{
    if (p == nullptr) return;
    --live_blocks;
    std::free(p);
}

constexpr std::size_t plain = alignof(std::max_align_t);
}  // namespace
}  // namespace alloc_hook

using alloc_hook::allocate;
using alloc_hook::plain;
using alloc_hook::release;

void *operator new(std::size_t n) { return allocate(n, plain, false); }
void *operator new[](std::size_t n) { return allocate(n, plain, false); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    return allocate(n, plain, true);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
    return allocate(n, plain, true);
}
void *operator new(std::size_t n, std::align_val_t a)
{
    return allocate(n, static_cast<std::size_t>(a), false);
}
void *operator new[](std::size_t n, std::align_val_t a)
{
    return allocate(n, static_cast<std::size_t>(a), false);
}
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return allocate(n, static_cast<std::size_t>(a), true);
}
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return allocate(n, static_cast<std::size_t>(a), true);
}

void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete(void *p, std::align_val_t) noexcept { release(p); }
void operator delete[](void *p, std::align_val_t) noexcept { release(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { release(p); }
