// Integers: "i", an optional sign and decimal digits in the signed 64-bit range, "e".
#pragma once

#include <cstdint>

#include "../decode_error.hpp"
#include "cursor.hpp"

namespace korvane::bencode::decoders {

// The general case, for any body: finds the first "e" after the "i" and checks the body in the
// order that decides the message (the raw zero rules, UTF-8, then sign and digits in range).
bool decode_integer_slow(Cursor& in, std::int64_t& value, DecodeError& error) noexcept;

// `in.pos` is at the "i". Returns true with `value` set and `in.pos` past the closing "e", or
// false with `error` set. (Out-parameters rather than a Result: on this path a variant made GCC
// store the parts of the answer separately and reload them whole, a store-forwarding stall that
// cost a third of the time of decoding a list of integers.) Bodies of a sign and up to 19 digits
// followed at once by the "e", which is every valid one, are read in one pass; anything else goes
// to the general case, which gives the same answer for them.
inline bool decode_integer(Cursor& in, std::int64_t& value, DecodeError& error) noexcept {
    const char* const body = in.pos + 1;
    const char* p = body;
    const char* const end = in.end;
    const bool negative = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+')) ++p;
    const char* const digits = p;
    // 19 digits never overflow 64 unsigned bits, so the range is checked once at the end.
    const char* const stop = end - p > 19 ? p + 19 : end;
    std::uint64_t magnitude = 0;
    while (p != stop && is_digit(*p)) {
        magnitude = magnitude * 10 + static_cast<unsigned char>(*p - '0');
        ++p;
    }
    if (p == digits || p == end || *p != 'e') return decode_integer_slow(in, value, error);
    if (p - body >= 2) {
        if (body[0] == '-' && body[1] == '0') {
            error = DecodeError::NegativeLeadingZeros;
            return false;
        }
        if (body[0] == '0') {
            error = DecodeError::LeadingZeros;
            return false;
        }
    }
    constexpr std::uint64_t most = std::uint64_t{1} << 63;  // magnitude of the most negative value
    if (magnitude >= most && !(negative && magnitude == most)) {
        error = DecodeError::InvalidInteger;
        return false;
    }
    in.pos = p + 1;
    value =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

}  // namespace korvane::bencode::decoders
