// The bracket around every call that the interpreter makes into the module: the calling thread's
// attachment bookkeeping, the deferred releases of references dropped while detached, the mapping
// of a body's outcome to a return value or exactly one raised exception, and internal faults.
#pragma once

#include <Python.h>

#include <new>
#include <source_location>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "owned_ref.hpp"
#include "py_err.hpp"

namespace korvane::python {

// What a module function's body returns: a new reference for the caller, or the error to raise.
using CallResult = Result<OwnedRef, PyErr>;

// The number of calls from the interpreter active on this thread; positive means attached.
long attach_count() noexcept;

// Releases the references deferred by threads that were not attached. Runs on every entry and
// every re-attachment.
void drain_pending_releases() noexcept;

// Detaches this thread from the interpreter for the lifetime of the object (its attach count is
// saved and zeroed, and the interpreter lock released) and re-attaches when it ends, or earlier
// through `reattach`. Used only around waits on one-time guards, so that a thread never waits on
// a guard while holding the interpreter lock that the guard's owner may need.
class Detachment {
  public:
    Detachment() noexcept;
    ~Detachment() { reattach(); }
    Detachment(const Detachment&) = delete;
    Detachment& operator=(const Detachment&) = delete;

    void reattach() noexcept;

  private:
    long saved_count_;
    PyThreadState* thread_state_;
    bool detached_ = true;
};

// A broken internal consistency check. The report goes to standard error at once; the fault then
// unwinds the call (releasing everything it holds) and the boundary raises RuntimeError with the
// same message, so that the interpreter and the module stay usable.
struct InternalFault {
    std::string message;
};

[[noreturn]] void internal_fault(std::string message,
                                 std::source_location where = std::source_location::current());

// The result of a C API call that creates an object: the new reference, or the interpreter's
// pending exception (MemoryError, say) when it returned null.
Result<OwnedRef, PyErr> expect_object(PyObject* created);

namespace detail {
// The per-thread count, raised for the duration of a call.
class CallScope {
  public:
    CallScope() noexcept;
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};
// The exception for a C++ failure that unwound to the boundary.
void raise_unwound(const InternalFault& fault) noexcept;
void raise_no_memory() noexcept;
void raise_unexpected() noexcept;
}  // namespace detail

// Runs `body` (returning CallResult) inside the bracket: returns the new reference, or null with
// exactly one exception pending. No C++ exception leaves this function.
template <class Body>
PyObject* guarded_call(Body&& body) noexcept {
    detail::CallScope scope;
    try {
        CallResult outcome = std::forward<Body>(body)();
        if (outcome) return std::move(outcome).value().release();
        std::move(outcome).error().restore();
    } catch (const InternalFault& fault) {
        detail::raise_unwound(fault);
    } catch (const std::bad_alloc&) {
        detail::raise_no_memory();
    } catch (...) {
        detail::raise_unexpected();
    }
    return nullptr;
}

}  // namespace korvane::python
