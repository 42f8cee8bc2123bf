// bencode: Python objects to canonical bencode.
#include "arguments.hpp"
#include "functions.hpp"

namespace korvane::python {

namespace {
constexpr FunctionSignature bencode_signature{"bencode", {"obj", "decode_utf"}, 1};
}  // namespace

CallResult bencode(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (auto bound = bind_arguments(bencode_signature, args, nargs, kwnames, slots); !bound) {
        return fail(std::move(bound).error());
    }
    auto decode_utf = extract_bool(slots[1]);
    if (!decode_utf) return fail(std::move(decode_utf).error());
    PyErr_SetString(PyExc_NotImplementedError, "bencode is not implemented yet");
    return fail(fetch());
}

}  // namespace korvane::python
