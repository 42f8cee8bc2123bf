// korvane_torrent's start-up: the module definition and PyInit_korvane_torrent, which creates the
// module once per process (with the InfoHashes type, hashlib's constructors and its own shared
// keys), hands the same object out on every later import, and refuses any interpreter but the
// first.
#include <Python.h>

#include <string>

#include "call_boundary.hpp"
#include "concat.hpp"
#include "known_keys.hpp"
#include "module_start.hpp"
#include "torrent_functions.hpp"

namespace korvane::python {

namespace {

constexpr const char* subinterpreters_refused =
    "module korvane_torrent does not support loading in subinterpreters";

// Per-process state, deliberately never destroyed: it lives as long as its interpreter (see
// forget_interpreter_state).
ModuleStart& start() {
    static ModuleStart* const start = new ModuleStart(subinterpreters_refused);
    return *start;
}

// Written by create_module before the start-up hands the module out, so every call that can reach
// the functions sees it whole.
TorrentObjects objects{};

PyObject* decode_prefix_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded_call([&] { return decode_prefix(args, nargs, kwnames); });
}

PyObject* span_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_call([&] { return span(args, nargs, kwnames); });
}

PyObject* info_hashes_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded_call([&] { return info_hashes(args, nargs, kwnames); });
}

template <class Entry>
PyCFunction as_method(Entry entry) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

constexpr const char* module_doc =
    "BitTorrent helpers on korvane's decoder, reading any byte buffer in place:\n"
    "decode_prefix decodes one value from an offset and says where it ends, span finds where the\n"
    "value at a path of keys and indexes lies, and info_hashes hashes a torrent's info dictionary\n"
    "as its bytes stand.";

// The interpreter keeps pointers to these for the life of the process.
PyMethodDef methods[] = {
    {"decode_prefix", as_method(decode_prefix_entry), METH_FASTCALL | METH_KEYWORDS,
     "decode_prefix(data, decode_utf=False, *, start=0, strings='auto')\n--\n\n"
     "Decode the one bencoded value that starts at data[start]; return (value, end), end being\n"
     "the offset just past it. Nothing after it is read. With strings='auto' the value is what\n"
     "bdecode gives; with strings='bytes' every string value is bytes (keys follow decode_utf)."},
    {"span", as_method(span_entry), METH_FASTCALL | METH_KEYWORDS,
     "span(data, *path)\n--\n\n"
     "Return (start, end), the byte range of the value reached from the top-level value by path:\n"
     "str or bytes keys into dictionaries, int indexes into lists. Makes no objects."},
    {"info_hashes", as_method(info_hashes_entry), METH_FASTCALL | METH_KEYWORDS,
     "info_hashes(torrent)\n--\n\n"
     "Return InfoHashes(v1, v2): the SHA-1 (v1, when info has pieces) and SHA-256 (v2, when its\n"
     "meta version is 2) of the bytes of the torrent's info dictionary, None where absent."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "korvane_torrent",
                          module_doc,
                          0,
                          methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

constexpr const char* info_hashes_doc =
    "InfoHashes(v1, v2): a torrent's info-hashes, digests of its info dictionary's bytes as they\n"
    "stand in the file. v1 is the SHA-1 (20 bytes) of a v1 or hybrid torrent, v2 the SHA-256\n"
    "(32 bytes) of a v2 or hybrid one; None where the torrent is not of that version.";

// A field of InfoHashes as its repr shows it: a bytes object as bytes.fromhex('...'), which reads
// back as the same value and shows a digest as it is usually written; anything else by its repr.
Result<std::string, PyErr> shown_field(PyObject* field) {
    if (!PyBytes_CheckExact(field)) {
        OwnedRef repr = OwnedRef::steal(PyObject_Repr(field));
        if (!repr) return fail(fetch());
        return render_text(repr.get());
    }
    constexpr std::string_view digits = "0123456789abcdef";
    const std::string_view bytes(PyBytes_AS_STRING(field),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(field)));
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        hex += digits[value >> 4];
        hex += digits[value & 15];
    }
    return concat({"bytes.fromhex('", hex, "')"});
}

CallResult info_hashes_repr(PyObject* self) {
    if (!PyTuple_Check(self) || PyTuple_GET_SIZE(self) != 2)
        return expect_object(PyTuple_Type.tp_repr(self));
    OwnedRef name = OwnedRef::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return fail(fetch());
    auto v1 = shown_field(PyTuple_GET_ITEM(self, 0));
    if (!v1) return fail(std::move(v1).error());
    auto v2 = shown_field(PyTuple_GET_ITEM(self, 1));
    if (!v2) return fail(std::move(v2).error());
    const std::string text =
        concat({render_text(name.get()), "(v1=", v1.value(), ", v2=", v2.value(), ")"});
    return expect_object(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* info_hashes_repr_entry(PyObject* self, PyObject*) {
    return guarded_call([&] { return info_hashes_repr(self); });
}

PyMethodDef info_hashes_repr_def = {"__repr__", as_method(info_hashes_repr_entry), METH_NOARGS,
                                    nullptr};

// InfoHashes: a collections.namedtuple, with the docstring and repr above.
Result<OwnedRef, PyErr> make_info_hashes_type() {
    OwnedRef collections = OwnedRef::steal(PyImport_ImportModule("collections"));
    if (!collections) return fail(fetch());
    OwnedRef factory = OwnedRef::steal(PyObject_GetAttrString(collections.get(), "namedtuple"));
    if (!factory) return fail(fetch());
    OwnedRef arguments = OwnedRef::steal(Py_BuildValue("(s(ss))", "InfoHashes", "v1", "v2"));
    if (!arguments) return fail(fetch());
    OwnedRef keywords = OwnedRef::steal(Py_BuildValue("{ss}", "module", "korvane_torrent"));
    if (!keywords) return fail(fetch());
    OwnedRef type = OwnedRef::steal(PyObject_Call(factory.get(), arguments.get(), keywords.get()));
    if (!type) return fail(fetch());
    if (!PyType_Check(type.get())) return fail(PyErr::type_mismatch(type.get(), "type"));
    OwnedRef doc = OwnedRef::steal(PyUnicode_FromString(info_hashes_doc));
    if (!doc || PyObject_SetAttrString(type.get(), "__doc__", doc.get()) < 0) return fail(fetch());
    OwnedRef repr = OwnedRef::steal(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.get()), &info_hashes_repr_def));
    if (!repr || PyObject_SetAttrString(type.get(), "__repr__", repr.get()) < 0)
        return fail(fetch());
    return type;
}

// A new reference to `module.name`.
Result<OwnedRef, PyErr> attribute(PyObject* module, const char* name) {
    return expect_object(PyObject_GetAttrString(module, name));
}

void release_objects() noexcept {
    for (PyObject* object : {objects.info_hashes_type, objects.sha1, objects.sha256,
                             objects.update_name, objects.digest_name, objects.release_name})
        Py_XDECREF(object);
    objects = TorrentObjects{};
}

Result<void, PyErr> make_objects() {
    release_objects();  // what an earlier creation that failed part-way left
    auto type = make_info_hashes_type();
    if (!type) return fail(std::move(type).error());
    OwnedRef hashlib = OwnedRef::steal(PyImport_ImportModule("hashlib"));
    if (!hashlib) return fail(fetch());
    auto sha1 = attribute(hashlib.get(), "sha1");
    if (!sha1) return fail(std::move(sha1).error());
    auto sha256 = attribute(hashlib.get(), "sha256");
    if (!sha256) return fail(std::move(sha256).error());
    OwnedRef names[3] = {OwnedRef::steal(PyUnicode_InternFromString("update")),
                         OwnedRef::steal(PyUnicode_InternFromString("digest")),
                         OwnedRef::steal(PyUnicode_InternFromString("release"))};
    for (const OwnedRef& name : names) {
        if (!name) return fail(fetch());
    }
    objects = TorrentObjects{std::move(type).value().release(),
                             std::move(sha1).value().release(),
                             std::move(sha256).value().release(),
                             names[0].release(),
                             names[1].release(),
                             names[2].release()};
    return {};
}

Result<OwnedRef, PyErr> create_module() {
    if (auto made = make_objects(); !made) return fail(std::move(made).error());
    if (!make_known_keys()) return fail(fetch());
    OwnedRef module = OwnedRef::steal(PyModule_Create2(&module_def, PYTHON_API_VERSION));
    if (!module) return fail(fetch());
#ifdef Py_GIL_DISABLED
    // Safe without the interpreter lock: what threads share (this module, its objects, the known
    // keys) is made once, before any call can see it; a call holds its input's buffer, whose bytes
    // other threads may change but not move, and reads each string that becomes a str from a copy.
    if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0) return fail(fetch());
#endif
    if (PyModule_AddObjectRef(module.get(), "InfoHashes", objects.info_hashes_type) < 0)
        return fail(fetch());
    OwnedRef all = OwnedRef::steal(
        Py_BuildValue("[ssss]", "decode_prefix", "span", "info_hashes", "InfoHashes"));
    if (!all || PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return fail(fetch());
    return module;
}

// Runs when the embedding application finalizes the interpreter: everything the cells and the
// objects hold died with it, so they are emptied (without touching the objects) and the next
// interpreter starts afresh instead of being handed a dead module.
void forget_interpreter_state() {
    start().forget();
    objects = TorrentObjects{};
    forget_known_keys();
}

CallResult initialize_module() {
    return start().import(create_module, forget_interpreter_state);
}

}  // namespace

const TorrentObjects& torrent_objects() noexcept {
    return objects;
}

}  // namespace korvane::python

PyMODINIT_FUNC PyInit_korvane_torrent() {
    return korvane::python::guarded_call([] { return korvane::python::initialize_module(); });
}
