// ModuleStart::import: the owner check, then the one creation of the module per process.
#include "module_start.hpp"

#include "deep_release.hpp"

namespace korvane::python {

CallResult ModuleStart::import(Create create, AtExit at_exit) {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return fail(fetch());
    std::int64_t expected = -1;
    if (!owner_interpreter_id_.compare_exchange_strong(expected, id) && expected != id) {
        return fail(PyErr::import_error(refused_));
    }

    // The importing thread (most often the main one, whose stack the system describes only at
    // some cost in memory) learns its stack's reach while memory is plentiful.
    learn_stack_floor();
    if (PyObject* module = module_.get()) return OwnedRef::borrow(module);

    // Wait for (or run) the one creation without holding the interpreter lock, so that a thread
    // waiting here never blocks the creating thread, which needs the lock. The creating thread
    // attaches again before it creates anything.
    Detachment detached;
    bool created_here = false;
    auto module = module_.get_or_create([&] {
        detached.reattach();
        created_here = true;
        return create();
    });
    detached.reattach();
    if (!module) return fail(std::move(module).error());
    // Once per interpreter's life: the creation runs again only after forget().
    if (created_here) static_cast<void>(Py_AtExit(at_exit));
    return OwnedRef::borrow(module.value());
}

}  // namespace korvane::python
