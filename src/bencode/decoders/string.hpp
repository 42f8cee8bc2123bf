// Byte strings: a decimal length, ":", then exactly that many raw bytes.
#pragma once

#include <cstddef>
#include <string_view>

#include "../decode_error.hpp"
#include "cursor.hpp"

namespace korvane::bencode::decoders {

// The general case: searches for the ":" over the whole rest of the input first and only then
// checks the bytes before it, so "3abc" reports the missing colon, not the letters.
bool decode_string_slow(Cursor& in, std::string_view& content, DecodeError& error) noexcept;

// `in.pos` is at the first digit of the length. Returns true with `content` viewing the bytes in
// the input and `in.pos` past them, or false with `error` set (out-parameters for the reason
// given with decode_integer). A length of up to 18 digits followed at once by ":" is read in one
// pass; anything else goes to the general case, which gives the same answer for it. The length is
// checked against the bytes present before anything is done with it.
inline bool decode_string(Cursor& in, std::string_view& content, DecodeError& error) noexcept {
    const char* p = in.pos;
    const char* const end = in.end;
    const char* const stop = end - p > 18 ? p + 18 : end;
    std::size_t length = 0;
    while (p != stop && is_digit(*p)) {
        length = length * 10 + static_cast<unsigned char>(*p - '0');
        ++p;
    }
    if (p == end || *p != ':') return decode_string_slow(in, content, error);
    const char* const start = p + 1;
    if (length > static_cast<std::size_t>(end - start)) {
        error = DecodeError::NotEnoughBytes;
        return false;
    }
    in.pos = start + length;
    content = std::string_view(start, length);
    return true;
}

}  // namespace korvane::bencode::decoders
