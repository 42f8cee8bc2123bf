// ModuleStart: the start-up that both single-phase modules share. One module object per process,
// owned by the first interpreter that imports it; every later import there gets the same object,
// and every other interpreter is refused with the module's own message.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "call_boundary.hpp"
#include "common/result.hpp"
#include "object_cell.hpp"
#include "owned_ref.hpp"
#include "py_err.hpp"

namespace korvane::python {

class ModuleStart {
  public:
    using Create = Result<OwnedRef, PyErr> (*)();
    using AtExit = void (*)();

    explicit ModuleStart(const char* refused) noexcept : refused_(refused) {}

    // The module, borrowed, made by `create` on the first import in the process (with the
    // interpreter lock held). `at_exit` is registered once per interpreter's life: it must call
    // forget() and empty whatever else the module keeps for its interpreter.
    CallResult import(Create create, AtExit at_exit);

    // For when the owning interpreter has been finalized: the module is dropped without being
    // touched, and the next interpreter may own a fresh one.
    void forget() noexcept {
        module_.abandon();
        owner_interpreter_id_.store(-1);
    }

  private:
    const char* refused_;
    // The interpreter that first initialised the module; -1 until then. Changed only by one
    // atomic compare-and-exchange, so of two interpreters racing through their first import
    // exactly one wins.
    std::atomic<std::int64_t> owner_interpreter_id_{-1};
    ObjectCell module_;
};

}  // namespace korvane::python
