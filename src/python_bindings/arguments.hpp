// Argument binding for the module functions: fast-call arguments bound by position or keyword
// against a static signature, the conversion of `decode_utf`, and the "argument '{name}': " prefix
// of argument type errors.
#pragma once

#include <Python.h>

#include <array>
#include <string_view>

#include "common/result.hpp"
#include "py_err.hpp"

namespace korvane::python {

// The shape of a module function: parameters that may all be given by position or by keyword,
// the first `required` of them mandatory.
struct FunctionSignature {
    std::string_view function_name;
    std::array<std::string_view, 2> parameters;
    std::size_t required;
};

// One borrowed reference per parameter, null where the argument was not given. Valid for the call.
using ArgumentSlots = std::array<PyObject*, 2>;

// Fills `slots` from a fast call (the positional values, then one value per keyword name), or
// fails with the binding TypeError. Allocates nothing and changes no reference count.
Result<void, PyErr> bind_arguments(const FunctionSignature& signature, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames, ArgumentSlots& slots);

// The value of `decode_utf`: absent and None read as false; only exact bools and numpy booleans
// are accepted (numpy is recognised by module and type name, never imported).
enum class Flag : unsigned char { False, True, None };

inline bool is_set(Flag flag) noexcept {
    return flag == Flag::True;
}

// `slot` may be null (the argument was not given). Failures already carry the parameter's prefix.
Result<Flag, PyErr> extract_bool(PyObject* slot);

// Re-makes an exact TypeError as TypeError("argument '{parameter}': {text}"), keeping the
// original's __cause__ (or clearing it) and suppressing the context; any other error is returned
// unchanged.
PyErr wrap_argument_error(std::string_view parameter, PyErr error);

}  // namespace korvane::python
