// The general case of byte strings: every length that the one-pass reader does not accept at once.
#include <cstring>
#include <limits>

#include "string.hpp"

namespace korvane::bencode::decoders {

bool decode_string_slow(Cursor& in, std::string_view& content, DecodeError& error) noexcept {
    const auto failed = [&error](DecodeError kind) {
        error = kind;
        return false;
    };
    const auto* colon = static_cast<const char*>(
        std::memchr(in.pos, ':', static_cast<std::size_t>(in.end - in.pos)));
    if (colon == nullptr) return failed(DecodeError::MissingColon);
    constexpr std::size_t saturated = std::numeric_limits<std::size_t>::max();
    std::size_t length = 0;
    for (const char* p = in.pos; p != colon; ++p) {
        const auto digit = static_cast<std::size_t>(static_cast<unsigned char>(*p) - '0');
        if (digit > 9) return failed(DecodeError::InvalidLengthDigit);
        // A length too large for size_t is larger than any input: keep it pinned at the maximum
        // (and keep checking the digits) instead of letting it wrap around.
        length = length > (saturated - digit) / 10 ? saturated : length * 10 + digit;
    }
    const char* const start = colon + 1;
    if (length > static_cast<std::size_t>(in.end - start))
        return failed(DecodeError::NotEnoughBytes);
    in.pos = start + length;
    content = std::string_view(start, length);
    return true;
}

}  // namespace korvane::bencode::decoders
