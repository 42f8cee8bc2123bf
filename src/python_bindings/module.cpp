// Module start-up: the module definition, the function descriptors, and PyInit_korvane, which
// creates the module once per process, hands the same object out on every later import, and
// refuses any interpreter but the first.
#include <Python.h>

#include "call_boundary.hpp"
#include "concat.hpp"
#include "functions.hpp"
#include "known_keys.hpp"
#include "module_start.hpp"
#include "object_cell.hpp"

namespace korvane::python {

namespace {

constexpr const char* subinterpreters_refused =
    "PyO3 modules do not yet support subinterpreters, see https://github.com/PyO3/pyo3/issues/576";

// Per-process state, deliberately never destroyed: the module and the interned names live as long
// as their interpreter (see forget_interpreter_state).
ModuleStart& start() {
    static ModuleStart* const start = new ModuleStart(subinterpreters_refused);
    return *start;
}
ObjectCell& all_name_cell() {
    static ObjectCell* const cell = new ObjectCell();
    return *cell;
}
ObjectCell& name_name_cell() {
    static ObjectCell* const cell = new ObjectCell();
    return *cell;
}

PyObject* bdecode_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_call([&] { return bdecode(args, nargs, kwnames); });
}

PyObject* bencode_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_call([&] { return bencode(args, nargs, kwnames); });
}

// The interpreter keeps pointers to these for the life of the process.
PyMethodDef bdecode_def = {
    "bdecode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bdecode_entry)),
    METH_FASTCALL | METH_KEYWORDS, "bdecode(string, decode_utf=False)\n--\n\n"};
PyMethodDef bencode_def = {
    "bencode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bencode_entry)),
    METH_FASTCALL | METH_KEYWORDS, "bencode(obj, decode_utf=False)\n--\n\n"};
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "korvane", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// An interned attribute name, made on first use. Creation never releases the interpreter lock,
// so attached callers never wait on it.
Result<PyObject*, PyErr> attribute_name(ObjectCell& cell, const char* text) {
    return cell.get_or_create([text] { return expect_object(PyUnicode_InternFromString(text)); });
}

// Creates the function object for `def`, bound to `module`, adds its name to the module's
// __all__ (creating the list on first use) and installs it as an attribute.
Result<void, PyErr> register_function(PyMethodDef* def, PyObject* module) {
    auto all_name = attribute_name(all_name_cell(), "__all__");
    if (!all_name) return fail(std::move(all_name).error());
    auto name_name = attribute_name(name_name_cell(), "__name__");
    if (!name_name) return fail(std::move(name_name).error());

    OwnedRef module_name = OwnedRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return fail(fetch());
    OwnedRef function = OwnedRef::steal(PyCMethod_New(def, module, module_name.get(), nullptr));
    module_name.reset();
    if (!function) return fail(fetch());

    OwnedRef name = OwnedRef::steal(PyObject_GetAttr(function.get(), name_name.value()));
    if (!name) return fail(fetch());
    if (!PyUnicode_Check(name.get())) return fail(PyErr::type_mismatch(name.get(), "str"));

    OwnedRef all = OwnedRef::steal(PyObject_GetAttr(module, all_name.value()));
    if (!all) {
        PyErr missing = fetch();
        if (!PyErr_GivenExceptionMatches(reinterpret_cast<PyObject*>(missing.type()),
                                         PyExc_AttributeError)) {
            return fail(std::move(missing));
        }
        all = OwnedRef::steal(PyList_New(0));
        if (!all) return fail(fetch());
        if (PyObject_SetAttr(module, all_name.value(), all.get()) < 0) return fail(fetch());
    } else if (!PyList_Check(all.get())) {
        return fail(PyErr::type_mismatch(all.get(), "list"));
    }
    if (PyList_Append(all.get(), name.get()) < 0) {
        PyErr cause = fetch();
        internal_fault(
            concat({"could not append __name__ to __all__: ", render_text(cause.value())}));
    }
    all.reset();
    if (PyObject_SetAttr(module, name.get(), function.get()) < 0) return fail(fetch());
    return {};
}

Result<void, PyErr> populate_module(PyObject* module) {
    if (auto added = register_function(&bencode_def, module); !added) return added;
    return register_function(&bdecode_def, module);
}

Result<OwnedRef, PyErr> create_module() {
    OwnedRef module = OwnedRef::steal(PyModule_Create2(&module_def, PYTHON_API_VERSION));
    if (!module) return fail(fetch());
#ifdef Py_GIL_DISABLED
    // Safe without the interpreter lock: what threads share (this module, the known keys, the
    // deferred releases) is made once or locked, and the walks read lists and dicts that other
    // threads may change through references and locks of their own.
    if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0) return fail(fetch());
#endif
    if (auto populated = populate_module(module.get()); !populated)
        return fail(std::move(populated).error());
    if (!make_known_keys()) return fail(fetch());
    return module;
}

// Runs when the embedding application finalizes the interpreter: everything the cells hold died
// with it, so they are emptied (without touching the objects) and the next interpreter starts
// afresh instead of being handed a dead module.
void forget_interpreter_state() {
    start().forget();
    all_name_cell().abandon();
    name_name_cell().abandon();
    forget_known_keys();
}

CallResult initialize_module() {
    return start().import(create_module, forget_interpreter_state);
}

}  // namespace

}  // namespace korvane::python

PyMODINIT_FUNC PyInit_korvane() {
    return korvane::python::guarded_call([] { return korvane::python::initialize_module(); });
}
