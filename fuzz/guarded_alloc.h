// Arrays for the fuzz targets, placed against an inaccessible guard page.
//
// Each GuardedBuffer owns one mapping laid out as
//
//     [guard page][data pages ...][guard page]
//
// and places an array so that its last byte is the last byte before the
// rear guard page. Reading or writing one element past the end faults at
// once, with or without AddressSanitizer. The slack in front of the array
// is poisoned for AddressSanitizer when it is present, and the front guard
// page catches underruns that reach past the slack. A zero-length array is
// the address of the rear guard page itself, so any access through it
// faults.
//
// The data pages can be made read-only (inputs the library must not write)
// or inaccessible (arrays the library must not touch at all).
//
// A buffer is reused from one fuzz input to the next; it only remaps when
// an array outgrows it, so a run costs no system call per input unless a
// protection changes.
#ifndef GRIDKERNELS_FUZZ_GUARDED_ALLOC_H
#define GRIDKERNELS_FUZZ_GUARDED_ALLOC_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define GRIDKERNELS_FUZZ_ASAN 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#  define GRIDKERNELS_FUZZ_ASAN 1
#endif
#ifdef GRIDKERNELS_FUZZ_ASAN
#  include <sanitizer/asan_interface.h>
#endif

namespace fuzz {

class GuardedBuffer {
public:
    GuardedBuffer() = default;
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    ~GuardedBuffer() { release(); }

    // Room for n elements of T, readable and writable, contents unspecified.
    template <class T>
    T *place(size_t n)
    {
        const size_t bytes = n * sizeof(T);
        reserve(bytes);
        set_protection(PROT_READ | PROT_WRITE);
        unsigned char *end = data_ + data_len_;
        unsigned char *start = end - bytes;
        unpoison(data_, data_len_);
        poison(data_, data_len_ - bytes);
        return reinterpret_cast<T *>(start);
    }

    // A guarded copy of v.
    template <class T>
    T *place_copy(const std::vector<T> &v)
    {
        T *p = place<T>(v.size());
        if (!v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(T));
        return p;
    }

    // PROT_READ for arrays the library may only read, PROT_NONE for arrays
    // it must not touch. The next place() makes the data writable again.
    void protect(int prot) { set_protection(prot); }

private:
    static size_t page_size()
    {
        static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        return size;
    }

    void reserve(size_t bytes)
    {
        const size_t page = page_size();
        const size_t need = bytes == 0 ? page : (bytes + page - 1) / page * page;
        if (base_ != nullptr && need <= data_len_) return;
        release();
        const size_t total = need + 2 * page;
        void *m = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            std::perror("guarded_alloc: mmap");
            std::abort();
        }
        base_ = static_cast<unsigned char *>(m);
        total_len_ = total;
        data_ = base_ + page;
        data_len_ = need;
        prot_ = PROT_NONE;
    }

    void set_protection(int prot)
    {
        if (prot == prot_) return;
        if (mprotect(data_, data_len_, prot) != 0) {
            std::perror("guarded_alloc: mprotect");
            std::abort();
        }
        prot_ = prot;
    }

    void release()
    {
        if (base_ == nullptr) return;
        unpoison(data_, data_len_);
        munmap(base_, total_len_);
        base_ = data_ = nullptr;
        total_len_ = data_len_ = 0;
    }

    static void poison(void *p, size_t n)
    {
#ifdef GRIDKERNELS_FUZZ_ASAN
        ASAN_POISON_MEMORY_REGION(p, n);
#else
        (void)p, (void)n;
#endif
    }
    static void unpoison(void *p, size_t n)
    {
#ifdef GRIDKERNELS_FUZZ_ASAN
        ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
        (void)p, (void)n;
#endif
    }

    unsigned char *base_ = nullptr;  // front guard page
    unsigned char *data_ = nullptr;  // first data page
    size_t total_len_ = 0, data_len_ = 0;
    int prot_ = PROT_NONE;
};

}  // namespace fuzz

#endif
