// Integers: "i", an optional sign and decimal digits in the signed 64-bit range, "e".
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../decode_error.hpp"
#include "cursor.hpp"

namespace korvane::bencode::decoders {

// The number of decimal digits at the start of the eight bytes at `p` (which must be readable),
// and in `value` what they spell.
inline std::size_t leading_digits(const char* p, std::uint64_t& value) noexcept {
    // The first byte in the lowest bits, whatever the machine's byte order.
    std::uint64_t chunk = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&chunk, p, 8);
    } else {
        for (int i = 7; i >= 0; --i)
            chunk = chunk << 8 | static_cast<unsigned char>(p[i]);
    }
    // Digits become 0 to 9, every other byte something else. A byte above 9 gets its high bit set
    // by the addition, one of 0x80 or more has it already; a carry out of such a byte can only
    // disturb the bytes after the first non-digit, which do not count.
    const std::uint64_t x = chunk ^ 0x3030303030303030ULL;
    const std::uint64_t other = ((x + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL;
    const std::size_t count =
        other == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(other)) / 8;
    if (count == 0) return 0;
    // The digits moved to the high end, so that the missing leading ones read as zeros, then
    // combined in pairs, fours and eights.
    std::uint64_t v = x << (8 * (8 - count));
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFULL;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFULL;
    v = (v * 10000 + (v >> 32)) & 0x00000000FFFFFFFFULL;
    value = v;
    return count;
}

inline constexpr std::uint64_t powers_of_ten[9] = {
    1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000};

// The general case, for any body: finds the first "e" after the "i" and checks the body in the
// order that decides the message (the raw zero rules, UTF-8, then sign and digits in range).
bool decode_integer_slow(Cursor& in, std::int64_t& value, DecodeError& error) noexcept;

// `in.pos` is at the "i". Returns true with `value` set and `in.pos` past the closing "e", or
// false with `error` set. (Out-parameters rather than a Result: on this path a variant makes GCC
// store the parts of the answer separately and reload them whole, a store-forwarding stall on
// every integer.) Bodies of a sign and up to 19 digits
// followed at once by the "e", which is every valid one, are read in one pass; anything else goes
// to the general case, which gives the same answer for them.
inline bool decode_integer(Cursor& in, std::int64_t& value, DecodeError& error) noexcept {
    const char* const body = in.pos + 1;
    const char* p = body;
    const char* const end = in.end;
    const bool negative = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+')) ++p;
    const char* const digits = p;
    std::uint64_t magnitude = 0;
    // Up to eight digits at once where eight bytes can be read: no loop, so no mispredicted exit
    // for each number of another length.
    std::size_t leading = end - p >= 8 ? leading_digits(p, magnitude) : 0;
    p += leading;
    // Eight more at once for the long ones (file sizes beyond 2^32, times in nanoseconds), so that
    // no more than three digits are left for the loop.
    if (leading == 8 && end - p >= 8) {
        std::uint64_t more = 0;
        const std::size_t count = leading_digits(p, more);
        magnitude = magnitude * powers_of_ten[count] + more;
        p += count;
        leading += count;
    }
    if (leading == 16 || leading == 8 || leading == 0) {
        // 19 digits never overflow 64 unsigned bits, so the range is checked once at the end.
        const char* const stop = end - digits > 19 ? digits + 19 : end;
        while (p != stop && is_digit(*p)) {
            magnitude = magnitude * 10 + static_cast<unsigned char>(*p - '0');
            ++p;
        }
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
