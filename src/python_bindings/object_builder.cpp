// The objects a decode makes: text or bytes from a view into the input, and dicts from pending
// pairs.
#include "object_builder.hpp"

#include "common/utf8.hpp"

namespace korvane::python {

PyObject* long_bytes_object(std::string_view bytes, const TickRef& tick) {
    const auto size = static_cast<Py_ssize_t>(bytes.size());
    PyObject* made = PyBytes_FromStringAndSize(nullptr, size);
    if (made == nullptr) return nullptr;
    if (!copy_bytes(PyBytes_AS_STRING(made), bytes.data(), bytes.size(), tick)) {
        Py_DECREF(made);
        return nullptr;
    }
    return made;
}

// Validated and measured in pieces with looks at signals between them, then converted in pieces
// straight into a str of the right size and width.
PyObject* long_text_or_bytes(std::string_view bytes, const TickRef& tick) {
    auto inspected = inspect_utf8(bytes, tick);
    if (!inspected) return nullptr;
    const Utf8Shape shape = inspected.value();
    if (shape.kind == TextKind::Invalid) return bytes_object(bytes, tick);
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(shape.code_points),
                                   static_cast<Py_UCS4>(shape.widest));
    if (text == nullptr) return nullptr;
    void* units = PyUnicode_DATA(text);
    bool filled = true;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            filled =
                shape.kind == TextKind::Ascii
                    ? copy_bytes(static_cast<char*>(units), bytes.data(), bytes.size(), tick).ok()
                    : decode_utf8(bytes, static_cast<std::uint8_t*>(units), tick).ok();
            break;
        case PyUnicode_2BYTE_KIND:
            filled = decode_utf8(bytes, static_cast<std::uint16_t*>(units), tick).ok();
            break;
        default:
            filled = decode_utf8(bytes, static_cast<std::uint32_t*>(units), tick).ok();
            break;
    }
    if (!filled) Py_CLEAR(text);
    return text;
}

PyObject* ObjectBuilder::copied_text_or_bytes(std::string_view bytes) {
    scratch_.clear();
    if (!scratch_.reserve_more(bytes.size())) return PyErr_NoMemory();
    if (!copy_bytes(scratch_.data(), bytes.data(), bytes.size(), tick_ref_)) return nullptr;
    return text_or_bytes(std::string_view(scratch_.data(), bytes.size()));
}

// Each pair's pending references are dropped as soon as the dict holds its own, while the two
// objects are still in the cache: dropping them all afterwards read every object back from memory.
PyObject* ObjectBuilder::dict_of_sorted_pairs() {
    const std::size_t count = pending_.size() - start_;
    PyObject** const items = pending_.data() + start_;
    PyObject* dict = new_dict(count / 2);
    if (dict == nullptr) return nullptr;
    std::size_t taken = 0;
    for (; taken < count; taken += 2) {
        if (taken != 0 && taken % (2 * insertions_per_tick) == 0 && !tick()) break;
        if (PyDict_SetItem(dict, items[taken], items[taken + 1]) < 0) {
            stop(fetch());
            break;
        }
        Py_DECREF(items[taken]);
        Py_DECREF(items[taken + 1]);
    }
    if (taken != count) {
        // The dict holds the pairs it took and frees them with itself; the others stay
        // pending, moved down to where the dict's items began.
        std::memmove(static_cast<void*>(items), static_cast<const void*>(items + taken),
                     (count - taken) * sizeof(PyObject*));
        pending_.truncate(start_ + (count - taken));
        Py_DECREF(dict);
        return nullptr;
    }
    pending_.truncate(start_);
    return dict;
}

PyObject* ObjectBuilder::dict_of_unsorted_pairs() {
    const std::size_t count = pending_.size() - start_;
    PyObject** const items = pending_.data() + start_;
    Growable<bencode::KeyedPlace> order;
    if (!order.reserve_more(count / 2)) {
        stop(PyErr::no_memory());
        return nullptr;
    }
    for (std::size_t i = 0; i < count; i += 2) {
        const auto bytes = key_bytes(items[i]);
        if (!bytes) {
            stop(fetch());
            return nullptr;
        }
        order.push_back_reserved(bencode::keyed_place(*bytes, i));
        if (order.size() % bencode::order_step == 0 && !tick()) return nullptr;
    }
    auto kept = bencode::order_by_key(order, tick_ref_);
    if (!kept) {
        if (std::holds_alternative<OutOfMemory>(kept.error())) stop(PyErr::no_memory());
        return nullptr;
    }
    PyObject* dict = new_dict(kept.value());
    if (dict == nullptr) return nullptr;
    // Each kept pair's pending references are dropped as soon as the dict holds its own (and
    // their places emptied); the displaced pairs' afterwards.
    std::size_t done = 0;
    for (const bencode::KeyedPlace& entry : order) {
        PyObject*& key = items[entry.place];
        PyObject*& value = items[entry.place + 1];
        if ((++done % insertions_per_tick == 0 && !tick()) ||
            (PyDict_SetItem(dict, key, value) < 0 && !stop(fetch()))) {
            Py_DECREF(dict);
            drop_empty_places();
            return nullptr;
        }
        Py_CLEAR(key);
        Py_CLEAR(value);
    }
    for (std::size_t i = 0; i < count; ++i) {
        Py_CLEAR(items[i]);
        if ((i + 1) % (2 * insertions_per_tick) == 0 && !tick()) {
            Py_DECREF(dict);
            drop_empty_places();
            return nullptr;
        }
    }
    pending_.truncate(start_);
    return dict;
}

void ObjectBuilder::drop_empty_places() {
    PyObject** const items = pending_.data() + start_;
    const std::size_t count = pending_.size() - start_;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (items[i] != nullptr) items[kept++] = items[i];
    }
    pending_.truncate(start_ + kept);
}

}  // namespace korvane::python
