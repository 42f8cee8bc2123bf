// Releasing object trees of any depth when memory may have run out.
#pragma once

#include <Python.h>

#include <cstddef>

namespace korvane::python {

// Releases one reference to each of `objects` (trees that a failed call built, as deep as their
// input) with the C stack that their deallocation may take held to a small window below the
// caller's frame.
//
// Design note. CPython frees a nested container by recursion, deferring the rest to a list once
// the recursion nears the thread's stack limit. On the main thread that limit lies megabytes below
// what the stack has used so far, and the stack grows into it on demand; with the address space
// exhausted (the case that made the call fail) it cannot grow, and the recursion dies of SIGSEGV.
// So the limit that CPython checks is moved, for the duration of the release, to a window just
// below this frame, and a small reservation of address space made at load time is given back
// first, so that the window's pages can be had even when nothing else can.
void release_deep(PyObject* const* objects, std::size_t count) noexcept;

}  // namespace korvane::python
