// bencode: one walk over a tree of Python objects, each tried against the candidate kinds in a
// fixed order, handing what it finds to the core's writer, which writes straight into the result.
#include <algorithm>
#include <bit>
#include <string>

#include "arguments.hpp"
#include "bencode/growable.hpp"
#include "bencode/utf8.hpp"
#include "bencode/writer.hpp"
#include "concat.hpp"
#include "functions.hpp"
#include "result_storage.hpp"

namespace korvane::python {

namespace {

constexpr FunctionSignature bencode_signature{"bencode", {"obj", "decode_utf"}, 1};

// How deep containers may nest. Deeper input, and any container that contains itself, ends in
// RecursionError instead of an unbounded walk.
constexpr std::size_t max_depth = 100'000;
constexpr const char* contains_itself = "bencode: a container contains itself";

// Objects visited (or items of a byte sequence read) between two looks at pending signals, so
// that Ctrl-C ends a long call within a fraction of a second; the look costs a few nanoseconds.
constexpr unsigned signal_interval = 1U << 12;

bool has_index(PyObject* object) {
    const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    return number != nullptr && number->nb_index != nullptr;
}

// The outcome of trying one candidate kind: the converted value, nothing (the kind does not accept
// the object, and the next one is tried), or an error that ends the call.
template <class T>
using Attempt = Result<std::optional<T>, PyErr>;

// After a C API call failed during a try: drops the pending exception when it is an ordinary error
// (an Exception other than MemoryError, such as the TypeError of an object without __index__),
// which only means that the kind does not accept the object. Anything else (KeyboardInterrupt,
// SystemExit, MemoryError, another BaseException) is not about the object at all and must end the
// call: it is left pending, for the caller to fetch, and false is returned.
bool drop_ordinary_error() {
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return true;
    }
    return false;
}

// Candidate 3: int, its subclasses (bool among them) and anything with __index__, within the
// signed 64-bit range.
Attempt<std::int64_t> as_integer(PyObject* object) {
    // Objects without __index__ are refused up front, so that no TypeError is ever made for them.
    if (!PyLong_Check(object) && !has_index(object)) return {std::nullopt};
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow != 0) return {std::nullopt};
    if (n == -1 && PyErr_Occurred()) {
        if (drop_ordinary_error()) return {std::nullopt};
        return fail(fetch());
    }
    return std::optional(static_cast<std::int64_t>(n));
}

// Candidate 4, and the first key rule: the str's strict UTF-8 form, which the interpreter keeps
// with the string (for ASCII, the string's own storage). Nothing for lone surrogates.
Attempt<std::string_view> utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
        if (drop_ordinary_error()) return {std::nullopt};
        return fail(fetch());
    }
    return std::optional(std::string_view(utf8, static_cast<std::size_t>(size)));
}

// Candidate 7: TypeError "Unsupported type: {__name__}", or whatever reading the name raised.
PyErr unsupported(PyObject* object) {
    OwnedRef name = OwnedRef::steal(PyType_GetName(Py_TYPE(object)));
    if (!name) return fetch();
    return PyErr::type_error(concat({"Unsupported type: ", render_text(name.get())}));
}

PyErr key_type_error() {
    return PyErr::type_error("Dictionary keys must be str or bytes");
}

// The walk. Containers being written wait on `frames_`, each holding its own reference to its
// container (Python code run meanwhile may drop the caller's), so no depth reaches the C stack.
// Its steps answer true, or false with the call's error in `error_` (a Result on every step cost
// the walk a tenth of its time).
class Encoder {
  public:
    explicit Encoder(Flag decode_utf) noexcept : decode_utf_(is_set(decode_utf)) {}
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder() {
        for (Frame& frame : frames_)
            frame.release();
        Py_XDECREF(held_);
    }

    // Writes `root` (borrowed) and returns the result, or the first failure in walking order: list
    // order, dictionary order, and within an entry the key before the value.
    CallResult run(PyObject* root) {
        if (walk(root)) {
            if (PyObject* result = writer_.needs_assembly() ? storage_.assemble(writer_)
                                                            : storage_.take(writer_.size())) {
                return OwnedRef::steal(result);
            }
            out_of_memory();
        }
        return fail(std::move(*error_));
    }

  private:
    // What became of a child that the walk tried to write without a round through `visit`.
    enum class Simple : unsigned char { Written, Not, Failed };

    struct Frame {
        enum Kind : unsigned char { List, Tuple, Dict };

        Kind kind;
        PyObject* container;   // owned
        Py_ssize_t next;       // list, tuple: index of the next item; dict: PyDict_Next position
        Py_ssize_t size;       // its length or size when its walk began
        Py_ssize_t countdown;  // dict: fetches left before it has yielded more entries than it had
        PyObject* key;         // dict: the entry being written, owned while user code may run
        PyObject* value;

        void release() const noexcept {
            Py_DECREF(container);
            Py_XDECREF(key);
            Py_XDECREF(value);
        }
    };

    bool walk(PyObject* object) {  // `object` is borrowed, kept alive by the caller or a frame
        for (;;) {
            if (!tick() || !visit(object)) return false;
            Py_CLEAR(held_);
            for (;;) {
                if (frames_.empty()) return true;
                Frame& top = frames_.back();
                if (!next_child(top, object)) return false;
                if (object != nullptr) break;
                const Frame done = frames_.pop_back();
                done.release();
                if (!(done.kind == Frame::Dict ? writer_.close_dict() : writer_.close_list()))
                    return out_of_memory();
            }
        }
    }

    bool failed(PyErr error) {
        error_.emplace(std::move(error));
        return false;
    }

    bool tick() {
        if (--budget_ != 0) return true;
        budget_ = signal_interval;
        if (PyErr_CheckSignals() == 0) return true;
        return failed(fetch());
    }

    bool out_of_memory() {
        // The result's storage leaves the interpreter's MemoryError pending; the writer's own
        // bookkeeping leaves nothing.
        return failed(PyErr_Occurred() != nullptr ? fetch() : PyErr::no_memory());
    }

    bool written(bool ok) { return ok || out_of_memory(); }

    // Whether the attempt ended the call (its error is then in `error_`).
    template <class T>
    bool attempt_failed(Attempt<T>& attempt) {
        if (attempt) return false;
        failed(std::move(attempt).error());
        return true;
    }

    // Writes a scalar, or opens a frame for a container, trying the candidate kinds in order:
    // list, tuple, integer, str, byte sequence, dict.
    bool visit(PyObject* object) {
        // The bound applies to lists, tuples and dicts of every kind, before anything is tried.
        if (frames_.size() == max_depth &&
            (PyList_Check(object) || PyTuple_Check(object) || PyDict_Check(object))) {
            return failed(too_deep());
        }
        // The exact built-in types first: each of them can only end in one candidate, and none
        // runs Python code.
        PyTypeObject* const type = Py_TYPE(object);
        if (type == &PyUnicode_Type && PyUnicode_IS_ASCII(object)) {
            const auto* text = static_cast<const char*>(PyUnicode_DATA(object));
            return written(
                writer_.string(text, static_cast<std::size_t>(PyUnicode_GET_LENGTH(object))));
        }
        if (type == &PyLong_Type) {
            const auto* number = reinterpret_cast<PyLongObject*>(object);
            if (PyUnstable_Long_IsCompact(number))
                return written(writer_.integer(PyUnstable_Long_CompactValue(number)));
        } else if (type == &PyBytes_Type) {
            return written(writer_.string(PyBytes_AS_STRING(object),
                                          static_cast<std::size_t>(PyBytes_GET_SIZE(object))));
        } else if (type == &PyDict_Type) {
            return open(Frame::Dict, object, PyDict_GET_SIZE(object));
        } else if (type == &PyList_Type) {
            return open(Frame::List, object, PyList_GET_SIZE(object));
        }

        // From here Python code may run (an __index__, a sequence's __iter__) and drop what holds
        // the object, a list or dict being walked: hold it.
        if (held_ != object) Py_XSETREF(held_, Py_NewRef(object));
        if (PyList_Check(object)) return open(Frame::List, object, PyList_GET_SIZE(object));
        if (PyTuple_Check(object)) return open(Frame::Tuple, object, PyTuple_GET_SIZE(object));
        auto integer = as_integer(object);
        if (attempt_failed(integer)) return false;
        if (integer.value()) return written(writer_.integer(*integer.value()));
        if (PyUnicode_Check(object)) {
            auto utf8 = utf8_of(object);
            if (attempt_failed(utf8)) return false;
            if (utf8.value())
                return written(writer_.string(utf8.value()->data(), utf8.value()->size()));
        }
        auto bytes = byte_sequence(object);
        if (attempt_failed(bytes)) return false;
        if (bytes.value())
            return written(writer_.string(bytes.value()->data(), bytes.value()->size()));
        if (PyDict_Check(object)) return open(Frame::Dict, object, PyDict_GET_SIZE(object));
        return failed(unsupported(object));
    }

    bool open(Frame::Kind kind, PyObject* container, Py_ssize_t size) {
        // Once a walk enters a container that is already open on its path, it repeats itself
        // level after level. Comparing each new container with the one at the largest power of
        // two below its depth finds that within four times the cycle's length (and its distance
        // from the root), instead of writing the cycle's contents over and over down to the depth
        // bound: a cycle costs what its contents cost, a few times.
        const std::size_t depth = frames_.size();
        if (depth != 0 && frames_[std::bit_floor(depth - 1)].container == container)
            return failed(PyErr::recursion_error(contains_itself));
        if (!frames_.push_back({kind, container, 0, size, size, nullptr, nullptr}))
            return failed(PyErr::no_memory());
        Py_INCREF(container);
        return written(kind == Frame::Dict ? writer_.open_dict() : writer_.open_list());
    }

    // Candidate 5, which the key rules use too: bytes, bytearray, or any other sequence (not a str,
    // not a dict) whose items are integers from 0 to 255. The view is valid until the next call.
    Attempt<std::string_view> byte_sequence(PyObject* object) {
        if (PyBytes_Check(object)) {
            return std::optional(std::string_view(
                PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object))));
        }
        if (PyByteArray_Check(object)) {
            return std::optional(
                std::string_view(PyByteArray_AS_STRING(object),
                                 static_cast<std::size_t>(PyByteArray_GET_SIZE(object))));
        }
        if (PyUnicode_Check(object) || !PySequence_Check(object)) return {std::nullopt};

        // The refusal of a failed step below, or the error that ends the call.
        const auto refuse = []() -> Attempt<std::string_view> {
            if (drop_ordinary_error()) return {std::nullopt};
            return fail(fetch());
        };
        Py_ssize_t hint = PyObject_Size(object);
        if (hint < 0) {
            if (!drop_ordinary_error()) return fail(fetch());
            hint = 0;
        }
        OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(object));
        if (!iterator) return refuse();
        scratch_.clear();
        // The length is only a hint (a range can claim far more than it will yield): cap what it
        // reserves.
        if (!scratch_.reserve_more(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 1 << 16))))
            return fail(PyErr::no_memory());
        while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) {
            if (!PyLong_Check(item.get()) && !has_index(item.get())) return {std::nullopt};
            const long n = PyLong_AsLong(item.get());
            if (n == -1 && PyErr_Occurred()) return refuse();
            if (n < 0 || n > 255) return {std::nullopt};
            if (!scratch_.push_back(static_cast<char>(n))) return fail(PyErr::no_memory());
            if (--budget_ == 0) {
                budget_ = signal_interval;
                if (PyErr_CheckSignals() != 0) return fail(fetch());
            }
        }
        if (PyErr_Occurred()) return refuse();
        return std::optional(std::string_view(scratch_.data(), scratch_.size()));
    }

    // A dictionary key: without decode_utf only str (with a UTF-8 form) and bytes qualify; with
    // it, any byte sequence whose bytes are valid UTF-8.
    bool write_key(PyObject* key) {
        if (PyUnicode_Check(key)) {
            auto utf8 = utf8_of(key);
            if (attempt_failed(utf8)) return false;
            if (utf8.value())
                return written(writer_.key(utf8.value()->data(), utf8.value()->size()));
        }
        if (PyBytes_Check(key)) return write_bytes_key(key);
        if (!decode_utf_) return failed(key_type_error());
        auto bytes = byte_sequence(key);
        if (attempt_failed(bytes)) return false;
        if (!bytes.value()) return failed(key_type_error());
        return write_key_bytes(*bytes.value());
    }

    Simple write_ascii_key(PyObject* key) {
        const bool ok = written(writer_.key(static_cast<const char*>(PyUnicode_DATA(key)),
                                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(key))));
        return ok ? Simple::Written : Simple::Failed;
    }

    // A bytes key (of any subclass): its bytes, which with decode_utf must be UTF-8.
    bool write_bytes_key(PyObject* key) {
        return write_key_bytes(std::string_view(PyBytes_AS_STRING(key),
                                                static_cast<std::size_t>(PyBytes_GET_SIZE(key))));
    }

    bool write_key_bytes(std::string_view bytes) {
        if (decode_utf_ && !is_valid_utf8(bytes))
            return failed(PyErr::value_error("Dictionary key bytes are not valid UTF-8"));
        return written(writer_.key(bytes.data(), bytes.size()));
    }

    // Writes `object` when it is an exact str (ASCII), bytes, int (in range) or bool: the kinds
    // that make most of real data, need only copying and run no Python code. Anything else is
    // Not written, and goes to `visit`.
    Simple write_simple(PyObject* object) {
        PyTypeObject* const type = Py_TYPE(object);
        bool ok;
        if (type == &PyUnicode_Type) {
            if (!PyUnicode_IS_ASCII(object)) return write_text(object, false);
            ok = writer_.string(static_cast<const char*>(PyUnicode_DATA(object)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(object)));
        } else if (type == &PyBytes_Type) {
            ok = writer_.string(PyBytes_AS_STRING(object),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
        } else if (type == &PyLong_Type || type == &PyBool_Type) {
            const auto* number = reinterpret_cast<PyLongObject*>(object);
            if (!PyUnstable_Long_IsCompact(number)) return Simple::Not;
            ok = writer_.integer(PyUnstable_Long_CompactValue(number));
        } else {
            return Simple::Not;
        }
        if (ok) return Simple::Written;
        out_of_memory();
        return Simple::Failed;
    }

    // Writes a str's UTF-8 form, as a value or a key, encoded straight from its code units into
    // the output: no UTF-8 copy is made and cached in the str, which halves the cost of non-ASCII
    // text and leaves the caller's objects as they were. Not written when it holds a lone
    // surrogate and so has no UTF-8 form.
    Simple write_text(PyObject* text, bool as_key) {
        const auto count = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
        const void* data = PyUnicode_DATA(text);
        switch (PyUnicode_KIND(text)) {
            case PyUnicode_1BYTE_KIND:
                return write_units(static_cast<const std::uint8_t*>(data), count, as_key);
            case PyUnicode_2BYTE_KIND:
                return write_units(static_cast<const std::uint16_t*>(data), count, as_key);
            default:
                return write_units(static_cast<const std::uint32_t*>(data), count, as_key);
        }
    }

    template <class Unit>
    Simple write_units(const Unit* units, std::size_t count, bool as_key) {
        const std::size_t size = utf8_size(units, count);
        if (size == static_cast<std::size_t>(-1)) return Simple::Not;
        const auto fill = [units, count](char* out) noexcept { encode_utf8(units, count, out); };
        if (as_key ? writer_.key_with(size, fill) : writer_.string_with(size, fill))
            return Simple::Written;
        out_of_memory();
        return Simple::Failed;
    }

    // Writes the innermost container's children that write_simple takes, and sets `child` to the
    // next one that it does not (borrowed, kept alive by the frame), having written its key if it
    // is a dictionary's; or to null when the container is done. Writing runs of simple children
    // here, without a round through `visit`, halves the cost of a list of strings or numbers.
    bool next_child(Frame& top, PyObject*& child) {
        child = nullptr;
        switch (top.kind) {
            case Frame::List:
                // Items added meanwhile are not visited; a list that shrinks ends the walk early.
                // (A signal handler run by `tick` may change it too, so the bound is taken anew.)
                while (top.next < std::min(top.size, PyList_GET_SIZE(top.container))) {
                    PyObject* const item = PyList_GET_ITEM(top.container, top.next++);
                    const Simple simple = write_simple(item);
                    if (simple == Simple::Failed) return false;
                    if (simple == Simple::Not) {
                        child = item;
                        return true;
                    }
                    if (!tick()) return false;
                }
                return true;
            case Frame::Tuple:
                while (top.next < top.size) {
                    PyObject* const item = PyTuple_GET_ITEM(top.container, top.next++);
                    const Simple simple = write_simple(item);
                    if (simple == Simple::Failed) return false;
                    if (simple == Simple::Not) {
                        child = item;
                        return true;
                    }
                    if (!tick()) return false;
                }
                return true;
            case Frame::Dict:
                for (;;) {
                    Py_CLEAR(top.key);
                    Py_CLEAR(top.value);
                    if (PyDict_GET_SIZE(top.container) != top.size)
                        internal_fault("dictionary changed size during iteration");
                    if (top.countdown == -1)
                        internal_fault("dictionary keys changed during iteration");
                    PyObject* key = nullptr;
                    PyObject* value = nullptr;
                    if (!PyDict_Next(top.container, &top.next, &key, &value)) return true;
                    --top.countdown;
                    // Exact str and bytes keys are written without Python code running; any
                    // other key may run some, which may drop the entry from the dict: hold it
                    // meanwhile, and leave its value to `visit`.
                    Simple key_written = Simple::Not;
                    if (Py_IS_TYPE(key, &PyUnicode_Type)) {
                        key_written =
                            PyUnicode_IS_ASCII(key) ? write_ascii_key(key) : write_text(key, true);
                    } else if (Py_IS_TYPE(key, &PyBytes_Type)) {
                        key_written = write_bytes_key(key) ? Simple::Written : Simple::Failed;
                    }
                    if (key_written == Simple::Not) {
                        top.key = Py_NewRef(key);
                        top.value = Py_NewRef(value);
                        child = value;
                        return write_key(key);
                    }
                    if (key_written == Simple::Failed) return false;
                    const Simple simple = write_simple(value);
                    if (simple == Simple::Failed) return false;
                    if (simple == Simple::Not) {
                        child = value;
                        return true;
                    }
                    if (!tick()) return false;
                }
        }
        return true;
    }

    // Called at the depth bound.
    PyErr too_deep() {
        // A container that appears twice on the path is the one way a finite graph nests without
        // end.
        Growable<PyObject*> path;
        if (path.reserve_more(frames_.size())) {
            for (const Frame& frame : frames_)
                path.push_back_reserved(frame.container);
            std::sort(path.begin(), path.end());
            if (std::adjacent_find(path.begin(), path.end()) != path.end())
                return PyErr::recursion_error(contains_itself);
        }
        return PyErr::recursion_error(concat(
            {"bencode: containers nested deeper than ", std::to_string(max_depth), " levels"}));
    }

    bool decode_utf_;
    ResultStorage storage_;
    bencode::Writer<ResultStorage> writer_{storage_};
    Growable<Frame, 8> frames_;  // the containers being written, innermost last
    PyObject* held_ = nullptr;   // the object being visited, owned while Python code may run
    Growable<char> scratch_;     // the bytes of the last generic byte sequence
    unsigned budget_ = signal_interval;
    std::optional<PyErr> error_;
};

}  // namespace

CallResult bencode(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (auto bound = bind_arguments(bencode_signature, args, nargs, kwnames, slots); !bound) {
        return fail(std::move(bound).error());
    }
    auto decode_utf = extract_bool(slots[1]);
    if (!decode_utf) return fail(std::move(decode_utf).error());
    Encoder encoder(decode_utf.value());
    return encoder.run(slots[0]);
}

}  // namespace korvane::python
