// OwnedRef: a strong reference to a Python object held by one owner. Move-only; the reference is
// released exactly once, when the OwnedRef dies or is reset, on every path.
//
// A single reference that code holds, passes or returns is an OwnedRef. References kept in bulk by
// a walk (the builder's pending objects, the encoder's frames and the object it holds, a cache's
// slots), and the result bytes object that _PyBytes_Resize replaces in place, are raw pointers,
// each such member marked "owned" where it is declared and released by its owner's destructor and
// on every path that drops it: an OwnedRef per item would cost the hot loops a branch and a store
// on every move, and would keep arrays of them from being copied as plain memory.
#pragma once

#include <Python.h>

#include <utility>

namespace korvane::python {

// Releases one strong reference: at once when this thread is attached to the interpreter, else
// deferred to the next call that enters the module (see call_boundary.hpp).
void release_reference(PyObject* object) noexcept;

class OwnedRef {
  public:
    OwnedRef() noexcept = default;

    // Takes over a new reference (the result of a C API call that returns one); null is allowed.
    static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
    // Takes a new reference of its own to an object the caller only borrows; null is allowed.
    static OwnedRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return OwnedRef(object);
    }

    OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        OwnedRef doomed(std::exchange(object_, std::exchange(other.object_, nullptr)));
        return *this;
    }
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() {
        if (object_ != nullptr) release_reference(object_);
    }

    // The object, borrowed for as long as this OwnedRef holds it.
    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller (for a C API call that steals, or a return to the
    // interpreter); this OwnedRef is empty afterwards.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

    void reset() noexcept { OwnedRef doomed(std::move(*this)); }

  private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}

    PyObject* object_ = nullptr;
};

}  // namespace korvane::python
