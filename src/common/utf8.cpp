// Strict UTF-8: a skip over ASCII runs sixteen bytes at a time, the byte ranges of the Unicode
// standard's table of well-formed sequences for everything else, and decoding into code units.
#include "common/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/simd.hpp"

#if KORVANE_SSE2
#include <emmintrin.h>
#endif

namespace korvane {

namespace {

inline bool in(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// The offset of the first non-ASCII byte in a word loaded little-endian, from the word's high bits
// (not all clear).
inline std::size_t first_high(std::uint64_t high) noexcept {
    return static_cast<std::size_t>(std::countr_zero(high)) / 8;
}

// The length of the run of ASCII bytes at `p`, which is how most text (and every key) begins.
// The last block of a string is checked by one load that overlaps the bytes already checked, so a
// short string (a key, most values of a tracker reply) takes two loads instead of a loop over its
// tail.
inline std::size_t ascii_run(const unsigned char* p, const unsigned char* end) noexcept {
    const auto n = static_cast<std::size_t>(end - p);
#if KORVANE_SSE2
    if (n >= 16) {
        const auto high_at = [p](std::size_t i) {
            return static_cast<unsigned>(
                _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
        };
        std::size_t i = 0;
        for (; n - i >= 16; i += 16) {
            if (const unsigned high = high_at(i); high != 0)
                return i + static_cast<std::size_t>(std::countr_zero(high));
        }
        if (i == n) return n;
        const unsigned high = high_at(n - 16);
        return high == 0 ? n : n - 16 + static_cast<std::size_t>(std::countr_zero(high));
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        const auto high_bits = [p](std::size_t i, std::size_t width) {
            std::uint64_t word = 0;
            std::memcpy(&word, p + i, width);
            return word & 0x8080808080808080ULL;
        };
        std::size_t i = 0;
        for (; n - i >= 8; i += 8) {
            if (const std::uint64_t high = high_bits(i, 8); high != 0) return i + first_high(high);
        }
        if (i == n) return n;
        if (n >= 8) {
            const std::uint64_t high = high_bits(n - 8, 8);
            return high == 0 ? n : n - 8 + first_high(high);
        }
        if (n >= 4) {
            if (const std::uint64_t high = high_bits(0, 4); high != 0) return first_high(high);
            const std::uint64_t high = high_bits(n - 4, 4);
            return high == 0 ? n : n - 4 + first_high(high);
        }
    }
    std::size_t i = 0;
    while (i != n && p[i] < 0x80)
        ++i;
    return i;
}

}  // namespace

Utf8Shape inspect_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    std::size_t code_points = 0;
    // The largest lead byte decides the width class: C2 and C3 begin U+0080 to U+00FF, C4 to EF
    // up to U+FFFF, F0 to F4 the rest.
    unsigned char largest_lead = 0;
    const auto invalid = Utf8Shape{TextKind::Invalid, 0, 0};
    for (;;) {
        const std::size_t run = ascii_run(p, end);
        p += run;
        code_points += run;
        if (p == end) break;
        // A stretch of multi-byte sequences, up to the next ASCII byte (text in other scripts
        // has long ones, with a space now and then).
        do {
            const unsigned char lead = *p;
            const std::ptrdiff_t left = end - p;
            if (in(lead, 0xC2, 0xDF)) {
                if (left < 2 || !in(p[1], 0x80, 0xBF)) return invalid;
                p += 2;
            } else if (in(lead, 0xE0, 0xEF)) {
                // E0 excludes overlong forms, ED excludes the surrogates D800 to DFFF.
                const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
                const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
                if (left < 3 || !in(p[1], low, high) || !in(p[2], 0x80, 0xBF)) return invalid;
                p += 3;
            } else if (in(lead, 0xF0, 0xF4)) {
                // F0 excludes overlong forms, F4 everything above U+10FFFF.
                const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
                const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
                if (left < 4 || !in(p[1], low, high) || !in(p[2], 0x80, 0xBF) ||
                    !in(p[3], 0x80, 0xBF))
                    return invalid;
                p += 4;
            } else {
                return invalid;  // a continuation byte, C0, C1 or F5 to FF as a lead
            }
            largest_lead = std::max(largest_lead, lead);
            ++code_points;
        } while (p != end && *p >= 0x80);
    }
    if (largest_lead == 0) return {TextKind::Ascii, code_points, 0x7F};
    const char32_t widest = largest_lead >= 0xF0 ? 0x10000 : largest_lead >= 0xC4 ? 0x800 : 0xFF;
    return {TextKind::Utf8, code_points, widest};
}

// The checks of inspect_utf8 again, with the conversion between them. They stay written out twice
// on purpose: every shared form tried (a sequence reader, one template for both) made both loops
// measurably slower on text of every script, and these are the hottest loops of text decoding.
// The utf8 fuzzer holds the two to the same verdicts, counts and widths.
Utf8Shape decode_utf8_checked(std::string_view bytes, char32_t* out) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    std::size_t run = ascii_run(p, end);
    if (run == bytes.size()) return {TextKind::Ascii, run, 0x7F};
    char32_t* o = out;
    unsigned char largest_lead = 0;
    const auto invalid = Utf8Shape{TextKind::Invalid, 0, 0};
    for (;;) {
        for (std::size_t i = 0; i < run; ++i)
            o[i] = p[i];
        o += run;
        p += run;
        if (p == end) break;
        do {
            const unsigned char lead = *p;
            const std::ptrdiff_t left = end - p;
            if (in(lead, 0xC2, 0xDF)) {
                if (left < 2 || !in(p[1], 0x80, 0xBF)) return invalid;
                *o++ = static_cast<char32_t>(lead & 0x1F) << 6 | (p[1] & 0x3F);
                p += 2;
            } else if (in(lead, 0xE0, 0xEF)) {
                // E0 excludes overlong forms, ED excludes the surrogates D800 to DFFF.
                const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
                const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
                if (left < 3 || !in(p[1], low, high) || !in(p[2], 0x80, 0xBF)) return invalid;
                *o++ = static_cast<char32_t>(lead & 0x0F) << 12 |
                       static_cast<char32_t>(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
                p += 3;
            } else if (in(lead, 0xF0, 0xF4)) {
                // F0 excludes overlong forms, F4 everything above U+10FFFF.
                const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
                const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
                if (left < 4 || !in(p[1], low, high) || !in(p[2], 0x80, 0xBF) ||
                    !in(p[3], 0x80, 0xBF))
                    return invalid;
                *o++ = static_cast<char32_t>(lead & 0x07) << 18 |
                       static_cast<char32_t>(p[1] & 0x3F) << 12 |
                       static_cast<char32_t>(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
                p += 4;
            } else {
                return invalid;  // a continuation byte, C0, C1 or F5 to FF as a lead
            }
            largest_lead = std::max(largest_lead, lead);
        } while (p != end && *p >= 0x80);
        run = ascii_run(p, end);
    }
    const char32_t widest = largest_lead >= 0xF0 ? 0x10000 : largest_lead >= 0xC4 ? 0x800 : 0xFF;
    return {TextKind::Utf8, static_cast<std::size_t>(o - out), widest};
}

namespace {

template <class Unit>
Unit* decode_into(std::string_view valid, Unit* out) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
    const auto* const end = p + valid.size();
    while (p != end) {
        const std::size_t run = ascii_run(p, end);
        for (std::size_t i = 0; i < run; ++i)
            out[i] = p[i];
        out += run;
        p += run;
        if (p == end) break;
        do {
            const unsigned char lead = *p;
            char32_t code;
            if (lead < 0xE0) {
                code = static_cast<char32_t>(lead & 0x1F) << 6 | (p[1] & 0x3F);
                p += 2;
            } else if (lead < 0xF0) {
                code = static_cast<char32_t>(lead & 0x0F) << 12 |
                       static_cast<char32_t>(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
                p += 3;
            } else {
                code = static_cast<char32_t>(lead & 0x07) << 18 |
                       static_cast<char32_t>(p[1] & 0x3F) << 12 |
                       static_cast<char32_t>(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
                p += 4;
            }
            *out++ = static_cast<Unit>(code);
        } while (p != end && *p >= 0x80);
    }
    return out;
}

}  // namespace

std::uint8_t* decode_utf8(std::string_view valid, std::uint8_t* out) noexcept {
    return decode_into(valid, out);
}
std::uint16_t* decode_utf8(std::string_view valid, std::uint16_t* out) noexcept {
    return decode_into(valid, out);
}
std::uint32_t* decode_utf8(std::string_view valid, std::uint32_t* out) noexcept {
    return decode_into(valid, out);
}

namespace {

template <class Unit>
std::size_t size_of(const Unit* units, std::size_t count) noexcept {
    std::size_t size = count;
    bool surrogate = false;
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t c = units[i];
        size += (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
        surrogate |= c - 0xD800 < 0x800;
    }
    return surrogate ? static_cast<std::size_t>(-1) : size;
}

template <class Unit>
char* encode(const Unit* units, std::size_t count, char* out) noexcept {
    auto* p = reinterpret_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t c = units[i];
        if (c < 0x80) {
            *p++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<unsigned char>(0xC0 | c >> 6);
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *p++ = static_cast<unsigned char>(0xE0 | c >> 12);
            *p++ = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            *p++ = static_cast<unsigned char>(0xF0 | c >> 18);
            *p++ = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    return reinterpret_cast<char*>(p);
}

// The one-pass form: a surrogate (U+D800 to U+DFFF, only in two- and four-byte units) has no UTF-8
// form. Runs of ASCII units go eight at a time where the unit is a byte.
template <class Unit>
char* encode_checked(const Unit* units, std::size_t count, char* out) noexcept {
    auto* p = reinterpret_cast<unsigned char*>(out);
    std::size_t i = 0;
    while (i < count) {
        if constexpr (sizeof(Unit) == 1) {
            if (count - i >= 8) {
                std::uint64_t word;
                std::memcpy(&word, units + i, 8);
                if ((word & 0x8080808080808080ULL) == 0) {
                    std::memcpy(p, &word, 8);
                    p += 8;
                    i += 8;
                    continue;
                }
            }
        }
        const char32_t c = units[i++];
        if (c < 0x80) {
            *p++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            p[0] = static_cast<unsigned char>(0xC0 | c >> 6);
            p[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            p += 2;
        } else if (c < 0x10000) {
            if (c - 0xD800 < 0x800) return nullptr;
            p[0] = static_cast<unsigned char>(0xE0 | c >> 12);
            p[1] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
            p[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            p += 3;
        } else {
            p[0] = static_cast<unsigned char>(0xF0 | c >> 18);
            p[1] = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
            p[2] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
            p[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            p += 4;
        }
    }
    return reinterpret_cast<char*>(p);
}

}  // namespace

char* encode_utf8_checked(const std::uint8_t* units, std::size_t count, char* out) noexcept {
    return encode_checked(units, count, out);
}
char* encode_utf8_checked(const std::uint16_t* units, std::size_t count, char* out) noexcept {
    return encode_checked(units, count, out);
}
char* encode_utf8_checked(const std::uint32_t* units, std::size_t count, char* out) noexcept {
    return encode_checked(units, count, out);
}

std::size_t utf8_size(const std::uint8_t* units, std::size_t count) noexcept {
    return size_of(units, count);
}
std::size_t utf8_size(const std::uint16_t* units, std::size_t count) noexcept {
    return size_of(units, count);
}
std::size_t utf8_size(const std::uint32_t* units, std::size_t count) noexcept {
    return size_of(units, count);
}
char* encode_utf8(const std::uint8_t* units, std::size_t count, char* out) noexcept {
    return encode(units, count, out);
}
char* encode_utf8(const std::uint16_t* units, std::size_t count, char* out) noexcept {
    return encode(units, count, out);
}
char* encode_utf8(const std::uint32_t* units, std::size_t count, char* out) noexcept {
    return encode(units, count, out);
}

namespace {

// The end of the next piece of `bytes`: `text_piece` bytes on, moved back to the start of the code
// point there (a well-formed sequence has at most three continuation bytes; where more follow one
// another the text is malformed, and any cut finds that).
std::size_t piece_end(std::string_view bytes) noexcept {
    if (bytes.size() <= text_piece) return bytes.size();
    for (std::size_t back = 0; back < 4; ++back) {
        if ((static_cast<unsigned char>(bytes[text_piece - back]) & 0xC0) != 0x80)
            return text_piece - back;
    }
    return text_piece;
}

template <class Unit>
Result<void, Stopped> decode_in_pieces(std::string_view valid, Unit* out, TickRef tick) noexcept {
    while (!valid.empty()) {
        const std::size_t end = piece_end(valid);
        out = decode_into(valid.substr(0, end), out);
        valid.remove_prefix(end);
        if (!valid.empty() && !tick()) return fail(Stopped{});
    }
    return {};
}

template <class Unit>
Result<std::size_t, Stopped> size_in_pieces(const Unit* units, std::size_t count,
                                            TickRef tick) noexcept {
    std::size_t size = 0;
    for (std::size_t at = 0; at < count; at += text_piece) {
        const std::size_t part = size_of(units + at, std::min(text_piece, count - at));
        if (part == static_cast<std::size_t>(-1)) return part;
        size += part;
        if (at + text_piece < count && !tick()) return fail(Stopped{});
    }
    return size;
}

template <class Unit>
Result<void, Stopped> encode_in_pieces(const Unit* units, std::size_t count, char* out,
                                       TickRef tick) noexcept {
    for (std::size_t at = 0; at < count; at += text_piece) {
        out = encode(units + at, std::min(text_piece, count - at), out);
        if (at + text_piece < count && !tick()) return fail(Stopped{});
    }
    return {};
}

}  // namespace

Result<Utf8Shape, Stopped> inspect_utf8(std::string_view bytes, TickRef tick) noexcept {
    Utf8Shape whole{TextKind::Ascii, 0, 0x7F};
    while (!bytes.empty()) {
        const std::size_t end = piece_end(bytes);
        const Utf8Shape shape = inspect_utf8(bytes.substr(0, end));
        if (shape.kind == TextKind::Invalid) return shape;
        if (shape.kind == TextKind::Utf8) whole.kind = TextKind::Utf8;
        whole.code_points += shape.code_points;
        whole.widest = std::max(whole.widest, shape.widest);
        bytes.remove_prefix(end);
        if (!bytes.empty() && !tick()) return fail(Stopped{});
    }
    return whole;
}

Result<void, Stopped> decode_utf8(std::string_view valid, std::uint8_t* out,
                                  TickRef tick) noexcept {
    return decode_in_pieces(valid, out, tick);
}
Result<void, Stopped> decode_utf8(std::string_view valid, std::uint16_t* out,
                                  TickRef tick) noexcept {
    return decode_in_pieces(valid, out, tick);
}
Result<void, Stopped> decode_utf8(std::string_view valid, std::uint32_t* out,
                                  TickRef tick) noexcept {
    return decode_in_pieces(valid, out, tick);
}
Result<std::size_t, Stopped> utf8_size(const std::uint8_t* units, std::size_t count,
                                       TickRef tick) noexcept {
    return size_in_pieces(units, count, tick);
}
Result<std::size_t, Stopped> utf8_size(const std::uint16_t* units, std::size_t count,
                                       TickRef tick) noexcept {
    return size_in_pieces(units, count, tick);
}
Result<std::size_t, Stopped> utf8_size(const std::uint32_t* units, std::size_t count,
                                       TickRef tick) noexcept {
    return size_in_pieces(units, count, tick);
}
Result<void, Stopped> encode_utf8(const std::uint8_t* units, std::size_t count, char* out,
                                  TickRef tick) noexcept {
    return encode_in_pieces(units, count, out, tick);
}
Result<void, Stopped> encode_utf8(const std::uint16_t* units, std::size_t count, char* out,
                                  TickRef tick) noexcept {
    return encode_in_pieces(units, count, out, tick);
}
Result<void, Stopped> encode_utf8(const std::uint32_t* units, std::size_t count, char* out,
                                  TickRef tick) noexcept {
    return encode_in_pieces(units, count, out, tick);
}

Result<void, Stopped> copy_bytes(char* out, const char* in, std::size_t size,
                                 TickRef tick) noexcept {
    for (std::size_t at = 0; at < size; at += text_piece) {
        std::memcpy(out + at, in + at, std::min(text_piece, size - at));
        if (at + text_piece < size && !tick()) return fail(Stopped{});
    }
    return {};
}

}  // namespace korvane
