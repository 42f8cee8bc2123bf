// span: where the value at a path of keys and indexes lies in a byte buffer, found by the grammar's
// walk with a PathFinder, which makes no objects.
#include <limits>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "bencode/parser.hpp"
#include "buffer_input.hpp"
#include "common/growable.hpp"
#include "concat.hpp"
#include "path_finder.hpp"
#include "torrent_functions.hpp"
#include "walk_support.hpp"

namespace korvane::python {

namespace {

constexpr FunctionSignature span_signature{"span", {"data"}, 1, 0, true};

// The path's items as steps. A str key's bytes are its UTF-8 form: ASCII text is viewed in place,
// any other is encoded into a new bytes object kept in `encoded` (so that the str is left without
// a cached UTF-8 copy), and a str with lone surrogates, which has none, matches no key.
class Path {
  public:
    Result<void, PyErr> add(PyObject* item, std::size_t position) {
        if (PyLong_Check(item)) return add_index(item, position);
        if (PyBytes_Check(item)) {
            return push(
                {PathStep::Kind::Key,
                 {PyBytes_AS_STRING(item), static_cast<std::size_t>(PyBytes_GET_SIZE(item))},
                 0});
        }
        if (PyUnicode_Check(item)) return add_text(item);
        OwnedRef name = OwnedRef::steal(PyType_GetQualName(Py_TYPE(item)));
        if (!name) return fail(fetch());
        return fail(PyErr::type_error(
            concat({"span(): path item ", std::to_string(position),
                    " must be str, bytes or int, not '", render_text(name.get()), "'"})));
    }

    std::span<const PathStep> steps() const noexcept { return {steps_.data(), steps_.size()}; }

  private:
    Result<void, PyErr> add_index(PyObject* item, std::size_t position) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (value == -1 && PyErr_Occurred() != nullptr) return fail(fetch());
        if (overflow < 0 || (overflow == 0 && value < 0)) {
            return fail(raised(
                PyExc_IndexError,
                concat({"span(): path item ", std::to_string(position), " (", render_text(item),
                        ") is a negative index; list indexes count from 0"})));
        }
        // Beyond 63 bits, no list has an item there.
        const std::uint64_t index = overflow > 0 ? std::numeric_limits<std::uint64_t>::max()
                                                 : static_cast<std::uint64_t>(value);
        return push({PathStep::Kind::Index, {}, index});
    }

    Result<void, PyErr> add_text(PyObject* item) {
        if (PyUnicode_IS_ASCII(item)) {
            return push({PathStep::Kind::Key,
                         {static_cast<const char*>(PyUnicode_DATA(item)),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(item))},
                         0});
        }
        OwnedRef utf8 = OwnedRef::steal(PyUnicode_AsUTF8String(item));
        if (!utf8) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return fail(fetch());
            PyErr_Clear();
            return push({PathStep::Kind::UnmatchableKey, {}, 0});
        }
        const std::string_view bytes(PyBytes_AS_STRING(utf8.get()),
                                     static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.get())));
        encoded_.push_back(std::move(utf8));
        return push({PathStep::Kind::Key, bytes, 0});
    }

    Result<void, PyErr> push(PathStep step) {
        if (!steps_.push_back(step)) return fail(PyErr::no_memory());
        return {};
    }

    Growable<PathStep, 8> steps_;
    std::vector<OwnedRef> encoded_;
};

const char* kind_name(ValueKind kind) {
    switch (kind) {
        case ValueKind::Integer:
            return "an integer";
        case ValueKind::String:
            return "a byte string";
        case ValueKind::List:
            return "a list";
        case ValueKind::Dict:
            return "a dictionary";
        case ValueKind::None:
            break;
    }
    return "nothing";
}

// Why path item `position` (`item`, of step `step`) found nothing in `container`, the value that
// the items before it reached.
PyErr step_failure(PyObject* item, const PathStep& step, const FoundValue& container,
                   std::size_t position) {
    const bool is_index = step.kind == PathStep::Kind::Index;
    if (container.kind == ValueKind::Dict && !is_index) {
        PyErr_SetObject(PyExc_KeyError, item);  // as a dict's lookup raises it
        return fetch();
    }
    OwnedRef repr = OwnedRef::steal(PyObject_Repr(item));
    if (!repr) return fetch();
    const std::string shown = concat(
        {"span(): path item ", std::to_string(position), " (", render_text(repr.get()), ")"});
    if (container.kind == ValueKind::List && is_index) {
        const std::uint64_t items = container.items;
        return raised(PyExc_IndexError,
                      concat({shown, " is out of range for a list of ", std::to_string(items),
                              items == 1 ? " item" : " items"}));
    }
    if (container.kind == ValueKind::Dict) {
        return PyErr::type_error(
            concat({shown,
                    " is an index, but the value there is a dictionary, whose keys are str "
                    "or bytes"}));
    }
    if (container.kind == ValueKind::List) {
        return PyErr::type_error(
            concat({shown, " is a key, but the value there is a list, whose indexes are int"}));
    }
    return PyErr::type_error(
        concat({shown, " looks into ", kind_name(container.kind), ", which has no items"}));
}

}  // namespace

CallResult span(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    RestArguments items;
    if (auto bound = bind_arguments(span_signature, args, nargs, kwnames, slots, items); !bound)
        return fail(std::move(bound).error());
    BufferInput input;
    if (auto held = input.acquire(slots[0], "data"); !held) return fail(std::move(held).error());
    Path path;
    for (std::size_t i = 0; i < items.count; ++i) {
        if (auto added = path.add(items.items[i], i); !added) return fail(std::move(added).error());
    }

    const std::span<const PathStep> steps = path.steps();
    Growable<FoundValue, 8> found;
    if (!found.reserve_more(steps.size() + 1)) return fail(PyErr::no_memory());
    found.truncate(steps.size() + 1);
    SignalTick tick;
    PathFinder finder(steps, {found.data(), found.size()}, {}, {}, TickRef(tick));
    auto end = bencode::parse(input.bytes(), finder);
    if (!end) return fail(walk_failure(end.error(), [&] { return std::move(*tick.error); }));

    // The first item that found nothing decides; the walk has succeeded by then.
    const std::size_t reached = finder.steps_found();
    if (reached < steps.size()) {
        return fail(step_failure(items.items[reached], steps[reached], found[reached], reached));
    }
    const FoundValue& value = found[steps.size()];
    return expect_object(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(value.start),
                                       static_cast<Py_ssize_t>(value.end)));
}

}  // namespace korvane::python
