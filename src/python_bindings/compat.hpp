// What differs between the CPython versions the module is built for (3.13 to 3.15), in one place;
// the rest of the module calls these and behaves the same on each.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace korvane::python {

// PyErr_CheckSignals as the walks' looks at signals want it: the handlers run if a signal is
// pending, and -1 with a handler's exception pending when one raised.
//
// In a free-threaded build PyErr_CheckSignals first runs any collection that allocations have
// scheduled, a pass over every thread's objects with the world stopped: a decode, which makes
// objects without end, would set off one at every look. There the handlers are run only when the
// thread's eval breaker says that a signal is pending (the bit that CPython 3.13 to 3.15 set for
// signals; only the main thread's ever is), and a scheduled collection runs when the call returns
// to the interpreter, as it does after any other call of C code.
inline int check_signals() noexcept {
#ifdef Py_GIL_DISABLED
    constexpr std::uintptr_t signals_pending = 1U << 1;
    auto& breaker = PyThreadState_Get()->eval_breaker;
    if ((std::atomic_ref<std::uintptr_t>(breaker).load(std::memory_order_relaxed) &
         signals_pending) == 0)
        return 0;
#endif
    return PyErr_CheckSignals();
}

// Holds the C stack that the interpreter's deallocation of nested containers may take, on this
// thread, to the `size` bytes above `bottom` until `unbound_deallocation` (after a true return).
//
// CPython 3.14 and later defer deallocations once the stack nears a limit that can be moved
// (PyUnstable_ThreadState_SetStackProtection). CPython 3.13 counts levels instead: its deallocators
// defer once fewer than Py_TRASHCAN_HEADROOM of the thread's C recursion budget remain, so the
// budget is lowered for the duration to what the window holds at a generous cost a level.
#if PY_VERSION_HEX >= 0x030E0000
class DeallocationBound {
  public:
    // The smallest window CPython accepts: three margins of 16 KiB (32 KiB in a debug build).
    static constexpr std::size_t smallest_window = std::size_t{3} * 2048 * sizeof(void*) *
#ifdef Py_DEBUG
                                                   2;
#else
                                                   1;
#endif

    bool bind(PyThreadState* thread, void* bottom, std::size_t size) noexcept {
        thread_ = thread;
        if (PyUnstable_ThreadState_SetStackProtection(thread, bottom, size) == 0) return true;
        PyErr_Clear();
        return false;
    }
    void unbind() noexcept { PyUnstable_ThreadState_ResetStackProtection(thread_); }

  private:
    PyThreadState* thread_ = nullptr;
};
#else
class DeallocationBound {
  public:
    // Any window will do: a small one just defers at once.
    static constexpr std::size_t smallest_window = 0;

    bool bind(PyThreadState* thread, void* /*bottom*/, std::size_t size) noexcept {
        // A level of list, tuple or dict deallocation takes a few frames: 512 bytes covers it.
        constexpr std::size_t per_level = 512;
        thread_ = thread;
        saved_ = thread->c_recursion_remaining;
        const auto levels = static_cast<int>(size / per_level);
        if (Py_TRASHCAN_HEADROOM + levels < saved_) {
            thread->c_recursion_remaining = Py_TRASHCAN_HEADROOM + levels;
        }
        return true;
    }
    void unbind() noexcept { thread_->c_recursion_remaining = saved_; }

  private:
    PyThreadState* thread_ = nullptr;
    int saved_ = 0;
};
#endif

}  // namespace korvane::python
