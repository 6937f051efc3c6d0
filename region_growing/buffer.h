// A growing array of trivially copyable elements, for region growing's
// per-call state (undo record, offset lists, touched pixels).
#ifndef SEEDGROW_BUFFER_H
#define SEEDGROW_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace seedgrow_internal {

// A growing array of trivially copyable elements, doubling its storage.
// (The library uses no std containers: their template code would be
// exported beside the documented symbols.)
template <class T>
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { ::operator delete(data_); }

    // Throws std::bad_alloc, leaving the buffer as it was.
    void push_back(const T &value)
    {
        if (size_ == capacity_) grow(capacity_ == 0 ? 16 : 2 * capacity_);
        data_[size_++] = value;
    }
    void reserve(size_t capacity)
    {
        if (capacity > capacity_) grow(capacity);
    }
    // Room for n more elements at the end, to be written there and then
    // added with extend (at most n), which cannot throw.
    T *room_at_end(size_t n)
    {
        if (capacity_ - size_ < n) grow(size_ + n > 2 * capacity_ ? size_ + n : 2 * capacity_);
        return data_ + size_;
    }
    void extend(size_t n) { size_ += n; }
    void clear() { size_ = 0; }
    // Gives the storage back.
    void release()
    {
        ::operator delete(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    void swap(Buffer &o)
    {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(capacity_, o.capacity_);
    }
    size_t size() const { return size_; }
    T *begin() { return data_; }
    T *end() { return data_ + size_; }
    const T *begin() const { return data_; }
    const T *end() const { return data_ + size_; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }

private:
    void grow(size_t capacity)
    {
        if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        T *data = static_cast<T *>(::operator new(capacity * sizeof(T)));
        if (size_ != 0) std::memcpy(static_cast<void *>(data), data_, size_ * sizeof(T));
        ::operator delete(data_);
        data_ = data;
        capacity_ = capacity;
    }

    T *data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

}  // namespace seedgrow_internal

#endif
