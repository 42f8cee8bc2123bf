// Taking an object's buffer for the length of a call.
#include "buffer_input.hpp"

#include "arguments.hpp"

namespace korvane::python {

namespace {

// Runs `step` (the export or its release) holding `exporter`'s lock where CPython's own bytearray
// takes none (see BufferInput).
template <class Step>
void with_exporter_locked([[maybe_unused]] PyObject* exporter, Step&& step) {
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
    Py_BEGIN_CRITICAL_SECTION(exporter);
    step();
    Py_END_CRITICAL_SECTION();
#else
    step();
#endif
}

}  // namespace

BufferInput::~BufferInput() {
    if (PyObject* exporter = view_.obj) {
        with_exporter_locked(exporter, [&] { PyBuffer_Release(&view_); });
    }
}

Result<void, PyErr> BufferInput::acquire(PyObject* object, std::string_view parameter) {
    if (PyBytes_Check(object)) {
        bytes_ = {PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object))};
        is_bytes_ = true;
        return {};
    }
    // PyBUF_SIMPLE: the bytes as one contiguous block, whatever the exporter's item format.
    int taken = -1;
    with_exporter_locked(object, [&] { taken = PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE); });
    if (taken < 0) {
        view_.obj = nullptr;
        return fail(wrap_argument_error(parameter, fetch()));
    }
    bytes_ = {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
    return {};
}

}  // namespace korvane::python
