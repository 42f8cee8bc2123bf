// Releasing object trees of any depth, in any thread, when memory may have run out.
#pragma once

#include <Python.h>

#include <cstddef>

namespace korvane::python {

// Learns, once per thread, how far this thread's stack reaches, while memory can still be had (the
// system's answer may need some). Cheap after the first call on a thread.
void learn_stack_floor() noexcept;

// Releases one reference to each of `objects` (trees that a failed call built, nested up to
// `depth` levels), with the C stack that their deallocation may take held to a window below the
// caller's frame that this thread really has.
//
// Design note. CPython frees a nested container by recursion, deferring the rest to a list once
// the recursion comes within a few margins of the limit it keeps for the thread's stack. On the
// main thread that limit lies megabytes below what the stack has used so far, and the stack grows
// into it on demand; with the address space exhausted (the case that made the call fail) it cannot
// grow, and the recursion dies of SIGSEGV. So for a deep tree the limit that CPython checks is
// moved, for the duration of the release, to a window just below this frame, never below what the
// thread's stack really reaches; and a small reservation of address space made at load time is
// given back first, so that the window's pages can be had even when nothing else can.
//
//      higher addresses
//      | caller's frames          |
//      +--------------------------+ <- this frame
//      | window: at most 128 KiB, |    the interpreter defers deallocations once it is within
//      | at least the interpreter |    four margins of the window's bottom
//      | 's minimum, or no window |
//      +--------------------------+ <- bottom: max(frame - 128 KiB, floor + slack)
//      | ...                      |
//      +--------------------------+ <- floor: the stack's lowest usable address
//      | guard page               |
void release_deep(PyObject* const* objects, std::size_t count, std::size_t depth) noexcept;

}  // namespace korvane::python
