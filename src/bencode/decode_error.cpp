// The fixed message of each kind of decode error.
#include "decode_error.hpp"

#include <array>
#include <cstddef>

namespace korvane::bencode {

namespace {

// The table is indexed by each enumerator's value, so its entries must keep DecodeError's
// declaration order. For example, LeadingZeros is the ninth kind and reads index 8.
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

}  // namespace

std::string_view message(DecodeError error) noexcept {
    // No range check is done here. `error` must be one of the declared kinds, below
    // decode_error_count.
    return messages[static_cast<std::size_t>(error)];
}

}  // namespace korvane::bencode
