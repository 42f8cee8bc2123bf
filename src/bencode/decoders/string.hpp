// Byte strings: a decimal length, ":", then exactly that many raw bytes.
#pragma once

#include <cstddef>
#include <string_view>

#include "../decode_error.hpp"
#include "../result.hpp"
#include "cursor.hpp"

namespace korvane::bencode::decoders {

// The general case: searches for the ":" over the whole rest of the input first and only then
// checks the bytes before it, so "3abc" reports the missing colon, not the letters.
Result<std::string_view, DecodeError> decode_string_slow(Cursor& in) noexcept;

// `in.pos` is at the first digit of the length; on success it is past the content, which is
// returned as a view into the input. A length of up to 18 digits followed at once by ":" is read
// in one pass; anything else goes to the general case, which gives the same answer for it. The
// length is checked against the bytes present before anything is done with it.
inline Result<std::string_view, DecodeError> decode_string(Cursor& in) noexcept {
    const char* p = in.pos;
    const char* const end = in.end;
    const char* const stop = end - p > 18 ? p + 18 : end;
    std::size_t length = 0;
    while (p != stop && is_digit(*p)) {
        length = length * 10 + static_cast<unsigned char>(*p - '0');
        ++p;
    }
    if (p == end || *p != ':') return decode_string_slow(in);
    const char* const content = p + 1;
    if (length > static_cast<std::size_t>(end - content)) return fail(DecodeError::NotEnoughBytes);
    in.pos = content + length;
    return std::string_view(content, length);
}

}  // namespace korvane::bencode::decoders
