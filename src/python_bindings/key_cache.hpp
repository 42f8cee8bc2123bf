// KeyCache: within one bdecode call, equal short dictionary keys share one key object.
#pragma once

#include <Python.h>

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
    static constexpr std::size_t slot_count = 64;

    struct Slot {
        PyObject* object;  // owned
        const char* bytes;
        std::size_t size;
    };

    static std::size_t index(std::string_view key) noexcept {
        std::size_t h = key.size();
        for (const char c : key)
            h = h * 31 + static_cast<unsigned char>(c);
        return h % slot_count;
    }

    Slot* slots_ = nullptr;  // made when the first key is remembered
};

}  // namespace korvane::python
