// Taking an object's buffer for the length of a call.
#include "buffer_input.hpp"

#include "arguments.hpp"

namespace korvane::python {

Result<void, PyErr> BufferInput::acquire(PyObject* object, std::string_view parameter) {
    if (PyBytes_Check(object)) {
        bytes_ = {PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object))};
        is_bytes_ = true;
        return {};
    }
    // PyBUF_SIMPLE: the bytes as one contiguous block, whatever the exporter's item format.
    if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) < 0) {
        view_.obj = nullptr;
        return fail(wrap_argument_error(parameter, fetch()));
    }
    bytes_ = {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
    return {};
}

}  // namespace korvane::python
