// Strict UTF-8 (RFC 3629): no overlong forms, no encoded surrogates, nothing above U+10FFFF, no
// truncated or stray continuation bytes. The same rule decides, in the decoder, an integer body's
// error message and, in the Python layer, whether bytes become str; the decoding half turns valid
// UTF-8 into the fixed-width code units that a str stores, the encoding half the other way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace korvane {

enum class TextKind : unsigned char {
    Ascii,    // every byte below 0x80 (the empty string included)
    Utf8,     // valid UTF-8 with at least one multi-byte sequence
    Invalid,  // not well-formed UTF-8
};

// What a byte string holds as text: its kind and, unless Invalid, how many code points it
// encodes and a code point in the same width class as the largest of them (up to U+007F, U+00FF,
// U+FFFF or above), which decides how wide a str's code units must be.
struct Utf8Shape {
    TextKind kind;
    std::size_t code_points;
    char32_t widest;
};

Utf8Shape inspect_utf8(std::string_view bytes) noexcept;

inline TextKind classify_utf8(std::string_view bytes) noexcept {
    return inspect_utf8(bytes).kind;
}

inline bool is_valid_utf8(std::string_view bytes) noexcept {
    return classify_utf8(bytes) != TextKind::Invalid;
}

// inspect_utf8 and the conversion in one pass: when `bytes` are valid UTF-8 with at least one
// multi-byte sequence, also writes their code points into `out` (room for `bytes.size()` of them;
// nothing is written for ASCII text, which needs no conversion).
Utf8Shape decode_utf8_checked(std::string_view bytes, char32_t* out) noexcept;

// Writes the code points of `valid` (which inspect_utf8 found valid, all of them no wider than the
// unit) into `out`, one unit each: 1-byte units for text up to U+00FF, 2-byte up to U+FFFF.
// Returns the end of what was written.
std::uint8_t* decode_utf8(std::string_view valid, std::uint8_t* out) noexcept;
std::uint16_t* decode_utf8(std::string_view valid, std::uint16_t* out) noexcept;
std::uint32_t* decode_utf8(std::string_view valid, std::uint32_t* out) noexcept;

// The size of the UTF-8 form of `count` code units, or SIZE_MAX when one of them is a surrogate
// (U+D800 to U+DFFF), which has none.
std::size_t utf8_size(const std::uint8_t* units, std::size_t count) noexcept;
std::size_t utf8_size(const std::uint16_t* units, std::size_t count) noexcept;
std::size_t utf8_size(const std::uint32_t* units, std::size_t count) noexcept;

// Writes the UTF-8 form of `count` code units at `out` (room for `utf8_most(unit size, count)`
// bytes) and returns the end of what was written, or null, with some bytes written, when one of
// them is a surrogate: one pass instead of measuring first.
char* encode_utf8_checked(const std::uint8_t* units, std::size_t count, char* out) noexcept;
char* encode_utf8_checked(const std::uint16_t* units, std::size_t count, char* out) noexcept;
char* encode_utf8_checked(const std::uint32_t* units, std::size_t count, char* out) noexcept;

// The most bytes the UTF-8 form of `count` code units of `unit_size` bytes can take.
constexpr std::size_t utf8_most(std::size_t unit_size, std::size_t count) noexcept {
    return count * (unit_size == 1 ? 2 : unit_size == 2 ? 3 : 4);
}

// Writes the UTF-8 form of `count` code units (no surrogates among them) at `out` and returns the
// end of what was written.
char* encode_utf8(const std::uint8_t* units, std::size_t count, char* out) noexcept;
char* encode_utf8(const std::uint16_t* units, std::size_t count, char* out) noexcept;
char* encode_utf8(const std::uint32_t* units, std::size_t count, char* out) noexcept;

// The same for text of any length, worked through in pieces of `text_piece` bytes or code units
// with a look at `tick` between them, so that a signal can end the work on a long string within a
// millisecond or so. Stopped when `tick` asked to stop.
inline constexpr std::size_t text_piece = std::size_t{1} << 20;

Result<Utf8Shape, Stopped> inspect_utf8(std::string_view bytes, TickRef tick) noexcept;
Result<void, Stopped> decode_utf8(std::string_view valid, std::uint8_t* out, TickRef tick) noexcept;
Result<void, Stopped> decode_utf8(std::string_view valid, std::uint16_t* out,
                                  TickRef tick) noexcept;
Result<void, Stopped> decode_utf8(std::string_view valid, std::uint32_t* out,
                                  TickRef tick) noexcept;
Result<std::size_t, Stopped> utf8_size(const std::uint8_t* units, std::size_t count,
                                       TickRef tick) noexcept;
Result<std::size_t, Stopped> utf8_size(const std::uint16_t* units, std::size_t count,
                                       TickRef tick) noexcept;
Result<std::size_t, Stopped> utf8_size(const std::uint32_t* units, std::size_t count,
                                       TickRef tick) noexcept;
Result<void, Stopped> encode_utf8(const std::uint8_t* units, std::size_t count, char* out,
                                  TickRef tick) noexcept;
Result<void, Stopped> encode_utf8(const std::uint16_t* units, std::size_t count, char* out,
                                  TickRef tick) noexcept;
Result<void, Stopped> encode_utf8(const std::uint32_t* units, std::size_t count, char* out,
                                  TickRef tick) noexcept;
// A plain copy of `size` bytes, in the same pieces.
Result<void, Stopped> copy_bytes(char* out, const char* in, std::size_t size,
                                 TickRef tick) noexcept;

}  // namespace korvane
