// Fuzz target for the walk's positions and the PathFinder (korvane_torrent's span and info_hashes):
// for any input that decodes, the range found for each path of the first values of its tree holds
// exactly the bytes of the value at that path (they decode, whole, to an equal tree), the top-level
// range ends where the decoder stopped, a step beyond a value finds nothing, and the entries of a
// dictionary found as members lie where its own path puts them. Input that does not decode fails
// the PathFinder's walk with the same error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bencode/decode.hpp"
#include "bencode/parser.hpp"
#include "python_bindings/path_finder.hpp"

using namespace korvane;
using namespace korvane::bencode;
using korvane::python::FoundValue;
using korvane::python::PathFinder;
using korvane::python::PathStep;
using korvane::python::ValueKind;

namespace {

constexpr std::size_t paths_checked = 64;

[[noreturn]] void broken(const char* what) {
    (void)!::write(STDERR_FILENO, what, std::char_traits<char>::length(what));
    std::abort();
}

struct NeverStops {
    bool operator()() const { return true; }
};

struct Walk {
    std::vector<FoundValue> found;
    std::vector<FoundValue> members;
    std::size_t steps_found = 0;
    Result<const char*, ParseFailure> end = fail(ParseFailure{Stopped{}});
};

Walk walk(std::string_view input, const std::vector<PathStep>& path,
          const std::vector<std::string_view>& members) {
    NeverStops never;
    const TickRef tick(never);
    Walk result;
    result.found.resize(path.size() + 1);
    result.members.resize(members.size());
    PathFinder finder(path, result.found, members, result.members, tick);
    result.end = parse(input, finder);
    if (result.end) result.steps_found = finder.steps_found();
    return result;
}

ValueKind kind_of(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Integer:
            return ValueKind::Integer;
        case Value::Kind::Bytes:
            return ValueKind::String;
        case Value::Kind::List:
            return ValueKind::List;
        case Value::Kind::Dict:
            return ValueKind::Dict;
    }
    return ValueKind::None;
}

// The bytes of `found` decode, whole, to a tree equal to `expected`, of the same kind.
void check_range(std::string_view input, const FoundValue& found, const Value& expected) {
    if (found.start > found.end || found.end > input.size()) broken("a range outside the input\n");
    if (found.kind != kind_of(expected)) broken("a value of another kind\n");
    if (found.kind == ValueKind::Integer && found.integer != expected.integer())
        broken("an integer of another value\n");
    auto decoded = decode(input.substr(found.start, found.end - found.start));
    if (!decoded || !decoded.value().rest.empty()) broken("a range that is not one whole value\n");
    if (!(decoded.value().value == expected)) broken("a range that holds another value\n");
}

struct Node {
    std::vector<PathStep> path;
    const Value* value;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Unknown type prefixes write a diagnostic line on standard output; keep the fuzzer's own
    // output readable.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto decoded = decode(input);
    if (!decoded) {
        const Walk refused = walk(input, {}, {});
        const auto* error = std::get_if<DecodeError>(&decoded.error());
        const auto* walk_error =
            refused.end ? nullptr : std::get_if<DecodeError>(&refused.end.error());
        if (error == nullptr || walk_error == nullptr || *error != *walk_error)
            broken("the PathFinder's walk and the decoder disagree on an error\n");
        return 0;
    }
    const Value& tree = decoded.value().value;

    std::deque<Node> queue{Node{{}, &tree}};
    for (std::size_t checked = 0; !queue.empty() && checked < paths_checked; ++checked) {
        Node node = std::move(queue.front());
        queue.pop_front();
        const Value& value = *node.value;

        // The children, as paths of their own, and as the members of a dictionary.
        std::vector<std::string_view> members;
        if (value.is_dict()) {
            for (const DictEntry& entry : value.dict().entries()) {
                members.push_back(entry.key);
                auto path = node.path;
                path.push_back({PathStep::Kind::Key, entry.key, 0});
                queue.push_back({std::move(path), &entry.value});
            }
        } else if (value.is_list()) {
            for (std::size_t i = 0; i < value.list().size(); ++i) {
                auto path = node.path;
                path.push_back({PathStep::Kind::Index, {}, i});
                queue.push_back({std::move(path), &value.list()[i]});
            }
        }

        const Walk found = walk(input, node.path, members);
        if (!found.end) broken("the PathFinder's walk failed where the decoder did not\n");
        if (found.end.value() != decoded.value().rest.data()) broken("the walks end apart\n");
        if (found.steps_found != node.path.size()) broken("a path that exists was not found\n");
        check_range(input, found.found[node.path.size()], value);
        if (node.path.empty() && found.found[0].start != 0) broken("the top level starts late\n");
        for (std::size_t i = 0; i < members.size(); ++i)
            check_range(input, found.members[i], value.dict().entries()[i].value);

        // One step beyond finds nothing: a key no dictionary of the input can hold (it is longer
        // than the input), an index past the list's end, anything below a scalar.
        auto beyond = node.path;
        const std::string absent(size + 1, 'k');
        beyond.push_back(value.is_list() ? PathStep{PathStep::Kind::Index, {}, value.list().size()}
                                         : PathStep{PathStep::Kind::Key, absent, 0});
        const Walk past = walk(input, beyond, {});
        if (!past.end || past.steps_found != node.path.size())
            broken("a step beyond found a value\n");
        if (value.is_list() && past.found[node.path.size()].items != value.list().size())
            broken("a list's items were miscounted\n");
    }
    return 0;
}
