// Strict UTF-8: a skip over ASCII runs sixteen bytes at a time, the byte ranges of the Unicode
// standard's table of well-formed sequences for everything else, and decoding into code units.
#include "utf8.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane {

namespace {

// Inclusive range test; every check against the table of well-formed sequences goes through it.
inline bool in(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// The length of the run of ASCII bytes at `p`, which is how most text (and every key) begins.
inline std::size_t ascii_run(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char* const start = p;
#if defined(__SSE2__)
    while (end - p >= 16) {
        // movemask sets bit i when byte i has its high bit set, so the lowest set bit is the first
        // non-ASCII byte. For "ab" followed by C3 A9, bit 2 is the lowest set bit and the run is
        // 2.
        const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (high != 0)
            return static_cast<std::size_t>(p - start) + static_cast<unsigned>(__builtin_ctz(high));
        p += 16;
    }
#endif
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t word;
        // memcpy reads the word without any alignment requirement on p.
        std::memcpy(&word, p, sizeof word);
        // A word with any high bit stops this scan without saying which byte it was; the byte loop
        // below finds the exact position.
        if ((word & high_bits) != 0) break;
        p += 8;
    }
    // Also covers the tail of fewer than eight bytes, and every byte when there is no SSE2.
    while (p != end && *p < 0x80)
        ++p;
    return static_cast<std::size_t>(p - start);
}

}  // namespace

// Counts code points and finds the widest class in one pass. Any malformed sequence returns
// Invalid with zero count and width. Empty input gives Ascii with 0 code points and 0x7F as
// widest.
Utf8Shape inspect_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    std::size_t code_points = 0;
    char32_t widest = 0;
    const auto invalid = Utf8Shape{TextKind::Invalid, 0, 0};
    for (;;) {
        const std::size_t run = ascii_run(p, end);
        p += run;
        code_points += run;
        if (p == end) break;
        const unsigned char lead = *p;
        // Checking left first makes a sequence cut short by the end of input fail before p[1] to
        // p[3] are read.
        const std::ptrdiff_t left = end - p;
        char32_t code;
        // C2 as the lowest lead rules out the overlong two-byte forms led by C0 and C1. Example:
        // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        if (in(lead, 0xC2, 0xDF)) {
            if (left < 2 || !in(p[1], 0x80, 0xBF)) return invalid;
            code = static_cast<char32_t>(lead & 0x1F) << 6 | (p[1] & 0x3F);
            p += 2;
        } else if (in(lead, 0xE0, 0xEF)) {
            // E0 excludes overlong forms, ED excludes the surrogates D800 to DFFF.
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            if (left < 3 || !in(p[1], low, high) || !in(p[2], 0x80, 0xBF)) return invalid;
            code = 0x800;
            p += 3;
        } else if (in(lead, 0xF0, 0xF4)) {
            // F0 excludes overlong forms, F4 everything above U+10FFFF.
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            if (left < 4 || !in(p[1], low, high) || !in(p[2], 0x80, 0xBF) || !in(p[3], 0x80, 0xBF))
                return invalid;
            code = 0x10000;  // every four-byte sequence needs the widest units
            p += 4;
        } else {
            return invalid;  // a continuation byte, C0, C1 or F5 to FF as a lead
        }
        // Only the width class matters: every three-byte sequence needs two-byte units, every
        // four-byte one four, so they count as their class's smallest code point.
        if (code > widest) widest = code;
        ++code_points;
    }
    // widest stays 0 only when every byte was ASCII; 0x7F is then reported as the widest.
    if (widest == 0) return {TextKind::Ascii, code_points, 0x7F};
    return {TextKind::Utf8, code_points, widest};
}

namespace {

// Precondition: valid has passed inspect_utf8. Leads are told apart by range alone, and p[1] to
// p[3] are read without bounds checks. out needs room for the code point count. The final
// static_cast keeps only the low bits, so Unit must hold the widest code point.
template <class Unit>
void decode_into(std::string_view valid, Unit* out) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
    const auto* const end = p + valid.size();
    while (p != end) {
        const std::size_t run = ascii_run(p, end);
        for (std::size_t i = 0; i < run; ++i)
            out[i] = p[i];
        out += run;
        p += run;
        if (p == end) break;
        const unsigned char lead = *p;
        char32_t code;
        // After validation only the leads C2 to DF fall below E0, so this branch always reads
        // exactly two bytes.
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
    }
}

}  // namespace

// Each overload forwards to one template instance; the unit width decides which code points can be
// stored.
void decode_utf8(std::string_view valid, std::uint8_t* out) noexcept {
    decode_into(valid, out);
}
void decode_utf8(std::string_view valid, std::uint16_t* out) noexcept {
    decode_into(valid, out);
}
void decode_utf8(std::string_view valid, std::uint32_t* out) noexcept {
    decode_into(valid, out);
}

namespace {

template <class Unit>
std::size_t size_of(const Unit* units, std::size_t count) noexcept {
    // Starts at one byte per unit and adds one for each threshold crossed. For example, 0x20AC
    // crosses 0x80 and 0x800, giving three bytes.
    std::size_t size = count;
    bool surrogate = false;
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t c = units[i];
        size += (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
        // In unsigned arithmetic, values below D800 wrap around to large numbers, so this one
        // comparison is true exactly for D800 to DFFF. Units of one byte never reach it.
        surrogate |= c - 0xD800 < 0x800;
    }
    // An all-ones size marks input holding a surrogate, which has no UTF-8 form. The loop still
    // scans every unit before deciding.
    return surrogate ? static_cast<std::size_t>(-1) : size;
}

template <class Unit>
char* encode(const Unit* units, std::size_t count, char* out) noexcept {
    // Expects units that utf8_size accepted and room in out for the size it returned; the result
    // points one past the last byte written.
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

}  // namespace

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

}  // namespace korvane
