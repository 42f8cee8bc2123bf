// bencode: a tree of Python objects converted into a value tree (each object tried against the
// candidate kinds in a fixed order), then written as canonical bencode straight into the result.
#include <algorithm>
#include <span>
#include <vector>

#include "arguments.hpp"
#include "bencode/encode.hpp"
#include "bencode/utf8.hpp"
#include "concat.hpp"
#include "functions.hpp"

namespace korvane::python {

namespace {

using bencode::ByteString;
using bencode::DictBuilder;
using bencode::List;
using bencode::Value;

constexpr FunctionSignature bencode_signature{"bencode", {"obj", "decode_utf"}, 1};

// How deep containers may nest. Deeper input, and any container that contains itself, ends in
// RecursionError instead of an unbounded walk.
constexpr std::size_t max_depth = 100'000;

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
// with the string (no copy of ours beyond the tree's own). Nothing for lone surrogates.
Attempt<std::string_view> utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
        if (drop_ordinary_error()) return {std::nullopt};
        return fail(fetch());
    }
    return std::optional(std::string_view(utf8, static_cast<std::size_t>(size)));
}

ByteString copy_bytes(const char* data, Py_ssize_t size) {
    return ByteString(data, static_cast<std::size_t>(size));
}

// Candidate 5, which the key rules use too: bytes, bytearray, or any other sequence (not a str,
// not a dict) whose items are integers from 0 to 255.
Attempt<ByteString> byte_sequence(PyObject* object) {
    if (PyBytes_Check(object))
        return std::optional(copy_bytes(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object)));
    if (PyByteArray_Check(object))
        return std::optional(copy_bytes(PyByteArray_AS_STRING(object), PyByteArray_GET_SIZE(object)));
    if (PyUnicode_Check(object) || !PySequence_Check(object)) return {std::nullopt};

    // The refusal of a failed step below, or the error that ends the call.
    const auto refuse = []() -> Attempt<ByteString> {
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
    ByteString bytes;
    // The length is only a hint (a range can claim far more than it will yield): cap what it
    // reserves.
    bytes.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 1 << 16)));
    while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) {
        if (!PyLong_Check(item.get()) && !has_index(item.get())) return {std::nullopt};
        const long n = PyLong_AsLong(item.get());
        if (n == -1 && PyErr_Occurred()) return refuse();
        if (n < 0 || n > 255) return {std::nullopt};
        bytes.push_back(static_cast<char>(n));
    }
    if (PyErr_Occurred()) return refuse();
    return std::optional(std::move(bytes));
}

// A dictionary key as bytes. Without decode_utf only str (with a UTF-8 form) and bytes qualify;
// with it, any byte sequence whose bytes are valid UTF-8.
Result<ByteString, PyErr> dict_key(PyObject* key, Flag decode_utf) {
    if (PyUnicode_Check(key)) {
        auto utf8 = utf8_of(key);
        if (!utf8) return fail(std::move(utf8).error());
        if (utf8.value()) return ByteString(*utf8.value());
    }
    if (!is_set(decode_utf)) {
        if (PyBytes_Check(key)) return copy_bytes(PyBytes_AS_STRING(key), PyBytes_GET_SIZE(key));
        return fail(PyErr::type_error("Dictionary keys must be str or bytes"));
    }
    auto bytes = byte_sequence(key);
    if (!bytes) return fail(std::move(bytes).error());
    if (!bytes.value()) return fail(PyErr::type_error("Dictionary keys must be str or bytes"));
    if (!is_valid_utf8(*bytes.value()))
        return fail(PyErr::value_error("Dictionary key bytes are not valid UTF-8"));
    return std::move(*bytes.value());
}

// Candidate 7: TypeError "Unsupported type: {__name__}", or whatever reading the name raised.
PyErr unsupported(PyObject* object) {
    OwnedRef name = OwnedRef::steal(PyType_GetName(Py_TYPE(object)));
    if (!name) return fetch();
    return PyErr::type_error(concat({"Unsupported type: ", render_text(name.get())}));
}

// A container being converted, with our own reference to it so that Python code run meanwhile
// cannot free it under us.
struct Open {
    enum class Kind : unsigned char { List, Tuple, Dict };

    // `container` is borrowed from the caller; the frame takes its own reference.
    Open(Kind k, PyObject* object, Py_ssize_t initial_size)
        : kind(k),
          container(OwnedRef::borrow(object)),
          size(initial_size),
          countdown(initial_size) {}

    Kind kind;
    OwnedRef container;
    Py_ssize_t next = 0;       // list, tuple: index of the next element; dict: PyDict_Next position
    Py_ssize_t size = 0;       // its length or size when its conversion began
    Py_ssize_t countdown = 0;  // dict: fetches left before it has yielded more entries than it had
    List items;                // list, tuple: the converted elements
    DictBuilder entries;       // dict: the converted entries
    ByteString key;            // dict: the key whose value is being converted
    OwnedRef held_key;         // dict: our references to the entry being converted
    OwnedRef held_value;
};

// Whether a container on the path appears twice, which is the one way a finite object graph nests
// without end.
bool path_has_cycle(const std::vector<Open>& open) {
    std::vector<PyObject*> containers;
    containers.reserve(open.size());
    for (const Open& frame : open)
        containers.push_back(frame.container.get());
    std::sort(containers.begin(), containers.end());
    return std::adjacent_find(containers.begin(), containers.end()) != containers.end();
}

PyErr too_deep(const std::vector<Open>& open) {
    if (path_has_cycle(open)) return PyErr::recursion_error("bencode: a container contains itself");
    return PyErr::recursion_error(
        concat({"bencode: containers nested deeper than ", std::to_string(max_depth), " levels"}));
}

// The next child of the innermost container: its object (borrowed, but kept alive by the frame or
// by the list element reference taken here), or null when the container is done.
Result<PyObject*, PyErr> next_child(Open& top, OwnedRef& held, Flag decode_utf) {
    switch (top.kind) {
        case Open::Kind::List: {
            // Elements added meanwhile are not visited; a list that shrinks ends the walk early.
            const Py_ssize_t bound = std::min(top.size, PyList_GET_SIZE(top.container.get()));
            if (top.next >= bound) return nullptr;
            held = OwnedRef::borrow(PyList_GET_ITEM(top.container.get(), top.next++));
            return held.get();
        }
        case Open::Kind::Tuple:
            if (top.next >= PyTuple_GET_SIZE(top.container.get())) return nullptr;
            return PyTuple_GET_ITEM(top.container.get(), top.next++);
        case Open::Kind::Dict: {
            PyObject* dict = top.container.get();
            if (PyDict_GET_SIZE(dict) != top.size)
                internal_fault("dictionary changed size during iteration");
            if (top.countdown == -1) internal_fault("dictionary keys changed during iteration");
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            if (!PyDict_Next(dict, &top.next, &key, &value)) return nullptr;
            --top.countdown;
            top.held_key = OwnedRef::borrow(key);
            top.held_value = OwnedRef::borrow(value);
            auto bytes = dict_key(key, decode_utf);
            if (!bytes) return fail(std::move(bytes).error());
            top.key = std::move(bytes).value();
            return value;
        }
    }
    return nullptr;
}

void add_child(Open& top, Value child) {
    if (top.kind == Open::Kind::Dict) {
        top.entries.add(std::move(top.key), std::move(child));
        top.held_key.reset();
        top.held_value.reset();
    } else {
        top.items.push_back(std::move(child));
    }
}

Value finish(Open& top) {
    if (top.kind == Open::Kind::Dict) return Value(std::move(top.entries).finish());
    return Value(std::move(top.items));
}

// Candidates 3 to 5, in order: the value of the first that accepts the object, or nothing.
Attempt<Value> scalar(PyObject* object) {
    auto integer = as_integer(object);
    if (!integer) return fail(std::move(integer).error());
    if (integer.value()) return std::optional(Value(*integer.value()));
    if (PyUnicode_Check(object)) {
        auto utf8 = utf8_of(object);
        if (!utf8) return fail(std::move(utf8).error());
        if (utf8.value()) return std::optional(Value(ByteString(*utf8.value())));
    }
    auto bytes = byte_sequence(object);
    if (!bytes) return fail(std::move(bytes).error());
    if (bytes.value()) return std::optional(Value(std::move(*bytes.value())));
    return {std::nullopt};
}

// Converts `root` into a value tree, trying for each object, in order: list, tuple, integer, str,
// byte sequence, dict. The first failure in walking order (list order, dict order, a key before
// its value) ends the conversion; the partial tree dies with the frames. Iterative: containers in
// progress wait on `open`, so no depth of input reaches the C stack.
Result<Value, PyErr> object_to_value(PyObject* root, Flag decode_utf) {
    std::vector<Open> open;
    PyObject* object = root;
    OwnedRef held;  // a list element being converted: the list may drop it meanwhile
    for (;;) {
        std::optional<Value> finished;
        const bool container =
            PyList_Check(object) || PyTuple_Check(object) || PyDict_Check(object);
        if (container && open.size() == max_depth) return fail(too_deep(open));
        if (PyList_Check(object)) {
            open.emplace_back(Open::Kind::List, object, PyList_GET_SIZE(object));
        } else if (PyTuple_Check(object)) {
            open.emplace_back(Open::Kind::Tuple, object, PyTuple_GET_SIZE(object));
        } else {
            auto accepted = scalar(object);
            if (!accepted) return fail(std::move(accepted).error());
            if (accepted.value()) {
                finished.emplace(std::move(*accepted.value()));
            } else if (PyDict_Check(object)) {
                open.emplace_back(Open::Kind::Dict, object, PyDict_GET_SIZE(object));
            } else {
                return fail(unsupported(object));
            }
        }
        held.reset();

        // Hand finished values to their containers until one of them has another child.
        for (;;) {
            if (finished) {
                if (open.empty()) return std::move(*finished);
                add_child(open.back(), std::move(*finished));
                finished.reset();
            }
            auto child = next_child(open.back(), held, decode_utf);
            if (!child) return fail(std::move(child).error());
            if (child.value() != nullptr) {
                object = child.value();
                break;
            }
            finished.emplace(finish(open.back()));
            open.pop_back();
        }
    }
}

}  // namespace

CallResult bencode(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (auto bound = bind_arguments(bencode_signature, args, nargs, kwnames, slots); !bound) {
        return fail(std::move(bound).error());
    }
    auto decode_utf = extract_bool(slots[1]);
    if (!decode_utf) return fail(std::move(decode_utf).error());

    auto tree = object_to_value(slots[0], decode_utf.value());
    if (!tree) return fail(std::move(tree).error());
    // Measured first, so that the result is made once at its final size and written in place.
    auto size = bencode::encoded_size(tree.value());
    if (!size) return fail(PyErr::no_memory());
    auto result =
        expect_object(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size.value())));
    if (!result) return result;
    auto written = bencode::encode_into(
        tree.value(), std::span(PyBytes_AS_STRING(result.value().get()), size.value()));
    if (!written) return fail(PyErr::no_memory());
    return result;
}

}  // namespace korvane::python
