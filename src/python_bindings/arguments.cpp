// Binding fast-call arguments, and the conversion of `decode_utf`.
#include "arguments.hpp"

#include <algorithm>
#include <string>

#include "concat.hpp"

namespace korvane::python {

namespace {

// Builds the count wording of the too-many-positionals message; for bdecode's signature (two named
// parameters, none keyword-only, one required) least is 1 and most is 2, giving "from 1 to 2", and
// least is clamped so a required keyword-only parameter cannot push it above most.
std::string positional_range(const FunctionSignature& signature) {
    const std::size_t most = signature.positional();
    const std::size_t least = std::min(signature.required, most);
    if (least == most) return std::to_string(most);
    return concat({"from ", std::to_string(least), " to ", std::to_string(most)});
}

// Checks run in a fixed order (positional count, then each keyword in call order, then required
// parameters), so when several things are wrong the earliest check picks the error; a null `rest`
// means extra positional arguments are refused.
Result<void, PyErr> bind(const FunctionSignature& signature, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, ArgumentSlots& slots,
                         RestArguments* rest) {
    // Messages name the function as "bdecode()"; composed only on failure.
    const auto function = [&signature] { return concat({signature.function_name, "()"}); };
    const auto given = static_cast<std::size_t>(nargs);
    const std::size_t named = signature.named();
    const std::size_t positional = signature.positional();

    // Null marks a parameter as not given; the duplicate and missing checks below rely on every
    // slot starting null.
    slots.fill(nullptr);
    for (std::size_t i = 0; i < std::min(given, positional); ++i)
        slots[i] = args[i];
    // Extra positionals are borrowed in place from `args`, starting just past the named ones.
    if (rest != nullptr) {
        *rest = given > positional ? RestArguments{args + positional, given - positional}
                                   : RestArguments{};
    } else if (given > positional) {
        // The count is checked before any keyword is looked at.
        const bool one = signature.positional() == 1 && signature.required >= 1;
        return fail(
            PyErr::type_error(concat({function(), " takes ", positional_range(signature),
                                      one ? " positional argument" : " positional arguments",
                                      " but ", std::to_string(given), " were given"})));
    }

    // In a fast call the keyword values follow the positional ones in `args`, which is why value k
    // is read at nargs + k.
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
        // `named` is the no-match sentinel, since valid parameter indices run from 0 to named - 1.
        std::size_t match = named;
        if (utf8 == nullptr) {
            PyErr_Clear();  // lone surrogates: matches no parameter
        } else {
            const std::string_view key(utf8, static_cast<std::size_t>(size));
            for (std::size_t p = 0; p < named; ++p) {
                if (signature.parameters[p] == key) {
                    match = p;
                    break;
                }
            }
        }
        if (match == named) {
            return fail(PyErr::type_error(concat(
                {function(), " got an unexpected keyword argument '", render_text(name), "'"})));
        }
        // Catches a keyword repeating a parameter already filled by position, since positionals
        // were placed first.
        if (slots[match] != nullptr) {
            return fail(PyErr::type_error(concat({function(), " got multiple values for argument '",
                                                  signature.parameters[match], "'"})));
        }
        slots[match] = args[nargs + k];
    }

    // Only the first missing parameter in declaration order is reported; positions at or past
    // `positional` are keyword-only.
    for (std::size_t p = 0; p < signature.required; ++p) {
        if (slots[p] == nullptr) {
            const char* kind = p < positional ? "positional" : "keyword-only";
            return fail(PyErr::type_error(concat({function(), " missing 1 required ", kind,
                                                  " argument: '", signature.parameters[p], "'"})));
        }
    }
    return {};
}

}  // namespace

Result<void, PyErr> bind_arguments(const FunctionSignature& signature, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames, ArgumentSlots& slots) {
    return bind(signature, args, nargs, kwnames, slots, nullptr);
}

Result<void, PyErr> bind_arguments(const FunctionSignature& signature, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames, ArgumentSlots& slots,
                                   RestArguments& rest) {
    return bind(signature, args, nargs, kwnames, slots, &rest);
}

namespace {

// True when `type` is numpy's boolean scalar type, told by its module and type name alone (numpy
// 2 calls it "bool", numpy 1 "bool_"). Errors met while reading the names are dropped.
bool is_numpy_bool(PyTypeObject* type) {
    // Both names are new references stolen into OwnedRef; a failed lookup or a non-str module name
    // just means not numpy, so its pending error is cleared.
    OwnedRef module = OwnedRef::steal(PyType_GetModuleName(type));
    if (!module || !PyUnicode_Check(module.get()) ||
        !PyUnicode_EqualToUTF8(module.get(), "numpy")) {
        PyErr_Clear();
        return false;
    }
    OwnedRef name = OwnedRef::steal(PyType_GetName(type));
    if (!name || !(PyUnicode_EqualToUTF8(name.get(), "bool_") ||
                   PyUnicode_EqualToUTF8(name.get(), "bool"))) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Calls the type's nb_bool slot directly: 0 and 1 map to flags, and any other result (an error
// raised inside it) becomes the failure taken through fetch().
Result<Flag, PyErr> numpy_truth(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    inquiry truth = type->tp_as_number != nullptr ? type->tp_as_number->nb_bool : nullptr;
    if (truth == nullptr) {
        return fail(PyErr::type_error(
            concat({"object of type '", render_text(reinterpret_cast<PyObject*>(type)),
                    "' does not define a '__bool__' conversion"})));
    }
    switch (truth(object)) {
        case 0:
            return Flag::False;
        case 1:
            return Flag::True;
        default:
            return fail(fetch());
    }
}

}  // namespace

// PyBool_Check suffices for exactness because bool cannot be subclassed; every other type except a
// numpy boolean fails as a type mismatch.
Result<Flag, PyErr> extract_bool(PyObject* slot) {
    if (slot == nullptr) return Flag::False;
    if (slot == Py_None) return Flag::None;
    if (PyBool_Check(slot)) return slot == Py_True ? Flag::True : Flag::False;
    Result<Flag, PyErr> converted =
        is_numpy_bool(Py_TYPE(slot))
            ? numpy_truth(slot)
            : Result<Flag, PyErr>(fail(PyErr::type_mismatch(slot, "bool")));
    if (converted) return converted;
    // Every failure, whether a mismatch or an error from numpy's conversion, gets the "decode_utf"
    // prefix here, so callers pass it on unchanged.
    return fail(wrap_argument_error("decode_utf", std::move(converted).error()));
}

PyErr wrap_argument_error(std::string_view parameter, PyErr error) {
    // The type pointer is compared, so TypeError subclasses and other errors pass through
    // untouched.
    if (reinterpret_cast<PyObject*>(error.type()) != PyExc_TypeError) return error;
    PyErr wrapped =
        PyErr::type_error(concat({"argument '", parameter, "': ", render_text(error.value())}));
    wrapped.set_cause(error.cause());
    return wrapped;
}

}  // namespace korvane::python
