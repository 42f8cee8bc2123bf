// The general case of integers: every body that the one-pass reader does not accept at once.
#include <cstring>
#include <optional>
#include <string_view>

#include "common/utf8.hpp"
#include "integer.hpp"

namespace korvane::bencode::decoders {

namespace {

// Parses an optional "+" or "-" and then one or more ASCII digits, nothing else. The magnitude is
// bounded before each step, so no digit count can wrap it around, and the most negative value is
// reached exactly.
std::optional<std::int64_t> parse_int64(std::string_view body) noexcept {
    const char* p = body.data();
    const char* const end = p + body.size();
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p == end) return std::nullopt;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (; p != end; ++p) {
        const auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
        if (digit > 9) return std::nullopt;
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

}  // namespace

bool decode_integer_slow(Cursor& in, std::int64_t& value, DecodeError& error) noexcept {
    const auto failed = [&error](DecodeError kind) {
        error = kind;
        return false;
    };
    const char* const start = in.pos + 1;
    const auto* close =
        static_cast<const char*>(std::memchr(start, 'e', static_cast<std::size_t>(in.end - start)));
    if (close == nullptr) return failed(DecodeError::MissingIntegerEnd);
    const std::string_view body(start, static_cast<std::size_t>(close - start));
    if (body.empty()) return failed(DecodeError::EmptyInteger);
    // The zero tests look at the raw first two bytes only, so "+0" and "+05" pass them.
    if (body.size() >= 2) {
        if (body[0] == '-' && body[1] == '0') return failed(DecodeError::NegativeLeadingZeros);
        if (body[0] == '0') return failed(DecodeError::LeadingZeros);
    }
    const auto parsed = parse_int64(body);
    if (!parsed) {
        // A valid body is ASCII, so the UTF-8 test only matters once parsing has failed: bodies
        // that are not UTF-8 report that, the others are merely not integers.
        return failed(is_valid_utf8(body) ? DecodeError::InvalidInteger : DecodeError::InvalidUtf8);
    }
    in.pos = close + 1;
    value = *parsed;
    return true;
}

}  // namespace korvane::bencode::decoders
