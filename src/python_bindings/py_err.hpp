// PyErr: the error value in which every failure of the Python-facing layer travels up to the call
// boundary. Made lazily (an exception class and a message, no Python object yet) or taken from the
// interpreter already normalized (one exception instance). Moved, never copied.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "owned_ref.hpp"

namespace korvane::python {

class PyErr {
  public:
    // How a lazy error becomes an exception when it is raised or inspected.
    enum class Builder : unsigned char {
        TypeErrorText,      // TypeError(message)
        ValueErrorText,     // ValueError(message)
        TypeMismatch,       // TypeError("'{type}' object cannot be cast as '{target}'")
        OverflowErrorText,  // OverflowError(message)
        ImportErrorText,    // ImportError(message)
        SystemErrorText,    // SystemError(message)
        RuntimeErrorText,   // RuntimeError(message): an internal fault that unwound to the boundary
        RecursionErrorText,  // RecursionError(message): input nested beyond what we walk
        NoMemory,  // the interpreter's MemoryError, for allocations of our own that failed
    };

    // Lazy errors. Each costs one small allocation and no Python object until raised or inspected.
    // A `static_message` must outlive the error (a string literal).
    static PyErr type_error(std::string message);
    static PyErr value_error(const char* static_message);
    static PyErr overflow_error(std::string message);
    static PyErr import_error(const char* static_message);
    static PyErr system_error(const char* static_message);
    static PyErr runtime_error(std::string message);
    static PyErr recursion_error(std::string message);
    static PyErr no_memory();
    // `object` is only borrowed: its type is kept, not the object. `target` names the type that
    // `object` could not be cast to ("bytes", "bool", ...).
    static PyErr type_mismatch(PyObject* object, const char* target);
    // A normalized error holding `exception` (a new reference to an exception instance).
    static PyErr from_exception(OwnedRef exception);

    PyErr(PyErr&&) noexcept;
    PyErr& operator=(PyErr&&) noexcept;
    ~PyErr();

    bool is_lazy() const noexcept;
    // Which builder made this error (meaningful while lazy).
    Builder builder() const noexcept;

    // Hands the error to the interpreter as its pending exception; the PyErr is consumed.
    void restore() &&;

    // The exception's class and instance, borrowed for the life of this PyErr. Both normalize a
    // lazy error first, once, under a one-time guard that detaches from the interpreter while it
    // waits (see normalize in py_err.cpp).
    PyTypeObject* type();
    PyObject* value();
    // The instance's __cause__, or nothing.
    std::optional<PyErr> cause();
    // Sets (or, with nothing, clears) the instance's __cause__; either way __suppress_context__
    // becomes true.
    void set_cause(std::optional<PyErr> cause);

    struct State;  // opaque: defined with the builders in py_err.cpp

  private:
    explicit PyErr(std::unique_ptr<State> state) noexcept;
    static PyErr lazy_text(Builder builder, std::string message);
    static PyErr lazy_static(Builder builder, const char* static_message);
    void normalize();

    std::unique_ptr<State> state_;
};

// The interpreter's pending exception, normalized; if none is pending, a SystemError "attempted to
// fetch exception but none was set". For use right after a C API call reported failure.
PyErr fetch();
// The pending exception if there is one.
std::optional<PyErr> take();

// `str(object)` as UTF-8. Lone surrogates come out as U+FFFD (three per surrogate); if str() itself
// fails, the failure goes to the unraisable hook and "<unprintable {type} object>" stands instead.
std::string render_text(PyObject* object);
// The same, except that an exception of str() that is not an ordinary error (KeyboardInterrupt
// from a signal handler that ran inside a __str__, SystemExit, MemoryError, any other
// BaseException) is not swallowed but returned, to end the call.
Result<std::string, PyErr> render_text_or_interrupt(PyObject* object);

}  // namespace korvane::python
