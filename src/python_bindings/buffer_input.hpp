// BufferInput: the bytes of any object that exports a C-contiguous buffer, held for a whole call.
#pragma once

#include <Python.h>

#include <string_view>

#include "common/result.hpp"
#include "py_err.hpp"

namespace korvane::python {

// A bytes object (or a subclass) is read from its own storage, as bdecode reads it: no method of
// the object is called, not even a subclass's __buffer__. Any other object's buffer is taken and
// held: while it is held its exporter keeps it where it is, a bytearray or an mmap refusing to be
// resized or closed (BufferError in whoever tries), so the bytes never move or shrink under the
// call. Their content may still change (see ObjectBuilder); only a bytes object's cannot.
//
// In a free-threaded CPython 3.13, whose bytearray takes no lock of its own, taking and giving back
// the buffer holds the exporter's lock (a critical section), so that calls in several threads do
// not count the bytearray's exports over one another; 3.14 and later lock the bytearray themselves.
class BufferInput {
  public:
    BufferInput() noexcept = default;
    BufferInput(const BufferInput&) = delete;
    BufferInput& operator=(const BufferInput&) = delete;
    ~BufferInput();

    // Takes the buffer of `object` (borrowed; the caller keeps it alive). A TypeError of the
    // buffer protocol carries the prefix "argument '{parameter}': "; other errors (BufferError for
    // a buffer that is not contiguous) pass unchanged.
    Result<void, PyErr> acquire(PyObject* object, std::string_view parameter);

    std::string_view bytes() const noexcept { return bytes_; }
    // Whether the content cannot change during the call: the object is a bytes object.
    bool is_immutable() const noexcept { return is_bytes_; }

  private:
    Py_buffer view_{};  // held unless the object is a bytes object
    std::string_view bytes_;
    bool is_bytes_ = false;
};

}  // namespace korvane::python
