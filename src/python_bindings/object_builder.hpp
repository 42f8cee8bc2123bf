// ObjectBuilder: what the grammar's walk reports to when it decodes into Python objects: each
// object made from a view into the input, containers at their exact size, dicts in key order.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "arguments.hpp"
#include "bencode/key_order.hpp"
#include "call_boundary.hpp"
#include "common/growable.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "compat.hpp"
#include "deep_release.hpp"
#include "key_cache.hpp"
#include "known_keys.hpp"

namespace korvane::python {

// bytes_object for more than `text_piece` bytes, copied in pieces with looks at signals between.
PyObject* long_bytes_object(std::string_view bytes, const TickRef& tick);

// A new bytes object with the content of `bytes`; null with the interpreter's exception pending
// when it cannot be made or `tick` stopped the copy of a long one.
inline PyObject* bytes_object(std::string_view bytes, const TickRef& tick) {
    if (bytes.size() > text_piece) [[unlikely]]
        return long_bytes_object(bytes, tick);
    return PyBytes_FromStringAndSize(
        bytes.data(),  // NOLINT(bugprone-suspicious-stringview-data-usage)
        static_cast<Py_ssize_t>(bytes.size()));
}

// text_or_bytes (see ObjectBuilder) for a string too long to be converted without looks at signals
// in between.
PyObject* long_text_or_bytes(std::string_view bytes, const TickRef& tick);

// Copies code points into a str's code units of a width that holds them all.
template <class Unit>
void narrow(const char32_t* code_points, std::size_t count, void* units) {
    auto* out = static_cast<Unit*>(units);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<Unit>(code_points[i]);
}

// The bytes a key object was made from: a bytes key's own, a str key's UTF-8 form. Nothing, with
// the interpreter's exception pending, when that form cannot be had. Inline: a decode asks it of
// every key but the first of each dict.
inline std::optional<std::string_view> key_bytes(PyObject* key) {
    if (PyBytes_CheckExact(key))
        return std::string_view(PyBytes_AS_STRING(key),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(key)));
    if (PyUnicode_IS_ASCII(key)) {
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(key)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)));
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) return std::nullopt;
    return std::string_view(utf8, static_cast<std::size_t>(size));
}

// Keeps the garbage collector from running while a decode makes its objects, and lets it run as the
// caller had it wherever Python code may run in the middle of the call.
//
// The walk runs no Python code and every container it makes is reachable from the result, so a
// collection in the middle of it could free nothing, only traverse every container made so far,
// over and over for a large file list. Signal handlers, though, are Python code: around each
// look at signals the collector is put back as the caller left it, and a handler that disables it
// (or another thread, while a handler waits) has its way: the pause ends for good then.
//
// Not in a free-threaded build: there other threads run beside the decode, would see the collector
// off, and decodes in several threads would turn it off and on under one another.
class GcPause {
  public:
#ifdef Py_GIL_DISABLED
    GcPause() noexcept : paused_(false) {}
#else
    GcPause() noexcept : paused_(PyGC_Disable() != 0) {}
#endif
    ~GcPause() {
        if (paused_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

    // Runs `code` (which may run Python code) with the collector as the caller set it.
    template <class Code>
    bool with_collector(Code&& code) {
        if (!paused_) return code();
        PyGC_Enable();
        const bool ok = code();
        paused_ = PyGC_Disable() != 0;  // not paused again when the code turned it off itself
        return ok;
    }

  private:
    bool paused_;  // this call turned the collector off, and turns it on again at its end
};

// Makes the Python objects as the walk reports values, holding finished ones on one stack until
// their container closes: a list is then made at its exact size and takes its items over, a dict
// takes its pairs in key order. Memory beyond the objects themselves: a pointer per finished item
// waiting for its container, and the number each open container keeps on the walk's frame stack
// (how far above its parent's its items start, and whether its parent's keys had come in order so
// far), which fits the frame's byte in all but contrived input:
//
//   63                                 1   0
//   [ items of the parent before it       | s ]   s: the parent's keys came in order so far
//
// Python code runs only in `tick` (signal handlers, and the collector with the finalizers it
// calls). Every object the builder holds then is its own (the pending ones, the key cache's), and
// the input is held by the caller for the whole call, so nothing it reads can go away.
//
// Input that is not an immutable bytes object (a bytearray, an mmap, a memoryview of either) may
// change while it is read: at a look at signals, or at any moment when another thread or process
// writes it. The walk stays within the input's bounds whatever each read finds, but turning a
// string into a str reads it twice (the UTF-8 check, then the conversion that trusts it), so for
// such input each string that may become a str is first copied into the builder's own scratch
// space and converted from there; key objects are not shared either, since the key cache matches
// keys by their bytes in the input.
class ObjectBuilder {
  public:
    // How byte string values come out; keys follow `decode_utf` either way.
    enum class Strings : unsigned char {
        Auto,   // str where the bytes are valid UTF-8, bytes otherwise
        Bytes,  // always bytes
    };
    // Whether the input can change during the call (see the class comment).
    enum class Input : unsigned char { Immutable, Mutable };

    // `share_keys`: whether equal short keys share one object (see KeyCache); not worth its table
    // for a small input, whose keys rarely repeat.
    ObjectBuilder(Flag decode_utf, bool share_keys, Strings strings = Strings::Auto,
                  Input input = Input::Immutable) noexcept
        : decode_utf_(is_set(decode_utf)),
          share_keys_(share_keys && input == Input::Immutable),
          bytes_values_(strings == Strings::Bytes),
          mutable_input_(input == Input::Mutable),
          plain_strings_(strings == Strings::Auto && input == Input::Immutable) {}
    ObjectBuilder(const ObjectBuilder&) = delete;
    ObjectBuilder& operator=(const ObjectBuilder&) = delete;
    // What is still pending belongs to a call that failed, perhaps for want of memory.
    ~ObjectBuilder() { release_deep(pending_.data(), pending_.size(), deepest_); }

    bool integer(std::int64_t n) { return push(PyLong_FromLongLong(n)); }

    bool string(std::string_view bytes) {
        if (plain_strings_) [[likely]]
            return push(text_or_bytes(bytes));
        return push(bytes_values_ ? bytes_object(bytes, tick_ref_) : copied_text_or_bytes(bytes));
    }

    bool key(std::string_view bytes) {
        // Keys are checked against the previous one as they arrive; only a dict whose keys came
        // out of order (or repeated) is sorted when it closes.
        if (sorted_ && pending_.size() - start_ >= 2) {
            const auto previous = key_bytes(pending_[pending_.size() - 2]);
            if (!previous) return stop(fetch());
            if (bencode::compare_keys(*previous, bytes) >= 0) sorted_ = false;
        }
        const bool cached = share_keys_ && bytes.size() <= KeyCache::max_key;
        if (!(cached && own_keys_first)) {
            if (PyObject* known = find_known_key(bytes, decode_utf_)) return push(known);
        }
        if (!cached) return push(make_key(bytes));
        if (PyObject* shared = keys_.find(bytes)) return push(shared);
        PyObject* made = make_key(bytes);
        if (made != nullptr) keys_.remember(bytes, made);
        return push(made);
    }

    std::uint64_t open_list() noexcept { return open(); }
    std::uint64_t open_dict() noexcept { return open(); }

    bool close_list(std::uint64_t payload) {
        const std::size_t count = pending_.size() - start_;
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
        if (list == nullptr) return stop(fetch());
        // The list was made at its final length: its slots take the items' references over.
        if (count != 0)
            std::memcpy(static_cast<void*>(reinterpret_cast<PyListObject*>(list)->ob_item),
                        static_cast<const void*>(pending_.data() + start_),
                        count * sizeof(PyObject*));
        pending_.truncate(start_);
        return close(payload, list);
    }

    bool close_dict(std::uint64_t payload) {
        PyObject* dict = sorted_ ? dict_of_sorted_pairs() : dict_of_unsorted_pairs();
        if (dict == nullptr) return false;
        return close(payload, dict);
    }

    // Between pieces of the walk's work, and of long work of the builder's own: the one place
    // where Python code runs (see the class comment).
    bool tick() {
        if (gc_.with_collector([] { return check_signals() == 0; })) return true;
        return stop(fetch());
    }

    // After a walk that succeeded: the one finished value, as a new reference.
    OwnedRef take_root() noexcept { return OwnedRef::steal(pending_.pop_back()); }
    // After a walk that the builder stopped: why.
    PyErr take_error() noexcept { return std::move(*error_); }

  private:
    // Whether a large decode shares its keys among its own objects before the module's known keys.
    // Without the interpreter lock, every use of a shared object changes a reference count that
    // all threads decoding at once contend for (the known bytes keys are not immortal); the call's
    // own key objects are this thread's.
#ifdef Py_GIL_DISABLED
    static constexpr bool own_keys_first = true;
#else
    static constexpr bool own_keys_first = false;
#endif

    // Insertions into a large dict between two looks at signals.
    static constexpr std::size_t insertions_per_tick = bencode::order_step;

    std::uint64_t open() noexcept {
        deepest_ = std::max(deepest_, ++depth_);
        const std::uint64_t above_parent = pending_.size() - start_;
        const std::uint64_t payload = above_parent << 1 | static_cast<std::uint64_t>(sorted_);
        start_ = pending_.size();
        sorted_ = true;
        return payload;
    }

    // Puts the parent's state back and hands it its new child, `container` (a new reference).
    bool close(std::uint64_t payload, PyObject* container) {
        --depth_;
        start_ -= static_cast<std::size_t>(payload >> 1);
        sorted_ = (payload & 1) != 0;
        return push(container);
    }

    // Takes over `made`, a new reference or null with the interpreter's exception pending.
    bool push(PyObject* made) {
        if (made == nullptr) return stop(fetch());
        if (pending_.push_back(made)) return true;
        Py_DECREF(made);
        return stop(PyErr::no_memory());
    }

    // Records why the walk stops, unless a tick that failed within the same step already did.
    bool stop(PyErr error) {
        if (!error_) error_.emplace(std::move(error));
        return false;
    }

    PyObject* make_key(std::string_view bytes) {
        if (!decode_utf_) return bytes_object(bytes, tick_ref_);
        return mutable_input_ ? copied_text_or_bytes(bytes) : text_or_bytes(bytes);
    }

    // A new str when `bytes` are valid UTF-8, else a new bytes with the same content; null with
    // the interpreter's exception pending when the object cannot be made or a look at signals
    // stopped the work on a long one.
    //
    // A string is checked and converted in one pass into the builder's scratch space (code points,
    // four bytes each), then copied into a str of the right size and width: the interpreter's own
    // decoder, which would check it again, is not needed. Inline: most values and keys of real
    // data are short strings.
    PyObject* text_or_bytes(std::string_view bytes) {
        if (bytes.size() > text_piece) [[unlikely]]
            return long_text_or_bytes(bytes, tick_ref_);
        // Under 32 bytes (ids, hashes and tokens, most of them not UTF-8, and short names) the
        // check alone, then the conversion into the str, cost less than writing code points.
        const bool short_text = bytes.size() < 32;
        if (!short_text && !code_points_.reserve_more(bytes.size())) return PyErr_NoMemory();
        const Utf8Shape shape =
            short_text ? inspect_utf8(bytes) : decode_utf8_checked(bytes, code_points_.data());
        if (shape.kind == TextKind::Invalid) {
            return PyBytes_FromStringAndSize(
                bytes.data(),  // NOLINT(bugprone-suspicious-stringview-data-usage)
                static_cast<Py_ssize_t>(bytes.size()));
        }
        // One ASCII character: the interpreter's own shared object, already made and hashed (the
        // single-letter keys and values of DHT messages).
        if (bytes.size() == 1) return PyUnicode_FromOrdinal(static_cast<unsigned char>(bytes[0]));
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(shape.code_points),
                                       static_cast<Py_UCS4>(shape.widest));
        if (text == nullptr || shape.code_points == 0) return text;
        void* units = PyUnicode_DATA(text);
        if (shape.kind == TextKind::Ascii) {
            std::memcpy(units, bytes.data(), bytes.size());
        } else if (short_text) {
            const int kind = PyUnicode_KIND(text);
            if (kind == PyUnicode_1BYTE_KIND) {
                decode_utf8(bytes, static_cast<std::uint8_t*>(units));
            } else if (kind == PyUnicode_2BYTE_KIND) {
                decode_utf8(bytes, static_cast<std::uint16_t*>(units));
            } else {
                decode_utf8(bytes, static_cast<std::uint32_t*>(units));
            }
        } else if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) {
            narrow<std::uint8_t>(code_points_.data(), shape.code_points, units);
        } else if (PyUnicode_KIND(text) == PyUnicode_2BYTE_KIND) {
            narrow<std::uint16_t>(code_points_.data(), shape.code_points, units);
        } else {
            std::memcpy(units, code_points_.data(), shape.code_points * sizeof(char32_t));
        }
        return text;
    }
    // text_or_bytes of a private copy of `bytes`, for input that may change while it is read.
    PyObject* copied_text_or_bytes(std::string_view bytes);

    // A dict with room for `entries`: presized, so that it never grows while it is filled (up to
    // the interpreter's largest presize, 87,381 entries; larger ones grow as in dict()).
    PyObject* new_dict(std::size_t entries) {
        PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(entries));
        if (dict == nullptr) stop(fetch());
        return dict;
    }

    // The innermost container's pairs, whose keys came in strictly ascending order, as a new dict
    // that has taken them off the stack; null when it failed, with the pairs it did not take still
    // pending.
    PyObject* dict_of_sorted_pairs();
    // The innermost container's pairs, whose keys came out of order or repeated, as a new dict
    // that has taken them off the stack (null when it failed, with them all still pending): in
    // ascending order of their keys' bytes, of equal keys the value that came last, and sized for
    // the keys it keeps.
    PyObject* dict_of_unsorted_pairs();
    // Closes the gaps that pairs taken by a dict left among the innermost container's pending
    // items, once that dict is gone.
    void drop_empty_places();

    // `tick`, as the core's long operations take it.
    struct Ticker {
        ObjectBuilder* builder;
        bool operator()() const { return builder->tick(); }
    };

    bool decode_utf_;
    bool share_keys_;
    bool bytes_values_;       // Strings::Bytes
    bool mutable_input_;      // Input::Mutable
    bool plain_strings_;      // neither: values read in place, as str where they are UTF-8
    Growable<char> scratch_;  // the copy of the string being converted, for mutable input
    // The code points of the short string being converted: most fit in the builder itself.
    Growable<char32_t, 256> code_points_;
    Growable<PyObject*, 32> pending_;  // finished objects waiting for their container (owned)
    std::size_t start_ = 0;            // where the innermost open container's items begin
    bool sorted_ = true;               // the innermost dict's keys have come in ascending order
    std::size_t depth_ = 0;            // containers open
    std::size_t deepest_ = 0;          // the most that were open at once: how deep pending trees go
    KeyCache keys_;
    GcPause gc_;
    std::optional<PyErr> error_;
    Ticker ticker_{this};
    TickRef tick_ref_{ticker_};
};

}  // namespace korvane::python
