// KeyCache: within one bdecode call, equal short dictionary keys share one key object.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace korvane::python {

// Real data repeats a few short keys thousands of times ("length" and "path" in every file entry
// of a torrent): each is made, and hashed by the dict, once per call instead of once per use.
// Direct-mapped; a collision just replaces the slot. Slots view the key's bytes in the call's
// input, which outlives the cache.
class KeyCache {
  public:
    static constexpr std::size_t max_key = 24;  // keys that repeat are short; long ones pass by

    KeyCache() noexcept = default;
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;
    ~KeyCache() {
        if (slots_ == nullptr) return;
        for (std::size_t i = 0; i < slot_count; ++i)
            Py_XDECREF(slots_[i].object);
        std::free(slots_);
    }

    // The cached object for `key` as a new reference, or null when there is none.
    PyObject* find(std::string_view key) noexcept {
        if (slots_ == nullptr) return nullptr;
        const Slot& slot = slots_[index(key)];
        if (slot.object == nullptr || slot.size != key.size() ||
            std::memcmp(slot.bytes, key.data(), key.size()) != 0) {
            return nullptr;
        }
        Py_INCREF(slot.object);
        return slot.object;
    }

    // Remembers `object` (borrowed; the cache takes its own reference) for `key`, whose bytes
    // must stay where they are for the cache's life. Without memory for the table, nothing is
    // remembered.
    void remember(std::string_view key, PyObject* object) noexcept {
        if (slots_ == nullptr) {
            slots_ = static_cast<Slot*>(std::calloc(slot_count, sizeof(Slot)));
            if (slots_ == nullptr) return;
        }
        Slot& slot = slots_[index(key)];
        Py_INCREF(object);
        Py_XSETREF(slot.object, object);
        slot.bytes = key.data();
        slot.size = key.size();
    }

  private:
    static constexpr int slot_bits = 6;
    static constexpr std::size_t slot_count = std::size_t{1} << slot_bits;

    struct Slot {
        PyObject* object;  // owned
        const char* bytes;
        std::size_t size;
    };

    // A multiplicative hash of the key's first and last bytes (at most sixteen, read in two or
    // three loads) and its length; a byte-at-a-time hash cost more than the rest of a miss.
    static std::size_t index(std::string_view key) noexcept {
        const auto* p = reinterpret_cast<const unsigned char*>(key.data());
        const std::size_t n = key.size();
        std::uint64_t word = n;
        if (n >= 8) {
            std::uint64_t head;
            std::uint64_t tail;
            std::memcpy(&head, p, 8);
            std::memcpy(&tail, p + n - 8, 8);
            word ^= head ^ (tail << 7 | tail >> 57);
        } else if (n >= 4) {
            std::uint32_t head;
            std::uint32_t tail;
            std::memcpy(&head, p, 4);
            std::memcpy(&tail, p + n - 4, 4);
            word ^= static_cast<std::uint64_t>(head) << 32 | tail;
        } else if (n != 0) {
            word ^= static_cast<std::uint64_t>(p[0]) << 8 |
                    static_cast<std::uint64_t>(p[n / 2]) << 16 |
                    static_cast<std::uint64_t>(p[n - 1]) << 24;
        }
        return static_cast<std::size_t>((word * 0x9E3779B97F4A7C15ULL) >> (64 - slot_bits));
    }

    Slot* slots_ = nullptr;  // made when the first key is remembered
};

}  // namespace korvane::python
