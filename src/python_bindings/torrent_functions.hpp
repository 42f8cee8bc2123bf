// The bodies of korvane_torrent's functions, each run inside the call boundary's bracket with the
// interpreter's fast-call arguments, and the objects the module's start-up makes for them.
#pragma once

#include <Python.h>

#include "call_boundary.hpp"

namespace korvane::python {

// Made with the module and kept for the interpreter's life (borrowed by the functions).
struct TorrentObjects {
    PyObject* info_hashes_type;  // InfoHashes, the named tuple (v1, v2)
    PyObject* sha1;              // hashlib.sha1
    PyObject* sha256;            // hashlib.sha256
    PyObject* update_name;       // interned method names of hash and memoryview objects
    PyObject* digest_name;
    PyObject* release_name;
};

// Valid once the module exists; written only by its creation and the interpreter's finalization.
const TorrentObjects& torrent_objects() noexcept;

// decode_prefix(data, decode_utf=False, *, start=0, strings="auto"): the value that starts at
// data[start], and the offset just past it.
CallResult decode_prefix(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// span(data, *path): the (start, end) of the value at a path of keys and indexes.
CallResult span(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// info_hashes(torrent): InfoHashes(v1, v2), the digests of the info dictionary's bytes.
CallResult info_hashes(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace korvane::python
