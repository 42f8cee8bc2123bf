// PyErr: lazy construction, raising, one-time normalization, and the rendering of objects as text.
#include "py_err.hpp"
#include "concat.hpp"

#include <mutex>

#include "call_boundary.hpp"

namespace korvane::python {

struct PyErr::State {
    Builder builder;
    const char* static_text = nullptr;  // the message when it is a literal
    std::string owned_text;             // the message otherwise
    OwnedRef mismatched_type;           // TypeMismatch: the offending object's type
    const char* target = nullptr;       // TypeMismatch: the name of the type asked for
    OwnedRef exception;                 // the instance, once normalized
    std::mutex normalizing;             // the one-time guard of normalization

    std::string_view text() const {
        return static_text != nullptr ? std::string_view(static_text)
                                      : std::string_view(owned_text);
    }
};

namespace {

std::unique_ptr<PyErr::State> lazy(PyErr::Builder builder) {
    auto state = std::make_unique<PyErr::State>();
    state->builder = builder;
    return state;
}

// The qualified name of `type`, or the stand-in when it cannot be read.
std::string qualified_name(PyObject* type) {
    OwnedRef name = OwnedRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
    Py_ssize_t size = 0;
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

PyObject* exception_class(PyErr::Builder builder) {
    switch (builder) {
        case PyErr::Builder::TypeErrorText:
        case PyErr::Builder::TypeMismatch:
            return PyExc_TypeError;
        case PyErr::Builder::ValueErrorText:
            return PyExc_ValueError;
        case PyErr::Builder::OverflowErrorText:
            return PyExc_OverflowError;
        case PyErr::Builder::ImportErrorText:
            return PyExc_ImportError;
        case PyErr::Builder::SystemErrorText:
            return PyExc_SystemError;
        case PyErr::Builder::RuntimeErrorText:
            return PyExc_RuntimeError;
        case PyErr::Builder::RecursionErrorText:
            return PyExc_RecursionError;
        case PyErr::Builder::NoMemory:
            return PyExc_MemoryError;
    }
    return PyExc_SystemError;
}

// Sets the interpreter's pending exception from a lazy state: the class is instantiated with the
// message as its one argument.
void raise_lazy(const PyErr::State& state) {
    if (state.builder == PyErr::Builder::NoMemory) {
        PyErr_NoMemory();
        return;
    }
    std::string composed;
    std::string_view message = state.text();
    if (state.builder == PyErr::Builder::TypeMismatch) {
        composed = concat({"'", qualified_name(state.mismatched_type.get()),
                           "' object cannot be cast as '", state.target, "'"});
        message = composed;
    }
    OwnedRef argument = OwnedRef::steal(
        PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!argument) return;  // the interpreter's MemoryError is pending instead
    PyErr_SetObject(exception_class(state.builder), argument.get());
}

}  // namespace

PyErr::PyErr(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
PyErr::PyErr(PyErr&&) noexcept = default;
PyErr& PyErr::operator=(PyErr&&) noexcept = default;
PyErr::~PyErr() = default;

PyErr PyErr::lazy_text(Builder builder, std::string message) {
    auto state = lazy(builder);
    state->owned_text = std::move(message);
    return PyErr(std::move(state));
}

PyErr PyErr::lazy_static(Builder builder, const char* static_message) {
    auto state = lazy(builder);
    state->static_text = static_message;
    return PyErr(std::move(state));
}

PyErr PyErr::type_error(std::string message) {
    return lazy_text(Builder::TypeErrorText, std::move(message));
}
PyErr PyErr::value_error(const char* static_message) {
    return lazy_static(Builder::ValueErrorText, static_message);
}
PyErr PyErr::overflow_error(std::string message) {
    return lazy_text(Builder::OverflowErrorText, std::move(message));
}
PyErr PyErr::import_error(const char* static_message) {
    return lazy_static(Builder::ImportErrorText, static_message);
}
PyErr PyErr::system_error(const char* static_message) {
    return lazy_static(Builder::SystemErrorText, static_message);
}
PyErr PyErr::runtime_error(std::string message) {
    return lazy_text(Builder::RuntimeErrorText, std::move(message));
}
PyErr PyErr::recursion_error(std::string message) {
    return lazy_text(Builder::RecursionErrorText, std::move(message));
}
PyErr PyErr::no_memory() {
    return PyErr(lazy(Builder::NoMemory));
}

PyErr PyErr::type_mismatch(PyObject* object, const char* target) {
    auto state = lazy(Builder::TypeMismatch);
    state->mismatched_type = OwnedRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
    state->target = target;
    return PyErr(std::move(state));
}

PyErr PyErr::from_exception(OwnedRef exception) {
    auto state = std::make_unique<State>();
    state->builder = Builder::SystemErrorText;  // not consulted once normalized
    state->exception = std::move(exception);
    return PyErr(std::move(state));
}

bool PyErr::is_lazy() const noexcept {
    return !state_->exception;
}

PyErr::Builder PyErr::builder() const noexcept {
    return state_->builder;
}

void PyErr::restore() && {
    std::unique_ptr<State> state = std::move(state_);
    if (state->exception) {
        PyErr_SetRaisedException(state->exception.release());
    } else {
        raise_lazy(*state);
    }
}

// Turns a lazy error into its exception instance, at most once. The thread detaches before it
// enters the guard, so it never waits on the guard while holding the interpreter, and attaches
// again the full way inside it to build the exception.
void PyErr::normalize() {
    if (state_->exception) return;
    Detachment detached;
    std::lock_guard guard(state_->normalizing);
    if (state_->exception) return;
    if (Py_IsFinalizing()) {
        internal_fault("Cannot attach to the Python interpreter while it is finalizing.");
    }
    const PyGILState_STATE gil = PyGILState_Ensure();
    {
        detail::CallScope attached;
        raise_lazy(*state_);
        state_->exception = OwnedRef::steal(PyErr_GetRaisedException());
    }
    PyGILState_Release(gil);
}

PyTypeObject* PyErr::type() {
    normalize();
    return Py_TYPE(state_->exception.get());
}

PyObject* PyErr::value() {
    normalize();
    return state_->exception.get();
}

std::optional<PyErr> PyErr::cause() {
    OwnedRef cause = OwnedRef::steal(PyException_GetCause(value()));
    if (!cause) return std::nullopt;
    return PyErr::from_exception(std::move(cause));
}

void PyErr::set_cause(std::optional<PyErr> cause) {
    PyObject* instance = value();
    // PyException_SetCause steals the cause and sets __suppress_context__.
    PyException_SetCause(instance, cause ? cause->state_->exception.release() : nullptr);
}

PyErr fetch() {
    if (auto pending = take()) return std::move(*pending);
    return PyErr::system_error("attempted to fetch exception but none was set");
}

std::optional<PyErr> take() {
    OwnedRef exception = OwnedRef::steal(PyErr_GetRaisedException());
    if (!exception) return std::nullopt;
    return PyErr::from_exception(std::move(exception));
}

namespace {

// `text`, the outcome of str(object), as UTF-8 (see render_text).
std::string rendered(PyObject* object, OwnedRef text) {
    if (!text) {
        PyErr_WriteUnraisable(object);
        OwnedRef name = OwnedRef::steal(PyType_GetName(Py_TYPE(object)));
        const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
        if (utf8 == nullptr) {
            PyErr_Clear();
            return "<unprintable object>";
        }
        return concat({"<unprintable ", utf8, " object>"});
    }
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    // Lone surrogates have no UTF-8 form: pass them through as bytes, then decode those bytes with
    // every invalid sequence replaced, which turns each surrogate into three U+FFFD.
    PyErr_Clear();
    OwnedRef raw = OwnedRef::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
    OwnedRef replaced =
        raw ? OwnedRef::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.get()),
                                                   PyBytes_GET_SIZE(raw.get()), "replace"))
            : OwnedRef();
    const char* utf8 = replaced ? PyUnicode_AsUTF8AndSize(replaced.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace

Result<std::string, PyErr> render_text_or_interrupt(PyObject* object) {
    OwnedRef text = OwnedRef::steal(PyObject_Str(object));
    if (!text &&
        (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))) {
        return fail(fetch());
    }
    return rendered(object, std::move(text));
}

std::string render_text(PyObject* object) {
    return rendered(object, OwnedRef::steal(PyObject_Str(object)));
}

}  // namespace korvane::python
