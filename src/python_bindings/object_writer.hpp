// ObjectWriter: how bencode writes one object: the kinds it is tried against, in their fixed order,
// and the rules for dictionary keys. The walk over containers (bencode.cpp) hands it every object
// and key it meets.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "arguments.hpp"
#include "bencode/writer.hpp"
#include "call_boundary.hpp"
#include "common/growable.hpp"
#include "common/utf8.hpp"
#include "compat.hpp"
#include "platform.hpp"
#include "result_storage.hpp"

namespace korvane::python {

// What became of an object handed to ObjectWriter.
enum class Written : unsigned char {
    Done,       // written whole
    List,       // a list (or subclass): its items come next, read from its storage
    Tuple,      // a tuple (or subclass): likewise
    Dict,       // a dict (or subclass): its entries come next, read from its storage
    NeedsHold,  // trying it further may run Python code: only a held reference may be handed on
    Failed,     // the call ends; the error is recorded
};

// The value of an int that is not compact, when it fits in 64 signed bits. Its digits are read in
// place (the layout of CPython 3.12 and later), cheaper than a call that measures them first.
inline bool wide_int_value(const PyLongObject* number, std::int64_t& value) {
    const std::uintptr_t tag = number->long_value.lv_tag;
    const std::size_t count = tag >> _PyLong_NON_SIZE_BITS;
    std::uint64_t magnitude = 0;
    for (std::size_t i = count; i-- > 0;) {
        if ((magnitude >> (64 - PyLong_SHIFT)) != 0) return false;
        magnitude = magnitude << PyLong_SHIFT | number->long_value.ob_digit[i];
    }
    constexpr std::uint64_t most = std::uint64_t{1} << 63;  // the magnitude of INT64_MIN
    if ((tag & _PyLong_SIGN_MASK) == 2) {                   // negative
        if (magnitude > most) return false;
        value = static_cast<std::int64_t>(0 - magnitude);
    } else {
        if (magnitude >= most) return false;
        value = static_cast<std::int64_t>(magnitude);
    }
    return true;
}

class ObjectWriter {
  public:
    explicit ObjectWriter(Flag decode_utf) noexcept : decode_utf_(is_set(decode_utf)) {}
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    // Writes `object` as the first kind that accepts it: list, tuple, integer, str, byte sequence,
    // dict (the containers are only named: the walk writes their contents). With `held` false the
    // object is borrowed from a container that Python code could change, and nothing that may run
    // Python code is tried: the exact built-in types are written (or named) at once, anything else
    // is NeedsHold. With `held` true the caller holds a reference of its own for the whole call.
    KORVANE_ALWAYS_INLINE Written value(PyObject* object, bool held) {
        // Inline, the kinds that make most of real data: ASCII text, bytes, small integers.
        PyTypeObject* const type = Py_TYPE(object);
        if (type == &PyUnicode_Type && PyUnicode_IS_ASCII(object)) {
            const auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(object));
            if (size <= text_piece)
                return done(writer_.string(static_cast<const char*>(PyUnicode_DATA(object)), size));
        } else if (type == &PyBytes_Type) {
            const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(object));
            if (size <= text_piece) return done(writer_.string(PyBytes_AS_STRING(object), size));
        } else if (type == &PyLong_Type) {
            const auto* number = reinterpret_cast<PyLongObject*>(object);
            if (PyUnstable_Long_IsCompact(number))
                return done(writer_.integer(PyUnstable_Long_CompactValue(number)));
            // Beyond 2^30 (file sizes, Unix times): an exact int runs no Python code, and only
            // overflow can fail, which no other kind accepts either.
            std::int64_t n = 0;
            if (wide_int_value(number, n)) return done(writer_.integer(n));
        }
        return any_value(object, held);
    }

    // Writes a dictionary key by the key rules: a str or bytes (of any subclass); with decode_utf,
    // also any other byte sequence, and the key's bytes must be UTF-8. Done, NeedsHold (as for
    // `value`) or Failed.
    KORVANE_ALWAYS_INLINE Written key(PyObject* key, bool held) {
        if (Py_IS_TYPE(key, &PyUnicode_Type) && PyUnicode_IS_ASCII(key)) {
            const auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(key));
            if (size <= text_piece)
                return done(writer_.key(static_cast<const char*>(PyUnicode_DATA(key)), size));
        } else if (Py_IS_TYPE(key, &PyBytes_Type) && !decode_utf_) {
            const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(key));
            if (size <= text_piece) return done(writer_.key(PyBytes_AS_STRING(key), size));
        }
        return any_key(key, held);
    }

    // The containers' brackets.
    bool open_list() { return written(writer_.open_list()); }
    bool close_list() { return written(writer_.close_list()); }
    bool open_dict() { return written(writer_.open_dict()); }
    bool close_dict() { return written(writer_.close_dict()); }

    // Looks at signals every `signal_interval` calls, so that Ctrl-C ends a long call within a
    // fraction of a second (each look costs a few nanoseconds). Python code may run here: only
    // where the caller holds no borrowed reference.
    bool tick() {
        if (--budget_ != 0) return true;
        budget_ = signal_interval;
        return look_at_signals();
    }

    // A count that moves on wherever Python code may have run since it was last read (a look at
    // signals, an object or key tried further than its exact type): what the walk read ahead of
    // such a point may be stale.
    std::uint64_t epoch() const noexcept { return epoch_; }

    // Ends the call with `error` (the first one recorded stands).
    bool failed(PyErr error) {
        if (!error_) error_.emplace(std::move(error));
        return false;
    }

    // After everything was written: the result.
    CallResult result();
    // After a failure: why.
    PyErr take_error() { return std::move(*error_); }

  private:
    static constexpr unsigned signal_interval = 1U << 12;

    // Signal handlers run now; false, with the error recorded, when one raised.
    bool look_at_signals();
    // After the writer failed: for want of memory (the result's storage leaves the interpreter's
    // MemoryError pending, the writer's own bookkeeping nothing) or because a look at signals
    // between pieces of long work found a handler that raised (its exception pending).
    bool written(bool ok) {
        if (ok) return true;
        return failed(PyErr_Occurred() != nullptr ? fetch() : PyErr::no_memory());
    }

    Written done(bool ok) { return written(ok) ? Written::Done : Written::Failed; }
    Written any_value(PyObject* object, bool held);
    Written any_key(PyObject* key, bool held);
    Written ladder(PyObject* object);
    Written write_text(PyObject* text, bool as_key);
    template <class Unit>
    Written text_units(const Unit* units, std::size_t count, bool as_key);
    Written write_bytes(std::string_view bytes, bool as_key);
    Written key_bytes(std::string_view bytes);
    Result<std::optional<std::string_view>, PyErr> byte_sequence(PyObject* object);
    Result<std::optional<std::string_view>, PyErr> bytearray_copy(PyObject* array);

    // Looks at signals between pieces of the core's long work (long strings, the final assembly),
    // leaving a handler's exception pending.
    struct Ticker {
        ObjectWriter* writer;
        bool operator()() const {
            ++writer->epoch_;
            return check_signals() == 0;
        }
    };

    bool decode_utf_;
    unsigned budget_ = signal_interval;
    std::uint64_t epoch_ = 0;
    ResultStorage storage_;
    bencode::Writer<ResultStorage> writer_{storage_};
    Growable<char> scratch_;  // the bytes of the last generic byte sequence, or long bytearray
    std::optional<PyErr> error_;
    Ticker ticker_{this};
    TickRef tick_ref_{ticker_};
};

}  // namespace korvane::python
