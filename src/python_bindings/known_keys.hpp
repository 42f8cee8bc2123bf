// Known keys: one shared object, as bytes and as str, for each of the dictionary keys that
// BitTorrent's metainfo, tracker replies, DHT and extension messages use, made with the module and
// handed out by every bdecode call.
#pragma once

#include <Python.h>

#include <string_view>

namespace korvane::python {

// Makes the objects; with the module, before any call can look one up. False with the
// interpreter's exception pending (nothing is kept then, and lookups find nothing).
bool make_known_keys();

// When the interpreter is finalized: the objects died with it, so they are dropped without being
// touched, and the next interpreter makes its own.
void forget_known_keys() noexcept;

// The shared object for a key with these bytes, as str (`text`) or bytes, as a new reference; null
// when the key is not a known one. Reads only what make_known_keys wrote, so any thread may call.
PyObject* find_known_key(std::string_view bytes, bool text) noexcept;

}  // namespace korvane::python
