// bdecode: a bytes object, read in place, decoded straight into Python objects by the grammar's
// walk and a builder that makes each object from a view into the input.
#include <algorithm>
#include <cstring>
#include <optional>

#include "arguments.hpp"
#include "bencode/growable.hpp"
#include "bencode/key_order.hpp"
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

// A new bytes object with the content of `bytes`; null with the interpreter's exception pending
// when it cannot be made or `tick` stopped the copy of a long one.
PyObject* bytes_object(std::string_view bytes, const TickRef& tick) {
    const auto size = static_cast<Py_ssize_t>(bytes.size());
    if (bytes.size() <= text_piece) {
        return PyBytes_FromStringAndSize(
            bytes.data(), size);  // NOLINT(bugprone-suspicious-stringview-data-usage): sized
    }
    PyObject* made = PyBytes_FromStringAndSize(nullptr, size);
    if (made == nullptr) return nullptr;
    if (!copy_bytes(PyBytes_AS_STRING(made), bytes.data(), bytes.size(), tick)) {
        Py_DECREF(made);
        return nullptr;
    }
    return made;
}

// A new str when `bytes` are valid UTF-8, else a new bytes with the same content; null with the
// interpreter's exception pending when the object cannot be made or `tick` stopped the work on a
// long one. The text is validated and measured in one pass and then written straight into a str of
// the right size and width, so the interpreter's own decoder, which would validate it again, is not
// needed.
PyObject* text_or_bytes(std::string_view bytes, const TickRef& tick) {
    const bool long_text = bytes.size() > text_piece;
    Utf8Shape shape{};
    if (long_text) {
        auto inspected = inspect_utf8(bytes, tick);
        if (!inspected) return nullptr;
        shape = inspected.value();
    } else {
        shape = inspect_utf8(bytes);
    }
    if (shape.kind == TextKind::Invalid) return bytes_object(bytes, tick);
    // One ASCII character: the interpreter's own shared object, already made and hashed (the
    // single-letter keys and values of DHT messages).
    if (bytes.size() == 1) return PyUnicode_FromOrdinal(static_cast<unsigned char>(bytes[0]));
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(shape.code_points),
                                   static_cast<Py_UCS4>(shape.widest));
    if (text == nullptr || shape.code_points == 0) return text;
    void* units = PyUnicode_DATA(text);
    const auto fill = [&](auto* out) {
        if (long_text) return decode_utf8(bytes, out, tick).ok();
        decode_utf8(bytes, out);
        return true;
    };
    bool filled = true;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            if (shape.kind == TextKind::Ascii && !long_text) {
                std::memcpy(units, bytes.data(), bytes.size());
            } else if (shape.kind == TextKind::Ascii) {
                filled =
                    copy_bytes(static_cast<char*>(units), bytes.data(), bytes.size(), tick).ok();
            } else {
                filled = fill(static_cast<std::uint8_t*>(units));
            }
            break;
        case PyUnicode_2BYTE_KIND:
            filled = fill(static_cast<std::uint16_t*>(units));
            break;
        default:
            filled = fill(static_cast<std::uint32_t*>(units));
            break;
    }
    if (!filled) Py_CLEAR(text);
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

// Keeps the garbage collector from running while a decode makes its objects, and lets it run as the
// caller had it wherever Python code may run in the middle of the call.
//
// The walk runs no Python code and every container it makes is reachable from the result, so a
// collection in the middle of it could free nothing: decoding file lists of a few thousand dicts
// takes about a quarter less time without. Signal handlers, though, are Python code: around each
// look at signals the collector is put back as the caller left it, and a handler that disables it
// (or another thread, while a handler waits) has its way: the pause ends for good then.
class GcPause {
  public:
    GcPause() noexcept : paused_(PyGC_Disable() != 0) {}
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
// far), which fits the frame's byte in all but contrived input.
//
// Python code runs only in `tick` (signal handlers, and the collector with the finalizers it
// calls). Every object the builder holds then is its own (the pending ones, the key cache's), and
// the input is the caller's immutable bytes object, so nothing it reads can change or go away.
class ObjectBuilder {
  public:
    // `share_keys`: whether equal short keys share one object (see KeyCache); not worth its table
    // for a small input, whose keys rarely repeat.
    ObjectBuilder(Flag decode_utf, bool share_keys) noexcept
        : decode_utf_(is_set(decode_utf)), share_keys_(share_keys) {}
    ObjectBuilder(const ObjectBuilder&) = delete;
    ObjectBuilder& operator=(const ObjectBuilder&) = delete;
    // What is still pending belongs to a call that failed, perhaps for want of memory.
    ~ObjectBuilder() { release_deep(pending_.data(), pending_.size(), deepest_); }

    bool integer(std::int64_t n) { return push(PyLong_FromLongLong(n)); }

    bool string(std::string_view bytes) { return push(text_or_bytes(bytes, tick_ref_)); }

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
        PyObject* dict = sorted_ ? dict_of_sorted_pairs() : dict_of_unsorted_pairs();
        if (dict == nullptr) return false;
        return close(payload, dict);
    }

    // Between pieces of the walk's work, and of long work of the builder's own: the one place
    // where Python code runs (see the class comment).
    bool tick() {
        if (gc_.with_collector([] { return PyErr_CheckSignals() == 0; })) return true;
        return stop(fetch());
    }

    // After a walk that succeeded: the one finished value, as a new reference.
    OwnedRef take_root() noexcept { return OwnedRef::steal(pending_.pop_back()); }
    // After a walk that the builder stopped: why.
    PyErr take_error() noexcept { return std::move(*error_); }

  private:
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
        if (decode_utf_) return text_or_bytes(bytes, tick_ref_);
        return bytes_object(bytes, tick_ref_);
    }

    // A dict with room for `entries`: presized, so that it never grows while it is filled (up to
    // the interpreter's largest presize, 87,381 entries; larger ones grow as in dict()).
    PyObject* new_dict(std::size_t entries) {
        PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(entries));
        if (dict == nullptr) stop(fetch());
        return dict;
    }

    // The innermost container's pairs, whose keys came in strictly ascending order, as a new dict
    // that has taken them off the stack; null when it failed, with the pairs it did not take still
    // pending. Each pair's pending references are dropped as soon as the dict holds its own, while
    // the two objects are still in the cache: dropping them all afterwards read every object back
    // from memory.
    PyObject* dict_of_sorted_pairs() {
        const std::size_t count = pending_.size() - start_;
        PyObject** const items = pending_.data() + start_;
        PyObject* dict = new_dict(count / 2);
        if (dict == nullptr) return nullptr;
        std::size_t taken = 0;
        for (; taken < count; taken += 2) {
            if (taken != 0 && taken % (2 * insertions_per_tick) == 0 && !tick()) break;
            if (PyDict_SetItem(dict, items[taken], items[taken + 1]) < 0) {
                stop(fetch());
                break;
            }
            Py_DECREF(items[taken]);
            Py_DECREF(items[taken + 1]);
        }
        if (taken != count) {
            // The dict holds the pairs it took and frees them with itself; the others stay
            // pending, moved down to where the dict's items began.
            std::memmove(static_cast<void*>(items), static_cast<const void*>(items + taken),
                         (count - taken) * sizeof(PyObject*));
            pending_.truncate(start_ + (count - taken));
            Py_DECREF(dict);
            return nullptr;
        }
        pending_.truncate(start_);
        return dict;
    }

    // The innermost container's pairs, whose keys came out of order or repeated, as a new dict
    // that has taken them off the stack (null when it failed, with them all still pending): in
    // ascending order of their keys' bytes, of equal keys the value that came last, and sized for
    // the keys it keeps.
    PyObject* dict_of_unsorted_pairs() {
        const std::size_t count = pending_.size() - start_;
        PyObject** const items = pending_.data() + start_;
        Growable<bencode::KeyedPlace> order;
        if (!order.reserve_more(count / 2)) {
            stop(PyErr::no_memory());
            return nullptr;
        }
        for (std::size_t i = 0; i < count; i += 2) {
            const auto bytes = key_bytes(items[i]);
            if (!bytes) {
                stop(fetch());
                return nullptr;
            }
            order.push_back_reserved(bencode::keyed_place(*bytes, i));
            if (order.size() % bencode::order_step == 0 && !tick()) return nullptr;
        }
        auto kept = bencode::order_by_key(order, tick_ref_);
        if (!kept) {
            if (std::holds_alternative<OutOfMemory>(kept.error())) stop(PyErr::no_memory());
            return nullptr;
        }
        PyObject* dict = new_dict(kept.value());
        if (dict == nullptr) return nullptr;
        // Each kept pair's pending references are dropped as soon as the dict holds its own (and
        // their places emptied); the displaced pairs' afterwards.
        std::size_t done = 0;
        for (const bencode::KeyedPlace& entry : order) {
            PyObject*& key = items[entry.place];
            PyObject*& value = items[entry.place + 1];
            if ((++done % insertions_per_tick == 0 && !tick()) ||
                (PyDict_SetItem(dict, key, value) < 0 && !stop(fetch()))) {
                Py_DECREF(dict);
                drop_empty_places();
                return nullptr;
            }
            Py_CLEAR(key);
            Py_CLEAR(value);
        }
        for (std::size_t i = 0; i < count; ++i) {
            Py_CLEAR(items[i]);
            if ((i + 1) % (2 * insertions_per_tick) == 0 && !tick()) {
                Py_DECREF(dict);
                drop_empty_places();
                return nullptr;
            }
        }
        pending_.truncate(start_);
        return dict;
    }

    // Closes the gaps that pairs taken by a dict left among the innermost container's pending
    // items, once that dict is gone.
    void drop_empty_places() {
        PyObject** const items = pending_.data() + start_;
        const std::size_t count = pending_.size() - start_;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (items[i] != nullptr) items[kept++] = items[i];
        }
        pending_.truncate(start_ + kept);
    }

    // `tick`, as the core's long operations take it.
    struct Ticker {
        ObjectBuilder* builder;
        bool operator()() const { return builder->tick(); }
    };

    bool decode_utf_;
    bool share_keys_;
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

PyErr parse_failure(const bencode::ParseFailure& failure, ObjectBuilder& builder) {
    if (const auto* error = std::get_if<bencode::DecodeError>(&failure)) {
        // The messages are literals, so their views end in a NUL.
        return PyErr::value_error(
            bencode::message(*error).data());  // NOLINT(bugprone-suspicious-stringview-data-usage)
    }
    if (const auto* output = std::get_if<bencode::OutputError>(&failure)) {
        internal_fault(concat({"failed printing to stdout: ", bencode::describe(*output)}));
    }
    if (std::holds_alternative<Stopped>(failure)) return builder.take_error();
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
    // A tree deep enough to need a bounded release takes two bytes a level: the thread's stack is
    // looked up now, while memory is surely there, not when the call fails for want of it.
    if (input.size() >= 64 * small_input) learn_stack_floor();
    ObjectBuilder builder(decode_utf.value(), input.size() >= small_input);
    auto end = bencode::parse(input, builder);
    if (!end) return fail(parse_failure(end.error(), builder));
    // Bytes after the first complete value are ignored.
    return builder.take_root();
}

}  // namespace korvane::python
