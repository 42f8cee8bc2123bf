// decode_prefix: one value from any offset of any byte buffer, decoded into Python objects by the
// grammar's walk and the ObjectBuilder, with the offset where it ends.
#include <string>

#include "arguments.hpp"
#include "bencode/parser.hpp"
#include "buffer_input.hpp"
#include "concat.hpp"
#include "deep_release.hpp"
#include "object_builder.hpp"
#include "torrent_functions.hpp"
#include "walk_support.hpp"

namespace korvane::python {

namespace {

constexpr FunctionSignature decode_prefix_signature{
    "decode_prefix", {"data", "decode_utf", "start", "strings"}, 1, 2};

// `start` from 0 to the data's length: the value starts there (at the length there is none, and
// the walk says "Empty input", as bdecode of the empty rest would).
Result<std::size_t, PyErr> start_offset(PyObject* slot, std::size_t length) {
    if (slot == nullptr) return std::size_t{0};
    OwnedRef index = OwnedRef::steal(PyNumber_Index(slot));
    if (!index) return fail(wrap_argument_error("start", fetch()));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred() != nullptr) return fail(fetch());
    if (overflow == 0 && value >= 0 && static_cast<unsigned long long>(value) <= length) {
        return static_cast<std::size_t>(value);
    }
    return fail(raised(PyExc_IndexError,
                       concat({"decode_prefix(): start ", render_text(index.get()),
                               " is outside the data (0 to ", std::to_string(length), ")"})));
}

Result<ObjectBuilder::Strings, PyErr> string_rule(PyObject* slot) {
    if (slot == nullptr) return ObjectBuilder::Strings::Auto;
    if (!PyUnicode_Check(slot)) {
        return fail(wrap_argument_error("strings", PyErr::type_mismatch(slot, "str")));
    }
    if (PyUnicode_EqualToUTF8(slot, "auto") != 0) return ObjectBuilder::Strings::Auto;
    if (PyUnicode_EqualToUTF8(slot, "bytes") != 0) return ObjectBuilder::Strings::Bytes;
    return fail(raised(PyExc_ValueError, concat({"argument 'strings': expected 'auto' or 'bytes', "
                                                 "not '",
                                                 render_text(slot), "'"})));
}

}  // namespace

CallResult decode_prefix(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (auto bound = bind_arguments(decode_prefix_signature, args, nargs, kwnames, slots); !bound)
        return fail(std::move(bound).error());
    BufferInput input;
    if (auto held = input.acquire(slots[0], "data"); !held) return fail(std::move(held).error());
    auto decode_utf = extract_bool(slots[1]);
    if (!decode_utf) return fail(std::move(decode_utf).error());
    auto start = start_offset(slots[2], input.bytes().size());
    if (!start) return fail(std::move(start).error());
    auto strings = string_rule(slots[3]);
    if (!strings) return fail(std::move(strings).error());

    const std::string_view rest = input.bytes().substr(start.value());
    constexpr std::size_t small_input = 1024;
    // As in bdecode: the thread's stack is looked up while memory is surely there.
    if (rest.size() >= 64 * small_input) learn_stack_floor();
    const bool immutable = input.is_immutable();
    ObjectBuilder builder(
        decode_utf.value(), rest.size() >= small_input, strings.value(),
        immutable ? ObjectBuilder::Input::Immutable : ObjectBuilder::Input::Mutable);
    auto end = bencode::parse(rest, builder);
    if (!end) return fail(walk_failure(end.error(), [&] { return builder.take_error(); }));

    OwnedRef value = builder.take_root();
    const auto used = static_cast<std::size_t>(end.value() - rest.data());
    OwnedRef offset = OwnedRef::steal(PyLong_FromSize_t(start.value() + used));
    if (!offset) return fail(fetch());
    OwnedRef pair = OwnedRef::steal(PyTuple_New(2));
    if (!pair) return fail(fetch());
    PyTuple_SET_ITEM(pair.get(), 0, value.release());
    PyTuple_SET_ITEM(pair.get(), 1, offset.release());
    return pair;
}

}  // namespace korvane::python
