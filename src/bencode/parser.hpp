// The decoder's walk over the grammar: reads one value from the front of a byte span and reports
// what it reads, in input order, to a builder that makes of it what it needs (a value tree, or
// Python objects). The grammar, the order of the checks and the error kinds live here and in the
// decoders of each kind, and nowhere else.
//
// Design note. The walk is iterative: open containers wait on a FrameStack (a byte a level), so
// nesting of any depth costs no C stack and little memory. A key that is not a byte string is read
// to its end before NonStringKey is reported, because an error inside it comes first; its events
// are not reported (the builder only ever sees byte-string keys), and a key of that kind nested in
// it, which ends first, is the one reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "decode_error.hpp"
#include "decoders/dictionary.hpp"
#include "decoders/integer.hpp"
#include "decoders/list.hpp"
#include "decoders/string.hpp"
#include "diagnostic.hpp"
#include "frame_stack.hpp"

namespace korvane::bencode {

using ParseFailure = std::variant<DecodeError, OutOfMemory, OutputError, Stopped>;

// The builder's events, each reported once, in input order (a false return stops the walk):
//   bool integer(std::int64_t);          an integer value
//   bool string(std::string_view);       a byte string value, viewed in the input
//   bool key(std::string_view);          a dictionary key, viewed in the input
//   std::uint64_t open_list();           a list (open_dict: a dictionary) starts; the number
//   std::uint64_t open_dict();           returned is kept with it (small ones cost least)
//   bool close_list(std::uint64_t);      it ends, with the number it was opened with back
//   bool close_dict(std::uint64_t);
//   bool tick();                         called every `parse_tick_interval` steps of the walk
inline constexpr unsigned parse_tick_interval = 1U << 14;

// A builder that declares `static constexpr bool wants_positions = true` is also told where the
// values lie, as offsets from the start of the input, and at which depth (the number of containers
// around them: 0 for the top-level value); other builders are compiled without these events:
//   bool value_start(std::size_t offset, std::size_t depth);
//                                        a value (not a key) starts here, before its own event
//   bool value_end(std::size_t offset, std::size_t depth);
//                                        the value at that depth ends here (a container: after
//                                        close_list or close_dict)
template <class Builder>
inline constexpr bool reports_positions = requires { requires Builder::wants_positions; };

// Reads exactly one value from the front of `input`, reporting it to `builder`, and returns where
// the value ends. A first byte that starts no value writes the diagnostic line (its decimal value)
// to standard output before failing with UnknownTypePrefix.
template <class Builder>
Result<const char*, ParseFailure> parse(std::string_view input, Builder& builder) {
    using decoders::Step;
    constexpr std::size_t no_key = static_cast<std::size_t>(-1);
    constexpr bool positions = reports_positions<Builder>;

    decoders::Cursor in{input.data(), input.data() + input.size()};
    FrameStack frames;
    std::size_t depth = 0;        // open containers
    std::size_t doomed = no_key;  // depth of the dictionary whose non-string key is being read
    bool in_dict = false;         // the innermost open container is a dictionary
    bool after_key = false;       // ... and a key has been read: its value comes next
    unsigned budget = parse_tick_interval;
    const auto tick = [&] {
        if (--budget != 0) return true;
        budget = parse_tick_interval;
        return builder.tick();
    };
    [[maybe_unused]] const auto offset = [&] {
        return static_cast<std::size_t>(in.pos - input.data());
    };

    for (;;) {
        // A value, or a dictionary key, starts here.
        if (!tick()) return fail(Stopped{});
        if (in.at_end()) return fail(DecodeError::EmptyInput);
        const char first = *in.pos;
        const bool is_key = in_dict && !after_key;
        if constexpr (positions) {
            if (!is_key && doomed == no_key && !builder.value_start(offset(), depth))
                return fail(Stopped{});
        }
        bool opened = false;
        DecodeError error{};
        if (decoders::is_digit(first)) {
            std::string_view string;
            if (!decoders::decode_string(in, string, error)) return fail(error);
            if (doomed == no_key && !(is_key ? builder.key(string) : builder.string(string)))
                return fail(Stopped{});
        } else if (first == 'i') {
            std::int64_t integer = 0;
            if (!decoders::decode_integer(in, integer, error)) return fail(error);
            if (is_key) return fail(DecodeError::NonStringKey);
            if (doomed == no_key && !builder.integer(integer)) return fail(Stopped{});
        } else if (first == 'l' || first == 'd') {
            ++in.pos;
            const bool dict = first == 'd';
            if (is_key) doomed = depth;
            std::uint64_t payload = 0;
            if (doomed == no_key) payload = dict ? builder.open_dict() : builder.open_list();
            if (!frames.push(dict ? ContainerKind::Dict : ContainerKind::List, payload))
                return fail(OutOfMemory{});
            ++depth;
            in_dict = dict;
            after_key = false;
            opened = true;
        } else {
            if (auto written = write_diagnostic_line(static_cast<unsigned char>(first)); !written)
                return fail(written.error());
            return fail(DecodeError::UnknownTypePrefix);
        }

        if (!opened) {
            if constexpr (positions) {
                if (!is_key && doomed == no_key && !builder.value_end(offset(), depth))
                    return fail(Stopped{});
            }
            if (depth == 0) return in.pos;
            if (in_dict) after_key = !after_key;
        }
        // Close the containers that end here, until one of them has another child.
        for (;;) {
            const Step step =
                in_dict ? decoders::dictionary_step(in, after_key) : decoders::list_step(in);
            if (step == Step::Child) break;
            if (step == Step::Unterminated) {
                return fail(in_dict ? DecodeError::UnterminatedDictionary
                                    : DecodeError::UnterminatedList);
            }
            if (!tick()) return fail(Stopped{});
            const std::uint64_t payload = frames.pop();
            --depth;
            if (doomed == no_key) {
                if (!(in_dict ? builder.close_dict(payload) : builder.close_list(payload)))
                    return fail(Stopped{});
                if constexpr (positions) {
                    if (!builder.value_end(offset(), depth)) return fail(Stopped{});
                }
            } else if (depth == doomed) {
                return fail(DecodeError::NonStringKey);  // the key that was read to its end
            }
            if (depth == 0) return in.pos;
            in_dict = frames.top_kind() == ContainerKind::Dict;
            after_key = false;  // what just closed was a value
        }
    }
}

}  // namespace korvane::bencode
