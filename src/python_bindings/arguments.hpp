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

// The shape of a module function: named parameters, the first `parameters.size() - keyword_only`
// of which may be given by position or by keyword and the rest by keyword only, the first
// `required` of them mandatory; with `collects_rest`, positional arguments beyond the named ones
// are collected (as `*rest` in a Python signature) instead of refused. Unused trailing names are
// empty.
inline constexpr std::size_t max_parameters = 4;

struct FunctionSignature {
    std::string_view function_name;
    std::array<std::string_view, max_parameters> parameters;
    std::size_t required;
    std::size_t keyword_only = 0;
    bool collects_rest = false;

    constexpr std::size_t named() const noexcept {
        std::size_t count = 0;
        while (count < parameters.size() && !parameters[count].empty())
            ++count;
        return count;
    }
    constexpr std::size_t positional() const noexcept { return named() - keyword_only; }
};

// One borrowed reference per parameter, null where the argument was not given. Valid for the call.
using ArgumentSlots = std::array<PyObject*, max_parameters>;

// The positional arguments beyond the named parameters of a signature that collects them,
// borrowed from the call.
struct RestArguments {
    PyObject* const* items = nullptr;
    std::size_t count = 0;
};

// Fills `slots` from a fast call (the positional values, then one value per keyword name), or
// fails with the binding TypeError. Allocates nothing and changes no reference count.
Result<void, PyErr> bind_arguments(const FunctionSignature& signature, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames, ArgumentSlots& slots);
// The same for a signature that collects the extra positional arguments into `rest`.
Result<void, PyErr> bind_arguments(const FunctionSignature& signature, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames, ArgumentSlots& slots,
                                   RestArguments& rest);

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
