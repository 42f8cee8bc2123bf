// info_hashes: the SHA-1 and SHA-256 of a torrent's info dictionary as its bytes stand in the
// input, found by one walk with a PathFinder and hashed in place through hashlib.
#include <array>
#include <string_view>

#include "arguments.hpp"
#include "bencode/parser.hpp"
#include "buffer_input.hpp"
#include "common/utf8.hpp"
#include "compat.hpp"
#include "path_finder.hpp"
#include "torrent_functions.hpp"
#include "walk_support.hpp"

namespace korvane::python {

namespace {

constexpr FunctionSignature info_hashes_signature{"info_hashes", {"torrent"}, 1};

constexpr std::array<PathStep, 1> info_path{PathStep{PathStep::Kind::Key, "info", 0}};
// The entries of the info dictionary that tell its versions: `pieces` is v1's, `meta version` 2
// v2's; a hybrid torrent has both.
constexpr std::array<std::string_view, 2> version_keys{"pieces", "meta version"};

// A read-only memoryview of `bytes` (which the caller's held buffer keeps in place), handed to
// `use` and released afterwards, so that nothing can read the memory through it later.
template <class Use>
Result<OwnedRef, PyErr> with_view(std::string_view bytes, Use&& use) {
    // The API takes a char*; PyBUF_READ makes the view read-only.
    OwnedRef view = OwnedRef::steal(PyMemoryView_FromMemory(
        const_cast<char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()), PyBUF_READ));
    if (!view) return fail(fetch());
    Result<OwnedRef, PyErr> used = use(view.get());
    OwnedRef released =
        OwnedRef::steal(PyObject_CallMethodNoArgs(view.get(), torrent_objects().release_name));
    if (!used) return used;
    if (!released) return fail(fetch());
    return used;
}

// The digest of `bytes` by the hashlib constructor `constructor`. A long input is fed a piece at a
// time, with a look at signals between pieces (hashlib lets go of the interpreter lock while it
// hashes a piece, but runs no signal handler).
Result<OwnedRef, PyErr> digest_of(PyObject* constructor, std::string_view bytes) {
    const TorrentObjects& objects = torrent_objects();
    Result<OwnedRef, PyErr> hasher = OwnedRef();
    if (bytes.size() <= text_piece) {
        hasher = with_view(bytes, [&](PyObject* view) {
            return expect_object(PyObject_CallOneArg(constructor, view));
        });
    } else {
        hasher = expect_object(PyObject_CallNoArgs(constructor));
        for (std::size_t at = 0; hasher && at < bytes.size(); at += text_piece) {
            if (at != 0 && check_signals() < 0) return fail(fetch());
            auto updated = with_view(bytes.substr(at, text_piece), [&](PyObject* view) {
                return expect_object(
                    PyObject_CallMethodOneArg(hasher.value().get(), objects.update_name, view));
            });
            if (!updated) return fail(std::move(updated).error());
        }
    }
    if (!hasher) return hasher;
    return expect_object(PyObject_CallMethodNoArgs(hasher.value().get(), objects.digest_name));
}

}  // namespace

CallResult info_hashes(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (auto bound = bind_arguments(info_hashes_signature, args, nargs, kwnames, slots); !bound)
        return fail(std::move(bound).error());
    BufferInput input;
    if (auto held = input.acquire(slots[0], "torrent"); !held) return fail(std::move(held).error());

    std::array<FoundValue, info_path.size() + 1> found{};
    std::array<FoundValue, version_keys.size()> versions{};
    SignalTick tick;
    PathFinder finder(info_path, found, version_keys, versions, TickRef(tick));
    auto end = bencode::parse(input.bytes(), finder);
    if (!end) return fail(walk_failure(end.error(), [&] { return std::move(*tick.error); }));
    if (found[0].kind != ValueKind::Dict)
        return fail(PyErr::value_error("info_hashes(): the torrent is not a dictionary"));
    if (finder.steps_found() == 0)
        return fail(PyErr::value_error("info_hashes(): the torrent has no info dictionary"));
    const FoundValue& info = found[1];
    if (info.kind != ValueKind::Dict)
        return fail(PyErr::value_error("info_hashes(): the torrent's info is not a dictionary"));

    const std::string_view bytes = input.bytes().substr(info.start, info.end - info.start);
    const TorrentObjects& objects = torrent_objects();
    OwnedRef v1 = OwnedRef::borrow(Py_None);
    OwnedRef v2 = OwnedRef::borrow(Py_None);
    if (versions[0].kind != ValueKind::None) {
        auto digest = digest_of(objects.sha1, bytes);
        if (!digest) return fail(std::move(digest).error());
        v1 = std::move(digest).value();
    }
    if (versions[1].kind == ValueKind::Integer && versions[1].integer == 2) {
        auto digest = digest_of(objects.sha256, bytes);
        if (!digest) return fail(std::move(digest).error());
        v2 = std::move(digest).value();
    }
    // The named tuple made as tuple.__new__ makes it, without its Python-level __new__.
    OwnedRef fields = OwnedRef::steal(PyTuple_Pack(2, v1.get(), v2.get()));
    if (!fields) return fail(fetch());
    OwnedRef arguments = OwnedRef::steal(PyTuple_Pack(1, fields.get()));
    if (!arguments) return fail(fetch());
    return expect_object(PyTuple_Type.tp_new(
        reinterpret_cast<PyTypeObject*>(objects.info_hashes_type), arguments.get(), nullptr));
}

}  // namespace korvane::python
