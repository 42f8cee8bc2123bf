// bdecode: a bytes object, read in place, decoded into a value tree and converted into Python
// objects, the tree being consumed as the objects are made.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "arguments.hpp"
#include "bencode/decode.hpp"
#include "bencode/utf8.hpp"
#include "concat.hpp"
#include "functions.hpp"

namespace korvane::python {

namespace {

using bencode::ByteString;
using bencode::DictEntry;
using bencode::List;
using bencode::Value;

constexpr FunctionSignature bdecode_signature{"bdecode", {"string", "decode_utf"}, 1};

// A str when `bytes` are valid UTF-8, else bytes with the same content.
Result<OwnedRef, PyErr> text_or_bytes(std::string_view bytes) {
    const auto size = static_cast<Py_ssize_t>(bytes.size());
    switch (classify_utf8(bytes)) {
        case TextKind::Ascii: {
            // ASCII is copied straight into a compact str: no second validation by the interpreter.
            auto text = expect_object(PyUnicode_New(size, 127));
            if (text && size != 0)
                std::memcpy(PyUnicode_1BYTE_DATA(text.value().get()), bytes.data(), bytes.size());
            return text;
        }
        case TextKind::Utf8:
            return expect_object(PyUnicode_DecodeUTF8(bytes.data(), size, nullptr));
        case TextKind::Invalid:
            break;
    }
    return expect_object(PyBytes_FromStringAndSize(bytes.data(), size));
}

// A dictionary key: bytes, or with `decode_utf` a str where the key is valid UTF-8.
Result<OwnedRef, PyErr> convert_key(std::string_view key, Flag decode_utf) {
    if (is_set(decode_utf)) return text_or_bytes(key);
    return expect_object(
        PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
}

// Real data repeats a few short keys thousands of times ("length", "path" in every file entry).
// Within one call, equal keys share one immutable key object, made (and hashed) once. A small
// direct-mapped table: a collision just replaces the slot.
class KeyCache {
  public:
    explicit KeyCache(Flag decode_utf) : decode_utf_(decode_utf) {}

    Result<OwnedRef, PyErr> get(std::string_view key) {
        if (key.size() > max_key) return convert_key(key, decode_utf_);
        Slot& slot = slots_[index(key)];
        if (!slot.object || slot.key != key) {
            auto made = convert_key(key, decode_utf_);
            if (!made) return made;
            slot.key.assign(key);
            slot.object = std::move(made).value();
        }
        return OwnedRef::borrow(slot.object.get());
    }

  private:
    static constexpr std::size_t max_key = 24;  // keys that repeat are short; long ones pass by
    static constexpr std::size_t slot_count = 64;

    struct Slot {
        std::string key;
        OwnedRef object;
    };

    static std::size_t index(std::string_view key) noexcept {
        std::size_t h = key.size();
        for (const char c : key)
            h = h * 31 + static_cast<unsigned char>(c);
        return h % slot_count;
    }

    Flag decode_utf_;
    std::array<Slot, slot_count> slots_;
};

// Gives a converted string's heap storage back at once, so that the tree shrinks while the
// objects grow; short strings live inside the ByteString and have nothing to give back.
void free_storage(ByteString& bytes) noexcept {
    if (bytes.capacity() > ByteString().capacity()) ByteString().swap(bytes);
}

// Converts the tree into new Python objects, consuming it. Iterative: containers being filled wait
// on `open`, so a tree of any depth converts on any thread's stack. On failure the partial objects
// are released with the frames and the rest of the tree is destroyed with them.
CallResult value_to_object(Value root, Flag decode_utf) {
    // Made at the first dict, on the heap: scalars and lists never pay for its 64 slots (an
    // optional on the stack would still be zeroed on every call).
    std::unique_ptr<KeyCache> keys;
    struct Open {
        OwnedRef target;                 // the list or dict being filled
        List items;                      // a list's source elements
        std::vector<DictEntry> entries;  // a dict's source entries, in key order
        std::size_t next = 0;            // the next element or entry to convert
        OwnedRef key;                    // a dict's key for the value being converted
    };
    std::vector<Open> open;
    Value* current = &root;
    for (;;) {
        OwnedRef made;
        switch (current->kind()) {
            case Value::Kind::Integer: {
                auto integer = expect_object(PyLong_FromLongLong(current->integer()));
                if (!integer) return fail(std::move(integer).error());
                made = std::move(integer).value();
                break;
            }
            case Value::Kind::Bytes: {
                auto text = text_or_bytes(current->bytes());
                if (!text) return fail(std::move(text).error());
                made = std::move(text).value();
                free_storage(current->bytes());
                break;
            }
            case Value::Kind::List: {
                auto list =
                    expect_object(PyList_New(static_cast<Py_ssize_t>(current->list().size())));
                if (!list) return fail(std::move(list).error());
                open.push_back(
                    Open{std::move(list).value(), std::move(current->list()), {}, 0, {}});
                break;
            }
            case Value::Kind::Dict: {
                // Presized: the entry count is known, so the dict never grows while it is filled.
                auto dict = expect_object(
                    _PyDict_NewPresized(static_cast<Py_ssize_t>(current->dict().size())));
                if (!dict) return fail(std::move(dict).error());
                open.push_back(
                    Open{std::move(dict).value(), {}, current->dict().take_entries(), 0, {}});
                break;
            }
        }

        // Hand finished objects to their containers until one of them has another child to convert.
        for (;;) {
            if (made) {
                if (open.empty()) return made;
                Open& top = open.back();
                if (top.key) {
                    const int stored = PyDict_SetItem(top.target.get(), top.key.get(), made.get());
                    top.key.reset();
                    made.reset();
                    if (stored < 0) return fail(fetch());
                } else {
                    // The list was made with its final length; the slot takes the reference.
                    PyList_SET_ITEM(top.target.get(), static_cast<Py_ssize_t>(top.next - 1),
                                    made.release());
                }
            }
            Open& top = open.back();
            if (PyList_CheckExact(top.target.get())) {
                if (top.next < top.items.size()) {
                    current = &top.items[top.next++];
                    break;
                }
            } else if (top.next < top.entries.size()) {
                DictEntry& entry = top.entries[top.next++];
                if (!keys) keys = std::make_unique<KeyCache>(decode_utf);
                auto key = keys->get(entry.key);
                if (!key) return fail(std::move(key).error());
                top.key = std::move(key).value();
                free_storage(entry.key);
                current = &entry.value;
                break;
            }
            made = std::move(top.target);
            open.pop_back();
        }
    }
}

PyErr decode_failure(const bencode::DecodeFailure& failure) {
    if (const auto* error = std::get_if<bencode::DecodeError>(&failure)) {
        return PyErr::value_error(bencode::message(*error).data());  // the messages are literals
    }
    if (const auto* output = std::get_if<bencode::OutputError>(&failure)) {
        internal_fault(concat({"failed printing to stdout: ", bencode::describe(*output)}));
    }
    return PyErr::no_memory();
}

}  // namespace

CallResult bdecode(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (auto bound = bind_arguments(bdecode_signature, args, nargs, kwnames, slots); !bound) {
        return fail(std::move(bound).error());
    }
    PyObject* string = slots[0];
    // Only bytes and its subclasses: no method of the object is called, no buffer protocol used.
    if (!PyBytes_Check(string)) {
        return fail(wrap_argument_error("string", PyErr::type_mismatch(string, "bytes")));
    }
    auto decode_utf = extract_bool(slots[1]);
    if (!decode_utf) return fail(std::move(decode_utf).error());

    // The object's own storage, read in place; the caller keeps it alive for the whole call.
    auto decoded = bencode::decode(std::string_view(
        PyBytes_AS_STRING(string), static_cast<std::size_t>(PyBytes_GET_SIZE(string))));
    if (!decoded) return fail(decode_failure(decoded.error()));
    // Bytes after the first complete value are ignored.
    return value_to_object(std::move(decoded.value().value), decode_utf.value());
}

}  // namespace korvane::python
