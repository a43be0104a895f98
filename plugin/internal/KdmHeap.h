// The effect library's blocks all come from one allocator pair (the caller's
// or the process heap), through this holder.
#pragma once

#include "plugin/Kdm.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace Sorn_Plugin {

// Hands out blocks from the stored pair or from malloc and free, and builds objects and text
// copies on top of them. A block must go back through a KdmHeap holding the same pair, since Free
// picks its function from the pair and not from the block.
class KdmHeap {
public:
    explicit KdmHeap(const kdm_Allocator* pair = nullptr) {
        // Both functions must be present; with only one the pair is ignored, so a block from one
        // allocator never reaches the other's free.
        if (pair && pair->allocate && pair->free) pair_ = *pair;
    }

    void* Allocate(std::size_t bytes) const {
        // The pair takes a 32-bit size, so a larger request fails here instead of being cut down
        // by the cast.
        if (bytes == 0 || bytes > UINT32_MAX) return nullptr;
        return pair_.allocate ? pair_.allocate(static_cast<std::uint32_t>(bytes)) : std::malloc(bytes);
    }
    void Free(void* block) const {
        if (!block) return;
        if (pair_.free)
            pair_.free(block);
        else
            std::free(block);
    }

    template <class T, class... Args>
    T* Make(Args&&... args) const {
        void* block = Allocate(sizeof(T));
        return block ? new (block) T(std::forward<Args>(args)...) : nullptr;
    }
    template <class T>
    void Destroy(T* object) const {
        if (!object) return;
        object->~T();
        Free(object);
    }

    // A zero-terminated copy of `length` bytes; null when out of memory.
    char* CopyText(const char* text, std::size_t length) const {
        char* copy = static_cast<char*>(Allocate(length + 1));
        if (!copy) return nullptr;
        if (length) std::memcpy(copy, text, length);
        copy[length] = '\0';
        return copy;
    }

private:
    kdm_Allocator pair_{nullptr, nullptr};
};

// A growable text in the library's allocator.
class KdmText {
public:
    explicit KdmText(const KdmHeap& heap) : heap_(&heap) {}
    ~KdmText() { heap_->Free(data_); }
    KdmText(const KdmText&) = delete;
    KdmText& operator=(const KdmText&) = delete;
    // The source gives up its block, so only one destructor frees it; both objects keep the failed
    // flag.
    KdmText(KdmText&& other) noexcept
        : heap_(other.heap_), data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)),
          capacity_(std::exchange(other.capacity_, 0)), failed_(other.failed_) {}

    // Appends; once an allocation fails the text stays failed.
    KdmText& Add(const char* text, std::size_t length) {
        // The added text must not lie inside this object's own buffer, because Reserve may free
        // that buffer before the copy. On failure the contents so far stay as they are.
        if (failed_ || !Reserve(length_ + length)) {
            failed_ = true;
            return *this;
        }
        if (length) std::memcpy(data_ + length_, text, length);
        length_ += length;
        data_[length_] = '\0';
        return *this;
    }
    KdmText& Add(const char* text) { return Add(text, std::strlen(text)); }
    KdmText& Add(const KdmText& text) { return Add(text.Data(), text.Length()); }

    void Truncate(std::size_t length) {
        if (length < length_) {
            length_ = length;
            data_[length_] = '\0';
        }
    }
    bool Reserve(std::size_t length) {
        if (length + 1 <= capacity_) return true;
        // Capacity counts the terminating zero and doubles from 256: a length of 300 needs 301
        // bytes and gets 512.
        std::size_t capacity = capacity_ ? capacity_ : 256;
        while (capacity < length + 1) capacity *= 2;
        char* grown = static_cast<char*>(heap_->Allocate(capacity));
        // The old block is still in place, so a failed growth loses nothing.
        if (!grown) return false;
        if (length_) std::memcpy(grown, data_, length_);
        grown[length_] = '\0';
        heap_->Free(data_);
        data_ = grown;
        capacity_ = capacity;
        return true;
    }

    bool Failed() const { return failed_; }
    // Never null, unlike MutableData, which is null until the first successful Reserve.
    const char* Data() const { return data_ ? data_ : ""; }
    char* MutableData() { return data_; }
    std::size_t Length() const { return length_; }

private:
    const KdmHeap* heap_;
    char* data_ = nullptr;
    std::size_t length_ = 0;
    std::size_t capacity_ = 0;
    bool failed_ = false;
};

}  // namespace Sorn_Plugin
