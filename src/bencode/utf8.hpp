// Strict UTF-8 validation (RFC 3629): no overlong forms, no encoded surrogates, nothing above
// U+10FFFF, no truncated or stray continuation bytes. The same rule decides, in the decoder, an
// integer body's error message and, in the Python layer, whether bytes become str.
#pragma once

#include <string_view>

namespace korvane {

enum class TextKind : unsigned char {
    Ascii,    // every byte below 0x80 (the empty string included)
    Utf8,     // valid UTF-8 with at least one multi-byte sequence
    Invalid,  // not well-formed UTF-8
};

TextKind classify_utf8(std::string_view bytes) noexcept;

inline bool is_valid_utf8(std::string_view bytes) noexcept {
    return classify_utf8(bytes) != TextKind::Invalid;
}

}  // namespace korvane
