// bdecode: a bytes object, read in place, decoded straight into Python objects by the grammar's
// walk and the ObjectBuilder.
#include "arguments.hpp"
#include "bencode/parser.hpp"
#include "concat.hpp"
#include "deep_release.hpp"
#include "functions.hpp"
#include "object_builder.hpp"

namespace korvane::python {

namespace {

constexpr FunctionSignature bdecode_signature{"bdecode", {"string", "decode_utf"}, 1};

PyErr parse_failure(const bencode::ParseFailure& failure, ObjectBuilder& builder) {
    if (const auto* error = std::get_if<bencode::DecodeError>(&failure)) {
        // The messages are literals, so their views end in a NUL.
        return PyErr::value_error(
            bencode::message(*error).data());  // NOLINT(bugprone-suspicious-stringview-data-usage)
    }
    if (const auto* output = std::get_if<bencode::OutputError>(&failure)) {
        internal_fault(concat({"failed printing to stdout: ", bencode::describe(*output)}));
    }
    if (std::holds_alternative<Stopped>(failure)) return builder.take_error();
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
    const std::string_view input(PyBytes_AS_STRING(string),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(string)));
    constexpr std::size_t small_input = 1024;
    // A tree deep enough to need a bounded release takes two bytes a level: the thread's stack is
    // looked up now, while memory is surely there, not when the call fails for want of it.
    if (input.size() >= 64 * small_input) learn_stack_floor();
    ObjectBuilder builder(decode_utf.value(), input.size() >= small_input);
    auto end = bencode::parse(input, builder);
    if (!end) return fail(parse_failure(end.error(), builder));
    // Bytes after the first complete value are ignored.
    return builder.take_root();
}

}  // namespace korvane::python
