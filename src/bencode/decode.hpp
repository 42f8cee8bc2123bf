// The decoder: one bencode value from the front of a byte span.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "diagnostic.hpp"
#include "result.hpp"
#include "value.hpp"

namespace korvane::bencode {

// Why input is not bencode. Each kind has exactly one message (see `message`); the first failure
// ends a decode and reaches the caller unchanged, with no position or path added.
enum class DecodeError : std::uint8_t {
    EmptyInput,
    UnknownTypePrefix,
    MissingColon,
    InvalidLengthDigit,
    NotEnoughBytes,
    MissingIntegerEnd,
    EmptyInteger,
    NegativeLeadingZeros,
    LeadingZeros,
    InvalidUtf8,
    InvalidInteger,
    UnterminatedList,
    UnterminatedDictionary,
    NonStringKey,
};

inline constexpr int decode_error_count = 14;

// The fixed ASCII message of an error kind, without a final full stop.
std::string_view message(DecodeError error) noexcept;

// Everything a decode can end in besides a value: malformed input, no memory for the tree, or a
// diagnostic line that standard output refused.
using DecodeFailure = std::variant<DecodeError, OutOfMemory, OutputError>;

struct Decoded {
    Value value;
    std::string_view rest;  // the unread suffix of the input
};

// Reads exactly one value from the front of `input` and returns it with the unread rest. The input
// is only read, never kept: every byte string of the result owns a copy of its bytes. Memory taken
// is proportional to the input's length whatever lengths it declares, and nesting of any depth is
// decoded without recursion. A first byte that starts no value writes the diagnostic line (its
// decimal value) to standard output before failing with UnknownTypePrefix.
Result<Decoded, DecodeFailure> decode(std::string_view input) noexcept;

}  // namespace korvane::bencode
