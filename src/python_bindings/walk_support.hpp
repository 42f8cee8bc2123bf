// What the companion module's functions share: the look at signals that a builder's tick makes,
// the exception that a failed walk raises, and exceptions of any class with a composed message.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <variant>

#include "bencode/parser.hpp"
#include "call_boundary.hpp"
#include "compat.hpp"
#include "concat.hpp"
#include "py_err.hpp"

namespace korvane::python {

// A builder's `tick` for a walk that makes no objects: runs the signal handlers, and keeps the
// exception of one that raised.
struct SignalTick {
    std::optional<PyErr> error;

    bool operator()() {
        if (check_signals() == 0) return true;
        error.emplace(fetch());
        return false;
    }
};

// The exception for a walk that failed: malformed input's ValueError with the decoder's message;
// MemoryError; why the builder stopped the walk (`take_stopped()`, called only then); a failed
// diagnostic line is an internal fault.
template <class TakeStopped>
PyErr walk_failure(const bencode::ParseFailure& failure, TakeStopped&& take_stopped) {
    if (const auto* error = std::get_if<bencode::DecodeError>(&failure)) {
        // The messages are literals, so their views end in a NUL.
        return PyErr::value_error(
            bencode::message(*error).data());  // NOLINT(bugprone-suspicious-stringview-data-usage)
    }
    if (const auto* output = std::get_if<bencode::OutputError>(&failure)) {
        internal_fault(concat({"failed printing to stdout: ", bencode::describe(*output)}));
    }
    if (std::holds_alternative<Stopped>(failure)) return take_stopped();
    return PyErr::no_memory();
}

// An exception of class `type` (IndexError, KeyError, ...) with `message` as its one argument,
// made now; MemoryError when it cannot be.
inline PyErr raised(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    return fetch();
}

}  // namespace korvane::python
