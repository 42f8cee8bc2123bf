// The decoder's entry point and its walk: the first byte of each value picks the decoder, and
// lists and dictionaries under construction wait on an explicit stack instead of the C stack.
#include "decode.hpp"

#include <array>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "decoders/decoders.hpp"

namespace korvane::bencode {

namespace {

using decoders::Cursor;
using decoders::DictionaryDecoder;
using decoders::ListDecoder;
using decoders::Next;

using Frame = std::variant<ListDecoder, DictionaryDecoder>;

constexpr std::array<std::string_view, decode_error_count> messages = {
    "Empty input",
    "Unknown type prefix",
    "Missing ':'",
    "Invalid digit in length",
    "Not enough bytes for string",
    "Missing 'e' for integer",
    "Empty integer",
    "Negative leading zeros are not allowed",
    "Leading zeros are not allowed",
    "Invalid UTF-8",
    "Invalid integer",
    "Missing 'e' to terminate list",
    "Missing 'e' to terminate dictionary",
    "Dictionary key must be a string",
};

// The body of `decode`, free to throw std::bad_alloc, which `decode` turns into a value. Reads as
// the recursive decoder would: start a value; a scalar is finished at once, a container is pushed;
// then finished values climb into their containers until one of them asks for another child.
Result<Decoded, DecodeFailure> decode_from(std::string_view input) {
    Cursor in{input.data(), input.data() + input.size()};
    std::vector<Frame> open;  // containers under construction, innermost last
    for (;;) {
        if (in.at_end()) return fail(DecodeError::EmptyInput);
        std::optional<Value> finished;
        const char first = *in.pos;
        if (first >= '0' && first <= '9') {
            auto string = decoders::decode_string(in);
            if (!string) return fail(string.error());
            finished.emplace(std::move(string).value());
        } else if (first == 'i') {
            auto integer = decoders::decode_integer(in);
            if (!integer) return fail(integer.error());
            finished.emplace(std::move(integer).value());
        } else if (first == 'l') {
            ++in.pos;
            open.emplace_back(std::in_place_type<ListDecoder>);
        } else if (first == 'd') {
            ++in.pos;
            open.emplace_back(std::in_place_type<DictionaryDecoder>);
        } else {
            if (auto written = write_diagnostic_line(static_cast<unsigned char>(first)); !written) {
                return fail(written.error());
            }
            return fail(DecodeError::UnknownTypePrefix);
        }

        for (;;) {
            if (finished) {
                if (open.empty()) {
                    return Decoded{
                        std::move(*finished),
                        std::string_view(in.pos, static_cast<std::size_t>(in.end - in.pos))};
                }
                auto added = std::visit(
                    [&](auto& frame) { return frame.add(std::move(*finished)); }, open.back());
                if (!added) return fail(added.error());
                finished.reset();
            }
            auto next = std::visit([&](auto& frame) { return frame.next(in); }, open.back());
            if (!next) return fail(next.error());
            if (next.value() == Next::Child) break;
            finished.emplace(
                std::visit([](auto& frame) { return std::move(frame).finish(); }, open.back()));
            open.pop_back();
        }
    }
}

}  // namespace

std::string_view message(DecodeError error) noexcept {
    return messages[static_cast<std::size_t>(error)];
}

Result<Decoded, DecodeFailure> decode(std::string_view input) noexcept {
    try {
        return decode_from(input);
    } catch (const std::bad_alloc&) {
        return fail(OutOfMemory{});
    } catch (const std::length_error&) {
        return fail(OutOfMemory{});
    }
}

}  // namespace korvane::bencode
