// The bodies of the module functions, each run inside the call boundary's bracket with the
// interpreter's fast-call arguments (positional values, then keyword values; names in kwnames).
#pragma once

#include <Python.h>

#include "call_boundary.hpp"

namespace korvane::python {

// bdecode(string, decode_utf=False): the first bencoded value in a bytes object, as Python objects.
CallResult bdecode(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// bencode(obj, decode_utf=False): the canonical bencoding of a tree of Python objects.
CallResult bencode(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace korvane::python
