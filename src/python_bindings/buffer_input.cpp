// Taking an object's buffer for the length of a call.
#include "buffer_input.hpp"

#include "arguments.hpp"

namespace korvane::python {

Result<void, PyErr> BufferInput::acquire(PyObject* object, std::string_view parameter) {
    // PyBUF_SIMPLE: the bytes as one contiguous block, whatever the exporter's item format.
    if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) < 0) {
        view_.obj = nullptr;
        return fail(wrap_argument_error(parameter, fetch()));
    }
    immutable_ = PyBytes_Check(object);
    return {};
}

}  // namespace korvane::python
