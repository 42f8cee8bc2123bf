// Growable<T, Inline>: an array of trivially copyable items that reports a failed allocation as a
// value instead of throwing, for the walks that must turn exhausted memory into an orderly error
// on any thread. The first `Inline` items live in the object itself, so the small calls that make
// most of a tracker's or a DHT node's traffic take no heap memory for their bookkeeping.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace korvane {

template <class T, std::size_t Inline = 0>
class Growable {
    static_assert(std::is_trivially_copyable_v<T>);
    // T may well be a pointer (PyObject*): its size is what is meant.
    static constexpr std::size_t item_size = sizeof(T);  // NOLINT(bugprone-sizeof-expression)

  public:
    Growable() noexcept = default;
    Growable(Growable&& other) noexcept : size_(other.size_), capacity_(other.capacity_) {
        if (other.items_ == other.inline_items()) {
            std::memcpy(inline_, other.inline_, size_ * item_size);
        } else {
            items_ = other.items_;
        }
        other.items_ = other.inline_items();
        other.size_ = 0;
        other.capacity_ = Inline;
    }
    Growable(const Growable&) = delete;
    Growable& operator=(const Growable&) = delete;
    Growable& operator=(Growable&&) = delete;
    ~Growable() {
        if (items_ != inline_items()) std::free(static_cast<void*>(items_));
    }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return items_; }
    const T* data() const noexcept { return items_; }
    T& operator[](std::size_t i) noexcept { return items_[i]; }
    const T& operator[](std::size_t i) const noexcept { return items_[i]; }
    T& back() noexcept { return items_[size_ - 1]; }
    T* begin() noexcept { return items_; }
    T* end() noexcept { return items_ + size_; }
    const T* begin() const noexcept { return items_; }
    const T* end() const noexcept { return items_ + size_; }

    // False, with nothing changed, when memory for `extra` more items cannot be had.
    [[nodiscard]] bool reserve_more(std::size_t extra) noexcept {
        if (capacity_ - size_ >= extra) return true;
        return grow(extra);
    }

    [[nodiscard]] bool push_back(const T& item) noexcept {
        if (size_ == capacity_ && !grow(1)) return false;
        items_[size_++] = item;
        return true;
    }

    // For after reserve_more: no check.
    void push_back_reserved(const T& item) noexcept { items_[size_++] = item; }

    [[nodiscard]] bool append(const T* items, std::size_t count) noexcept {
        if (!reserve_more(count)) return false;
        if (count != 0) std::memcpy(static_cast<void*>(items_ + size_), items, count * item_size);
        size_ += count;
        return true;
    }

    T pop_back() noexcept { return items_[--size_]; }
    void truncate(std::size_t size) noexcept { size_ = size; }
    void clear() noexcept { size_ = 0; }

  private:
    T* inline_items() noexcept {
        if constexpr (Inline == 0) {
            return nullptr;
        } else {
            return reinterpret_cast<T*>(inline_);
        }
    }

    bool grow(std::size_t extra) noexcept {
        constexpr std::size_t most = static_cast<std::size_t>(-1) / item_size;
        if (extra > most - size_) return false;
        std::size_t capacity = capacity_ < 8 ? 8 : capacity_ + capacity_ / 2;
        if (capacity < capacity_ || capacity > most) capacity = most;
        if (capacity < size_ + extra) capacity = size_ + extra;
        void* moved = nullptr;
        if constexpr (Inline != 0) {
            if (items_ == inline_items()) {
                moved = std::malloc(capacity * item_size);
                if (moved != nullptr) std::memcpy(moved, inline_, size_ * item_size);
            } else {
                moved = std::realloc(static_cast<void*>(items_), capacity * item_size);
            }
        } else {
            moved = std::realloc(static_cast<void*>(items_), capacity * item_size);
        }
        if (moved == nullptr) return false;
        items_ = static_cast<T*>(moved);
        capacity_ = capacity;
        return true;
    }

    // Raw bytes, so that no T is constructed for slots not yet used.
    alignas(T) unsigned char inline_[Inline == 0 ? 1 : Inline * item_size];
    T* items_ = inline_items();
    std::size_t size_ = 0;
    std::size_t capacity_ = Inline;
};

}  // namespace korvane
