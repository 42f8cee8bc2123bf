// The kinds bencode tries an object against, in order, and the key rules.
#include "object_writer.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "concat.hpp"

namespace korvane::python {

namespace {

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

// The refusal of a try whose C API call failed, or the error that ends the call.
template <class T>
Attempt<T> refuse() {
    if (drop_ordinary_error()) return {std::nullopt};
    return fail(fetch());
}

// The integer kind: int, its subclasses (bool among them) and anything with __index__, within the
// signed 64-bit range. Runs no Python code for an exact int or bool.
Attempt<std::int64_t> as_integer(PyObject* object) {
    // Objects without __index__ are refused up front, so that no TypeError is ever made for them.
    if (!PyLong_Check(object) && !has_index(object)) return {std::nullopt};
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow != 0) return {std::nullopt};
    if (n == -1 && PyErr_Occurred()) return refuse<std::int64_t>();
    return std::optional(static_cast<std::int64_t>(n));
}

// The last kind: TypeError "Unsupported type: {__name__}", or whatever reading the name raised.
PyErr unsupported(PyObject* object) {
    OwnedRef name = OwnedRef::steal(PyType_GetName(Py_TYPE(object)));
    if (!name) return fetch();
    // The name may be a str subclass whose __str__ runs Python code (a signal handler among it).
    auto text = render_text_or_interrupt(name.get());
    if (!text) return std::move(text).error();
    return PyErr::type_error(concat({"Unsupported type: ", text.value()}));
}

PyErr key_type_error() {
    return PyErr::type_error("Dictionary keys must be str or bytes");
}

std::string_view bytes_view(PyObject* bytes) {
    return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

// Whether the interpreter lock keeps other threads from changing an object while no Python code
// runs: not in free-threaded builds.
#ifdef Py_GIL_DISABLED
constexpr bool lock_keeps_objects_still = false;
#else
constexpr bool lock_keeps_objects_still = true;
#endif

// A str or bytes too long to copy without looking at signals in between, which only a held
// reference may be.
bool is_long(std::size_t size) {
    return size > text_piece;
}

}  // namespace

bool ObjectWriter::look_at_signals() {
    ++epoch_;
    if (check_signals() == 0) return true;
    return failed(fetch());
}

CallResult ObjectWriter::result() {
    PyObject* made =
        writer_.needs_assembly() ? storage_.assemble(writer_) : storage_.take(writer_.size());
    if (made == nullptr) return fail(fetch());
    return OwnedRef::steal(made);
}

Written ObjectWriter::any_value(PyObject* object, bool held) {
    // The exact built-in types first: each can only end in one kind, and none runs Python code.
    PyTypeObject* const type = Py_TYPE(object);
    if (type == &PyUnicode_Type) {
        if (!held && is_long(static_cast<std::size_t>(PyUnicode_GET_LENGTH(object))))
            return Written::NeedsHold;
        const Written written = write_text(object, false);
        // A lone surrogate: no other kind takes a str.
        return written == Written::NeedsHold ? (failed(unsupported(object)), Written::Failed)
                                             : written;
    }
    if (type == &PyBytes_Type) {
        if (!held && is_long(static_cast<std::size_t>(PyBytes_GET_SIZE(object))))
            return Written::NeedsHold;
        return write_bytes(bytes_view(object), false);
    }
    if (type == &PyLong_Type || type == &PyBool_Type) {
        const auto* number = reinterpret_cast<PyLongObject*>(object);
        if (PyUnstable_Long_IsCompact(number)) {
            return written(writer_.integer(PyUnstable_Long_CompactValue(number))) ? Written::Done
                                                                                  : Written::Failed;
        }
        auto integer = as_integer(object);
        if (integer && integer.value())
            return written(writer_.integer(*integer.value())) ? Written::Done : Written::Failed;
        // Out of range: no other kind takes an int.
        failed(integer ? unsupported(object) : std::move(integer).error());
        return Written::Failed;
    }
    if (type == &PyList_Type) return Written::List;
    if (type == &PyDict_Type) return Written::Dict;
    if (type == &PyTuple_Type) return Written::Tuple;
    if (!held) return Written::NeedsHold;
    return ladder(object);
}

// Every kind in order, for an object that the caller holds: Python code may run (an __index__, a
// sequence's __len__ and __iter__, a collection's finalizers).
Written ObjectWriter::ladder(PyObject* object) {
    ++epoch_;
    if (PyList_Check(object)) return Written::List;
    if (PyTuple_Check(object)) return Written::Tuple;
    auto integer = as_integer(object);
    if (!integer) return failed(std::move(integer).error()), Written::Failed;
    if (integer.value())
        return written(writer_.integer(*integer.value())) ? Written::Done : Written::Failed;
    if (PyUnicode_Check(object)) {
        const Written written = write_text(object, false);
        if (written != Written::NeedsHold) return written;
    }
    auto sequence = byte_sequence(object);
    if (!sequence) return failed(std::move(sequence).error()), Written::Failed;
    if (sequence.value()) return write_bytes(*sequence.value(), false);
    if (PyDict_Check(object)) return Written::Dict;
    failed(unsupported(object));
    return Written::Failed;
}

Written ObjectWriter::any_key(PyObject* key, bool held) {
    // A str or bytes of any subclass is read from its storage: no Python code runs.
    if (PyUnicode_Check(key)) {
        if (!held && is_long(static_cast<std::size_t>(PyUnicode_GET_LENGTH(key))))
            return Written::NeedsHold;
        const Written written = write_text(key, true);
        if (written != Written::NeedsHold) return written;
        // A lone surrogate: no UTF-8 form, and a str is no byte sequence.
        return failed(key_type_error()), Written::Failed;
    }
    if (PyBytes_Check(key)) {
        if (!held && is_long(static_cast<std::size_t>(PyBytes_GET_SIZE(key))))
            return Written::NeedsHold;
        return key_bytes(bytes_view(key));
    }
    if (!decode_utf_) return failed(key_type_error()), Written::Failed;
    if (!held) return Written::NeedsHold;
    ++epoch_;
    auto sequence = byte_sequence(key);
    if (!sequence) return failed(std::move(sequence).error()), Written::Failed;
    if (!sequence.value()) return failed(key_type_error()), Written::Failed;
    return key_bytes(*sequence.value());
}

// A str's UTF-8 form, as a value or a key: the one route for every str (of any subclass, at any
// place), encoded straight from its code units into the output. No UTF-8 copy is made and cached in
// the str, which leaves the caller's objects as they were. NeedsHold when it holds a lone surrogate
// and so has no UTF-8 form.
Written ObjectWriter::write_text(PyObject* text, bool as_key) {
    const auto count = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            if (PyUnicode_IS_ASCII(text))
                return write_bytes(std::string_view(static_cast<const char*>(data), count), as_key);
            return text_units(static_cast<const std::uint8_t*>(data), count, as_key);
        case PyUnicode_2BYTE_KIND:
            return text_units(static_cast<const std::uint16_t*>(data), count, as_key);
        default:
            return text_units(static_cast<const std::uint32_t*>(data), count, as_key);
    }
}

template <class Unit>
Written ObjectWriter::text_units(const Unit* units, std::size_t count, bool as_key) {
    if (is_long(count)) {
        // Measured first, then encoded, each in pieces with looks at signals between them.
        auto measured = utf8_size(units, count, tick_ref_);
        if (!measured) return failed(fetch()), Written::Failed;
        const std::size_t size = measured.value();
        if (size == static_cast<std::size_t>(-1)) return Written::NeedsHold;
        const auto fill = [&](char* out) noexcept {
            return encode_utf8(units, count, out, tick_ref_).ok();
        };
        return done(as_key ? writer_.key_with(size, fill) : writer_.string_with(size, fill));
    }
    // One pass into room for the longest form.
    bool surrogate = false;
    const auto fill = [&](char* out) noexcept {
        char* end = encode_utf8_checked(units, count, out);
        surrogate = end == nullptr;
        return end;
    };
    if (writer_.string_up_to(utf8_most(sizeof(Unit), count), as_key, fill)) return Written::Done;
    return surrogate ? Written::NeedsHold : done(false);
}

// A byte string, copied in pieces with looks at signals between them when it is long.
Written ObjectWriter::write_bytes(std::string_view bytes, bool as_key) {
    bool ok = false;
    if (!is_long(bytes.size())) {
        ok = as_key ? writer_.key(bytes.data(), bytes.size())
                    : writer_.string(bytes.data(), bytes.size());
    } else {
        const auto fill = [&](char* out) noexcept {
            return copy_bytes(out, bytes.data(), bytes.size(), tick_ref_).ok();
        };
        ok =
            as_key ? writer_.key_with(bytes.size(), fill) : writer_.string_with(bytes.size(), fill);
    }
    return written(ok) ? Written::Done : Written::Failed;
}

// A key's bytes, which with decode_utf must be UTF-8.
Written ObjectWriter::key_bytes(std::string_view bytes) {
    if (decode_utf_) {
        TextKind kind = TextKind::Ascii;
        if (is_long(bytes.size())) {
            auto shape = inspect_utf8(bytes, tick_ref_);
            if (!shape) return failed(fetch()), Written::Failed;
            kind = shape.value().kind;
        } else {
            kind = classify_utf8(bytes);
        }
        if (kind == TextKind::Invalid)
            return failed(PyErr::value_error("Dictionary key bytes are not valid UTF-8")),
                   Written::Failed;
    }
    return write_bytes(bytes, true);
}

// The byte-sequence kind, which the key rules use too: bytes, bytearray, or any other sequence (not
// a str, not a dict) whose items are integers from 0 to 255. The view is valid until the next call.
Result<std::optional<std::string_view>, PyErr> ObjectWriter::byte_sequence(PyObject* object) {
    using Outcome = Attempt<std::string_view>;
    if (PyBytes_Check(object)) return std::optional(bytes_view(object));
    if (PyByteArray_Check(object)) {
        // Read in place while no other thread can resize it (a short one, with the interpreter
        // lock); copied otherwise.
        const auto size = static_cast<std::size_t>(PyByteArray_GET_SIZE(object));
        if (is_long(size) || !lock_keeps_objects_still) return bytearray_copy(object);
        return std::optional(std::string_view(PyByteArray_AS_STRING(object), size));
    }
    if (PyUnicode_Check(object) || !PySequence_Check(object)) return Outcome{std::nullopt};

    Py_ssize_t hint = PyObject_Size(object);
    if (hint < 0) {
        if (!drop_ordinary_error()) return fail(fetch());
        hint = 0;
    }
    OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(object));
    if (!iterator) return refuse<std::string_view>();
    scratch_.clear();
    // The length is only a hint (a range can claim far more than it will yield): cap what it
    // reserves.
    if (!scratch_.reserve_more(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 1 << 16))))
        return fail(PyErr::no_memory());
    while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) {
        if (!PyLong_Check(item.get()) && !has_index(item.get())) return Outcome{std::nullopt};
        const long long n = PyLong_AsLongLong(item.get());
        if (n == -1 && PyErr_Occurred()) return refuse<std::string_view>();
        if (n < 0 || n > 255) return Outcome{std::nullopt};
        if (!scratch_.push_back(static_cast<char>(n))) return fail(PyErr::no_memory());
        if (--budget_ == 0) {
            budget_ = signal_interval;
            if (check_signals() != 0) return fail(fetch());
        }
    }
    if (PyErr_Occurred()) return refuse<std::string_view>();
    return std::optional(std::string_view(scratch_.data(), scratch_.size()));
}

// A bytearray, copied into `scratch_` in pieces with looks at signals between them. A signal
// handler or another thread may change the array meanwhile: its storage and size are read anew for
// every piece, under its lock (which only free-threaded builds have), and the copy holds what the
// array held where each piece was read.
Result<std::optional<std::string_view>, PyErr> ObjectWriter::bytearray_copy(PyObject* array) {
    scratch_.clear();
    for (std::size_t at = 0;;) {
        bool copied = true;
        bool more = false;
        Py_BEGIN_CRITICAL_SECTION(array);
        const auto size = static_cast<std::size_t>(PyByteArray_GET_SIZE(array));
        if (at < size) {
            const std::size_t piece = std::min(text_piece, size - at);
            copied = scratch_.append(PyByteArray_AS_STRING(array) + at, piece);
            at += piece;
            more = at < size;
        }
        Py_END_CRITICAL_SECTION();
        if (!copied) return fail(PyErr::no_memory());
        if (!more) break;
        if (check_signals() != 0) return fail(fetch());
    }
    return std::optional(std::string_view(scratch_.data(), scratch_.size()));
}

}  // namespace korvane::python
