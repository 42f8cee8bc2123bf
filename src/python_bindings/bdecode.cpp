// bdecode: a bytes object, read in place, decoded straight into Python objects by the grammar's
// walk and a builder that makes each object from a view into the input.
#include <algorithm>
#include <cstring>
#include <optional>

#include "arguments.hpp"
#include "bencode/growable.hpp"
#include "bencode/parser.hpp"
#include "bencode/utf8.hpp"
#include "bencode/value.hpp"
#include "concat.hpp"
#include "deep_release.hpp"
#include "functions.hpp"
#include "key_cache.hpp"
#include "known_keys.hpp"

namespace korvane::python {

namespace {

constexpr FunctionSignature bdecode_signature{"bdecode", {"string", "decode_utf"}, 1};

// A new str when `bytes` are valid UTF-8, else a new bytes with the same content; null with the
// interpreter's exception pending when the object cannot be made. The text is validated and
// measured in one pass and then written straight into a str of the right size and width, so the
// interpreter's own decoder, which would validate it again, is not needed.
PyObject* text_or_bytes(std::string_view bytes) {
    const Utf8Shape shape = inspect_utf8(bytes);
    if (shape.kind == TextKind::Invalid) {
        return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    }
    // One ASCII character: the interpreter's own shared object, already made and hashed (the
    // single-letter keys and values of DHT messages).
    if (bytes.size() == 1) return PyUnicode_FromOrdinal(static_cast<unsigned char>(bytes[0]));
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(shape.code_points),
                                   static_cast<Py_UCS4>(shape.widest));
    if (text == nullptr || shape.code_points == 0) return text;
    void* units = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            if (shape.kind == TextKind::Ascii) {
                std::memcpy(units, bytes.data(), bytes.size());
            } else {
                decode_utf8(bytes, static_cast<std::uint8_t*>(units));
            }
            break;
        case PyUnicode_2BYTE_KIND:
            decode_utf8(bytes, static_cast<std::uint16_t*>(units));
            break;
        default:
            decode_utf8(bytes, static_cast<std::uint32_t*>(units));
            break;
    }
    return text;
}

// The bytes a key object was made from: a bytes key's own, a str key's UTF-8 form. Nothing, with
// the interpreter's exception pending, when that form cannot be had.
std::optional<std::string_view> key_bytes(PyObject* key) {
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

// Makes the Python objects as the walk reports values, holding finished ones on one stack until
// their container closes: a list is then made at its exact size and takes its items over, a dict
// takes its pairs in key order. Memory beyond the objects themselves: a pointer per finished item
// waiting for its container, and the number each open container keeps on the walk's frame stack
// (how far above its parent's its items start, and whether its parent's keys had come in order so
// far), which fits the frame's byte in all but contrived input.
class ObjectBuilder {
  public:
    // `share_keys`: whether equal short keys share one object (see KeyCache); not worth its table
    // for a small input, whose keys rarely repeat.
    ObjectBuilder(Flag decode_utf, bool share_keys) noexcept
        : decode_utf_(is_set(decode_utf)), share_keys_(share_keys) {}
    ObjectBuilder(const ObjectBuilder&) = delete;
    ObjectBuilder& operator=(const ObjectBuilder&) = delete;
    // What is still pending belongs to a call that failed, perhaps for want of memory.
    ~ObjectBuilder() { release_deep(pending_.data(), pending_.size()); }

    bool integer(std::int64_t n) { return push(PyLong_FromLongLong(n)); }

    bool string(std::string_view bytes) { return push(text_or_bytes(bytes)); }

    bool key(std::string_view bytes) {
        // Keys are checked against the previous one as they arrive; only a dict whose keys came
        // out of order (or repeated) is sorted when it closes.
        if (sorted_ && pending_.size() - start_ >= 2) {
            const auto previous = key_bytes(pending_[pending_.size() - 2]);
            if (!previous) return stop(fetch());
            if (bencode::compare_keys(*previous, bytes) >= 0) sorted_ = false;
        }
        if (PyObject* known = find_known_key(bytes, decode_utf_)) return push(known);
        if (!share_keys_ || bytes.size() > KeyCache::max_key) return push(make_key(bytes));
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
        const std::size_t count = pending_.size() - start_;
        PyObject** const items = pending_.data() + start_;
        // Presized: the entry count is known, so the dict never grows while it is filled (up to
        // the interpreter's largest presize, 87,381 entries; larger ones grow as in dict()).
        PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(count / 2));
        if (dict == nullptr) return stop(fetch());
        if (sorted_) {
            const std::size_t inserted = insert_pairs(dict, items, count);
            if (inserted != count) {
                // The dict holds the inserted pairs and frees them with itself; the others stay
                // pending, moved down to where the dict's items began.
                std::memmove(static_cast<void*>(items), static_cast<const void*>(items + inserted),
                             (count - inserted) * sizeof(PyObject*));
                pending_.truncate(start_ + (count - inserted));
                Py_DECREF(dict);
                return false;
            }
        } else {
            if (!insert_sorted(dict, items, count)) {
                Py_DECREF(dict);
                return false;
            }
            for (std::size_t i = 0; i < count; ++i)
                Py_DECREF(items[i]);  // the dict holds its own references
        }
        pending_.truncate(start_);
        return close(payload, dict);
    }

    bool tick() {
        if (PyErr_CheckSignals() == 0) return true;
        return stop(fetch());
    }

    // After a walk that succeeded: the one finished value, as a new reference.
    OwnedRef take_root() noexcept { return OwnedRef::steal(pending_.pop_back()); }
    // After a walk that the builder stopped: why.
    PyErr take_error() noexcept { return std::move(*error_); }

  private:
    std::uint64_t open() noexcept {
        const std::uint64_t above_parent = pending_.size() - start_;
        const std::uint64_t payload = above_parent << 1 | static_cast<std::uint64_t>(sorted_);
        start_ = pending_.size();
        sorted_ = true;
        return payload;
    }

    // Puts the parent's state back and hands it its new child, `container` (a new reference).
    bool close(std::uint64_t payload, PyObject* container) {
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

    bool stop(PyErr error) {
        error_.emplace(std::move(error));
        return false;
    }

    PyObject* make_key(std::string_view bytes) {
        if (decode_utf_) return text_or_bytes(bytes);
        return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    }

    // Inserts the pairs in their order and drops the pending references to each pair as soon as
    // the dict holds its own, while the two objects are still in the cache: dropping them all
    // afterwards read every object back from memory: 1.2 ms of the 18 ms of decoding a dict of
    // 200,000 entries. Returns how many items the dict took, `count` unless an insertion failed;
    // the references of the items after those are still the caller's.
    std::size_t insert_pairs(PyObject* dict, PyObject* const* items, std::size_t count) {
        for (std::size_t i = 0; i < count; i += 2) {
            if (PyDict_SetItem(dict, items[i], items[i + 1]) < 0) {
                stop(fetch());
                return i;
            }
            Py_DECREF(items[i]);
            Py_DECREF(items[i + 1]);
        }
        return count;
    }

    // Inserts the pairs in ascending order of their keys' bytes; of equal keys, which lie next to
    // each other then, the one that came last in the input gives the value.
    bool insert_sorted(PyObject* dict, PyObject* const* items, std::size_t count) {
        // Each key's first eight bytes ride along as one big-endian number, which decides most
        // comparisons without reaching into the key objects, scattered over the heap: a sort of
        // 200,000 keys took three times as long when every comparison read both keys.
        struct Pair {
            std::uint64_t prefix;
            std::string_view key;
            std::size_t index;  // of the key in `items`
        };
        Growable<Pair> pairs;
        if (!pairs.reserve_more(count / 2)) return stop(PyErr::no_memory());
        for (std::size_t i = 0; i < count; i += 2) {
            const auto bytes = key_bytes(items[i]);
            if (!bytes) return stop(fetch());
            unsigned char head[8] = {};
            std::memcpy(head, bytes->data(), std::min<std::size_t>(bytes->size(), 8));
            std::uint64_t prefix = 0;
            for (const unsigned char b : head)
                prefix = prefix << 8 | b;
            pairs.push_back_reserved({prefix, *bytes, i});
        }
        std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            const int order = bencode::compare_keys(a.key, b.key);
            return order != 0 ? order < 0 : a.index < b.index;
        });
        for (const Pair& pair : pairs) {
            if (PyDict_SetItem(dict, items[pair.index], items[pair.index + 1]) < 0)
                return stop(fetch());
        }
        return true;
    }

    bool decode_utf_;
    bool share_keys_;
    Growable<PyObject*, 32> pending_;  // finished objects waiting for their container (owned)
    std::size_t start_ = 0;            // where the innermost open container's items begin
    bool sorted_ = true;               // the innermost dict's keys have come in ascending order
    KeyCache keys_;
    std::optional<PyErr> error_;
};

// Disables the garbage collector for its lifetime and then puts it back as it was.
class GcPause {
  public:
    GcPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

  private:
    bool was_enabled_;
};

PyErr parse_failure(const bencode::ParseFailure& failure, ObjectBuilder& builder) {
    if (const auto* error = std::get_if<bencode::DecodeError>(&failure)) {
        // The messages are literals, so their views end in a NUL.
        return PyErr::value_error(
            bencode::message(*error).data());  // NOLINT(bugprone-suspicious-stringview-data-usage)
    }
    if (const auto* output = std::get_if<bencode::OutputError>(&failure)) {
        internal_fault(concat({"failed printing to stdout: ", bencode::describe(*output)}));
    }
    if (std::holds_alternative<bencode::Stopped>(failure)) return builder.take_error();
    return PyErr::no_memory();
}

}  // namespace

CallResult bdecode(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (auto bound = bind_arguments(bdecode_signature, args, nargs, kwnames, slots); !bound) {
        return fail(std::move(bound).error());
    }
    PyObject* string = slots[0];
    // Only bytes and its subclasses: no method of the object is called, no buffer protocol used.
    if (!PyBytes_Check(string)) {
        return fail(wrap_argument_error("string", PyErr::type_mismatch(string, "bytes")));
    }
    auto decode_utf = extract_bool(slots[1]);
    if (!decode_utf) return fail(std::move(decode_utf).error());

    // The object's own storage, read in place; the caller keeps it alive for the whole call.
    const std::string_view input(PyBytes_AS_STRING(string),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(string)));
    constexpr std::size_t small_input = 1024;
    ObjectBuilder builder(decode_utf.value(), input.size() >= small_input);
    // The walk runs no Python code and every container it makes is reachable from the result, so
    // a collection in the middle of it could free nothing: the collector rests for the duration.
    // Decoding file lists of a few thousand dicts takes about a quarter less time so, and a caller
    // that keeps every result pays no more than with it running.
    const GcPause pause;
    auto end = bencode::parse(input, builder);
    if (!end) return fail(parse_failure(end.error(), builder));
    // Bytes after the first complete value are ignored.
    return builder.take_root();
}

}  // namespace korvane::python
