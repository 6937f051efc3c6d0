// Replacement of every form of the global operator new and delete. Each
// block carries its requested size in a header just before the pointer
// handed out, so that unsized deletes can keep the live byte count exact.

#include "alloc_tracking.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Requested bytes now live in the whole process, headers and rounding left out. The window
// counters are process-wide too, so other threads' allocations count in an open window.
std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> window_base{0};
std::atomic<int64_t> window_peak{0};
std::atomic<uint64_t> window_allocations{0};

// The pointer handed out is malloc's result plus this header, so a header of exactly one default
// new alignment keeps the alignment that plain operator new must give.
constexpr std::size_t header = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
static_assert(header >= sizeof(std::size_t), "header holds the size");

void account_new(std::size_t size)
{
    const int64_t now = live_bytes.fetch_add(static_cast<int64_t>(size),
                                             std::memory_order_relaxed) +
                        static_cast<int64_t>(size);
    window_allocations.fetch_add(1, std::memory_order_relaxed);
    int64_t peak = window_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak. With peak 100 and now 150, if another thread stores 180
    // first, the retry sees 180 and stops, so a higher peak is not overwritten.
    while (now > peak &&
           !window_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void account_delete(std::size_t size)
{
    live_bytes.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
}

void *allocate(std::size_t size) noexcept
{
    // Keeps the sum below from wrapping to a small block. A size of 0 passes and still asks malloc
    // for a header's worth of bytes.
    if (size > SIZE_MAX - header) return nullptr;
    auto *base = static_cast<unsigned char *>(std::malloc(size + header));
    if (base == nullptr) return nullptr;
    *reinterpret_cast<std::size_t *>(base) = size;
    // Counted only once malloc has succeeded, so failed tries leave the figures alone.
    account_new(size);
    return base + header;
}

void release(void *p) noexcept
{
    if (p == nullptr) return;
    unsigned char *base = static_cast<unsigned char *>(p) - header;
    account_delete(*reinterpret_cast<std::size_t *>(base));
    std::free(base);
}

// Over-aligned blocks: the header is one alignment unit long, the size sits
// in its last word.
void *allocate_aligned(std::size_t size, std::align_val_t align) noexcept
{
    const auto a = static_cast<std::size_t>(align);
    // Smaller alignments are already met by the plain layout. release_aligned must make the same
    // test, because the two layouts keep the size in different places.
    if (a < header) return allocate(size);
    if (size > SIZE_MAX - 2 * a) return nullptr;
    // Header plus size, rounded up to a multiple of a for aligned_alloc: size 100 with a = 64
    // gives 227 / 64 * 64 = 192, a 64-byte header and 128 bytes for the caller.
    const std::size_t total = (size + a + a - 1) / a * a;
    auto *base = static_cast<unsigned char *>(std::aligned_alloc(a, total));
    if (base == nullptr) return nullptr;
    *reinterpret_cast<std::size_t *>(base + a - sizeof(std::size_t)) = size;
    account_new(size);
    return base + a;
}

void release_aligned(void *p, std::align_val_t align) noexcept
{
    const auto a = static_cast<std::size_t>(align);
    if (a < header) return release(p);
    if (p == nullptr) return;
    // The alignment is also the distance back to the start of the block, so the caller must pass
    // the one used at allocation.
    unsigned char *base = static_cast<unsigned char *>(p) - a;
    account_delete(*reinterpret_cast<std::size_t *>(base + a - sizeof(std::size_t)));
    std::free(base);
}

void *allocate_or_throw(std::size_t size)
{
    for (;;) {
        if (void *p = allocate(size)) return p;
        // Fetched on every round, as a handler may install another or none. After a handler
        // returns, the allocation is tried again.
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void *allocate_aligned_or_throw(std::size_t size, std::align_val_t align)
{
    for (;;) {
        if (void *p = allocate_aligned(size, align)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

namespace bench {

// Base and peak start at the same live level, so memory already in use does not count toward the
// peak. There is one set of counters, so opening again discards the earlier window.
void open_allocation_window()
{
    const int64_t now = live_bytes.load(std::memory_order_relaxed);
    window_base.store(now, std::memory_order_relaxed);
    window_peak.store(now, std::memory_order_relaxed);
    window_allocations.store(0, std::memory_order_relaxed);
}

// Only reads the counters. With a base of 1000, allocating 300, freeing it and allocating 200
// leaves the peak at 1300, hence 2 allocations and 300 peak bytes.
AllocationFigures close_allocation_window()
{
    const int64_t peak = window_peak.load(std::memory_order_relaxed) -
                         window_base.load(std::memory_order_relaxed);
    return AllocationFigures{window_allocations.load(std::memory_order_relaxed),
                             static_cast<uint64_t>(peak < 0 ? 0 : peak)};
}

}  // namespace bench

void *operator new(std::size_t size) { return allocate_or_throw(size); }
void *operator new[](std::size_t size) { return allocate_or_throw(size); }
// The nothrow forms make a single attempt and return null on failure, without calling the
// new-handler.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new(std::size_t size, std::align_val_t a) { return allocate_aligned_or_throw(size, a); }
void *operator new[](std::size_t size, std::align_val_t a) { return allocate_aligned_or_throw(size, a); }
void *operator new(std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return allocate_aligned(size, a);
}
void *operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return allocate_aligned(size, a);
}

void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete(void *p, std::align_val_t a) noexcept { release_aligned(p, a); }
void operator delete[](void *p, std::align_val_t a) noexcept { release_aligned(p, a); }
void operator delete(void *p, std::size_t, std::align_val_t a) noexcept { release_aligned(p, a); }
void operator delete[](void *p, std::size_t, std::align_val_t a) noexcept { release_aligned(p, a); }
void operator delete(void *p, std::align_val_t a, const std::nothrow_t &) noexcept
{
    release_aligned(p, a);
}
void operator delete[](void *p, std::align_val_t a, const std::nothrow_t &) noexcept
{
    release_aligned(p, a);
}
