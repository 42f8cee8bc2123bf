// The general case of byte strings: every length that the one-pass reader does not accept at once.
#include <cstring>
#include <limits>

#include "string.hpp"

namespace korvane::bencode::decoders {

Result<std::string_view, DecodeError> decode_string_slow(Cursor& in) noexcept {
    const auto* colon = static_cast<const char*>(
        std::memchr(in.pos, ':', static_cast<std::size_t>(in.end - in.pos)));
    if (colon == nullptr) return fail(DecodeError::MissingColon);
    constexpr std::size_t saturated = std::numeric_limits<std::size_t>::max();
    std::size_t length = 0;
    for (const char* p = in.pos; p != colon; ++p) {
        const auto digit = static_cast<std::size_t>(static_cast<unsigned char>(*p) - '0');
        if (digit > 9) return fail(DecodeError::InvalidLengthDigit);
        // A length too large for size_t is larger than any input: keep it pinned at the maximum
        // (and keep checking the digits) instead of letting it wrap around.
        length = length > (saturated - digit) / 10 ? saturated : length * 10 + digit;
    }
    const char* const content = colon + 1;
    if (length > static_cast<std::size_t>(in.end - content))
        return fail(DecodeError::NotEnoughBytes);
    in.pos = content + length;
    return std::string_view(content, length);
}

}  // namespace korvane::bencode::decoders
