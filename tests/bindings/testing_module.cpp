// _korvane_testing: the call boundary's building blocks, callable from Python so that the test
// suite can check what the module functions only show indirectly: that lazy errors make no Python
// object, how fetch and take behave with nothing pending, normalization, deferred releases, and
// how C++ failures map to exceptions. Each function runs under guarded_call like the real ones.
#include <Python.h>

#include <new>
#include <string>

#include "python_bindings/call_boundary.hpp"

namespace {

using korvane::python::CallResult;
using korvane::python::guarded_call;
using korvane::python::OwnedRef;
using korvane::python::PyErr;

std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(size));
}

// A lazy error of the named builder; the message is copied (static-text builders get a literal).
PyErr lazy_error(const std::string& kind, const std::string& message, PyObject* object) {
    if (kind == "TypeErrorText") return PyErr::type_error(message);
    if (kind == "ValueErrorText") return PyErr::value_error("a static ValueError message");
    if (kind == "TypeMismatch") return PyErr::type_mismatch(object, "bool");
    if (kind == "OverflowErrorText") return PyErr::overflow_error(message);
    if (kind == "ImportErrorText") return PyErr::import_error("a static ImportError message");
    if (kind == "SystemErrorText") return PyErr::system_error("a static SystemError message");
    if (kind == "RuntimeErrorText") return PyErr::runtime_error(message);
    if (kind == "RecursionErrorText") return PyErr::recursion_error(message);
    return PyErr::no_memory();
}

Py_ssize_t long_arg(PyObject* const* args, Py_ssize_t i) {
    return PyLong_AsSsize_t(args[i]);
}

// make_and_drop(kind, message, object, count): makes `count` lazy errors and drops them unraised.
// Returns whether each was still lazy when dropped.
PyObject* make_and_drop(PyObject*, PyObject* const* args, Py_ssize_t) {
    return guarded_call([&]() -> CallResult {
        bool all_lazy = true;
        const std::string kind = utf8(args[0]), message = utf8(args[1]);
        for (Py_ssize_t i = 0, n = long_arg(args, 3); i < n; ++i) {
            PyErr error = lazy_error(kind, message, args[2]);
            all_lazy = all_lazy && error.is_lazy();
        }
        return OwnedRef::borrow(all_lazy ? Py_True : Py_False);
    });
}

// raise_lazy(kind, message, object): fails the call with a lazy error of that builder.
PyObject* raise_lazy(PyObject*, PyObject* const* args, Py_ssize_t) {
    return guarded_call([&]() -> CallResult {
        return korvane::fail(lazy_error(utf8(args[0]), utf8(args[1]), args[2]));
    });
}

// normalize(kind, message, object): (instance, lazy before, lazy after, attach count before,
// after).
PyObject* normalize(PyObject*, PyObject* const* args, Py_ssize_t) {
    return guarded_call([&]() -> CallResult {
        PyErr error = lazy_error(utf8(args[0]), utf8(args[1]), args[2]);
        const bool lazy_before = error.is_lazy();
        const long count_before = korvane::python::attach_count();
        PyObject* instance = error.value();
        const long count_after = korvane::python::attach_count();
        return korvane::python::expect_object(
            Py_BuildValue("(OOOll)", instance, lazy_before ? Py_True : Py_False,
                          error.is_lazy() ? Py_True : Py_False, count_before, count_after));
    });
}

// fetch_nothing(): fails with what fetch() gives when no exception is pending.
PyObject* fetch_nothing(PyObject*, PyObject*) {
    return guarded_call([]() -> CallResult { return korvane::fail(korvane::python::fetch()); });
}

// take_nothing(): whether take() gives nothing when no exception is pending.
PyObject* take_nothing(PyObject*, PyObject*) {
    return guarded_call([]() -> CallResult {
        return OwnedRef::borrow(korvane::python::take() ? Py_False : Py_True);
    });
}

// fetch_pending(exception): sets `exception` as pending, then fails with what fetch() takes.
PyObject* fetch_pending(PyObject*, PyObject* exception) {
    return guarded_call([&]() -> CallResult {
        PyErr_SetRaisedException(Py_NewRef(exception));
        return korvane::fail(korvane::python::fetch());
    });
}

// expect_null(exception): expect_object on a failed creation with `exception` pending.
PyObject* expect_null(PyObject*, PyObject* exception) {
    return guarded_call([&]() -> CallResult {
        PyErr_SetRaisedException(Py_NewRef(exception));
        return korvane::python::expect_object(nullptr);
    });
}

// deferred_release(object): drops a reference while detached, then re-attaches. Returns the
// object's reference count (less the argument's own) before, after the detached drop, and after
// re-attaching: the drop takes effect only once the thread is attached again.
PyObject* deferred_release(PyObject*, PyObject* object) {
    return guarded_call([&]() -> CallResult {
        const Py_ssize_t before = Py_REFCNT(object);
        OwnedRef extra = OwnedRef::borrow(object);
        Py_ssize_t while_detached;
        {
            korvane::python::Detachment detached;
            extra.reset();
            while_detached = Py_REFCNT(object);  // no other thread touches this object
        }
        const Py_ssize_t after = Py_REFCNT(object);
        return korvane::python::expect_object(
            Py_BuildValue("(nnn)", before, while_detached, after));
    });
}

// attach_count(): the calling thread's count inside a call.
PyObject* attach_count(PyObject*, PyObject*) {
    return guarded_call([]() -> CallResult {
        return korvane::python::expect_object(PyLong_FromLong(korvane::python::attach_count()));
    });
}

// fault(message): an internal fault raised in the body.
PyObject* fault(PyObject*, PyObject* message) {
    return guarded_call([&]() -> CallResult { korvane::python::internal_fault(utf8(message)); });
}

// out_of_memory(): std::bad_alloc thrown in the body.
PyObject* out_of_memory(PyObject*, PyObject*) {
    return guarded_call([]() -> CallResult { throw std::bad_alloc(); });
}

template <class F>
PyCFunction fast(F function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef methods[] = {
    {"make_and_drop", fast(make_and_drop), METH_FASTCALL, nullptr},
    {"raise_lazy", fast(raise_lazy), METH_FASTCALL, nullptr},
    {"normalize", fast(normalize), METH_FASTCALL, nullptr},
    {"fetch_nothing", fetch_nothing, METH_NOARGS, nullptr},
    {"take_nothing", take_nothing, METH_NOARGS, nullptr},
    {"fetch_pending", fetch_pending, METH_O, nullptr},
    {"expect_null", expect_null, METH_O, nullptr},
    {"deferred_release", deferred_release, METH_O, nullptr},
    {"attach_count", attach_count, METH_NOARGS, nullptr},
    {"fault", fault, METH_O, nullptr},
    {"out_of_memory", out_of_memory, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "_korvane_testing",
                          nullptr,
                          -1,
                          methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__korvane_testing() {
    PyObject* module = PyModule_Create(&module_def);
#ifdef Py_GIL_DISABLED
    // Stateless functions over their arguments: the free-threaded suite must run with the
    // interpreter lock off, which importing a module that needs it would turn back on.
    if (module != nullptr && PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
#endif
    return module;
}
