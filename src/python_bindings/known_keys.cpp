// Known keys: a fixed open-addressed table from key bytes to the shared bytes and str objects.
//
// Design note. A DHT message or a small tracker reply has half a dozen keys, none repeated, so the
// per-call key sharing of bdecode (which needs a table of its own) does not pay there, and each key
// would be made, hashed by its dict and freed again, a large part of such a message's decode. The
// protocol's keys are few and fixed, so they are made once, hashed once, and shared by every call.
// The table never grows: hostile input cannot add to it.
#include "known_keys.hpp"

#include <array>
#include <cstddef>
#include <cstring>

namespace korvane::python {

namespace {

// Keys of one character are not listed: the interpreter already shares those objects.
// clang-format off
constexpr std::string_view names[] = {
    // Metainfo (.torrent files), versions 1 and 2.
    "announce", "announce-list", "attr", "comment", "created by", "creation date", "encoding",
    "file tree", "files", "httpseeds", "info", "length", "md5sum", "meta version", "name",
    "name.utf-8", "nodes", "path", "path.utf-8", "piece layers", "piece length", "pieces",
    "pieces root", "private", "publisher", "publisher-url", "sha1", "source", "symlink path",
    "url-list",
    // Tracker replies, announce and scrape.
    "complete", "downloaded", "external ip", "failure reason", "incomplete", "interval",
    "min interval", "peer id", "peers", "peers6", "tracker id", "warning message",
    // DHT messages.
    "cas", "id", "implied_port", "info_hash", "ip", "nodes6", "num", "port", "ro", "salt",
    "samples", "seq", "sig", "target", "token", "values", "want",
    // Extension protocol and its messages (metadata exchange, peer exchange).
    "added", "added.f", "added6", "added6.f", "dropped", "dropped6", "ipv4", "ipv6",
    "metadata_size", "msg_type", "piece", "reqq", "total_size", "upload_only", "ut_holepunch",
    "ut_metadata", "ut_pex", "yourip",
};
// clang-format on

struct Slot {
    std::string_view name;  // empty: the slot is free
    PyObject* bytes;        // owned, with the interpreter's life
    PyObject* text;         // owned likewise
};

constexpr std::size_t slot_count = 256;  // a third full: most lookups read one slot
static_assert(std::size(names) * 3 <= slot_count);

// Written only by make_known_keys and forget_known_keys (module creation and finalization, when
// no call runs), read by every call.
std::array<Slot, slot_count> slots{};

std::size_t index_of(std::string_view key) noexcept {
    const auto byte = [key](std::size_t i) {
        return static_cast<std::size_t>(static_cast<unsigned char>(key[i]));
    };
    const std::size_t n = key.size();
    return (n * 151 + byte(0) * 31 + byte(n / 2) * 7 + byte(n - 1)) % slot_count;
}

void release_all() noexcept {
    for (Slot& slot : slots) {
        Py_XDECREF(slot.bytes);
        Py_XDECREF(slot.text);
        slot = Slot{};
    }
}

}  // namespace

bool make_known_keys() {
    release_all();
    for (const std::string_view name : names) {
        std::size_t i = index_of(name);
        while (!slots[i].name.empty())
            i = (i + 1) % slot_count;
        Slot& slot = slots[i];
        slot.name = name;
        slot.text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
        if (slot.text != nullptr) PyUnicode_InternInPlace(&slot.text);
        slot.bytes = PyBytes_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
        // Hashed now, so that no dict they go into hashes them again.
        if (slot.text == nullptr || slot.bytes == nullptr || PyObject_Hash(slot.text) == -1 ||
            PyObject_Hash(slot.bytes) == -1) {
            release_all();
            return false;
        }
    }
    return true;
}

void forget_known_keys() noexcept {
    slots.fill(Slot{});
}

PyObject* find_known_key(std::string_view bytes, bool text) noexcept {
    if (bytes.size() < 2) return nullptr;
    for (std::size_t i = index_of(bytes);; i = (i + 1) % slot_count) {
        const Slot& slot = slots[i];
        if (slot.name.empty()) return nullptr;
        if (slot.name.size() == bytes.size() &&
            std::memcmp(slot.name.data(), bytes.data(), bytes.size()) == 0) {
            return Py_NewRef(text ? slot.text : slot.bytes);
        }
    }
}

}  // namespace korvane::python
