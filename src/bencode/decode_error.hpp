// DecodeError: why input is not bencode, and the failures a decode can end in besides.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "diagnostic.hpp"

namespace korvane::bencode {

// Each kind has exactly one message (see `message`); the first failure ends a decode and reaches
// the caller unchanged, with no position or path added.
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

// Everything a decode can end in besides a value: malformed input, no memory for the decoder's own
// bookkeeping, or a diagnostic line that standard output refused.
using DecodeFailure = std::variant<DecodeError, OutOfMemory, OutputError>;

}  // namespace korvane::bencode
