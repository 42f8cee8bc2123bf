// Strict UTF-8 classification: a word-at-a-time skip over ASCII runs, then the byte ranges of the
// Unicode standard's table of well-formed sequences for everything else.
#include "utf8.hpp"

#include <cstdint>
#include <cstring>

namespace korvane {

namespace {

constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

inline bool in(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

}  // namespace

TextKind classify_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    bool ascii = true;
    while (p != end) {
        // Skip ASCII eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if (word & high_bits) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        ascii = false;
        const std::ptrdiff_t left = end - p;
        if (in(lead, 0xC2, 0xDF)) {
            if (left < 2 || !in(p[1], 0x80, 0xBF)) return TextKind::Invalid;
            p += 2;
        } else if (in(lead, 0xE0, 0xEF)) {
            // E0 excludes overlong forms, ED excludes the surrogates D800 to DFFF.
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            if (left < 3 || !in(p[1], low, high) || !in(p[2], 0x80, 0xBF)) return TextKind::Invalid;
            p += 3;
        } else if (in(lead, 0xF0, 0xF4)) {
            // F0 excludes overlong forms, F4 everything above U+10FFFF.
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            if (left < 4 || !in(p[1], low, high) || !in(p[2], 0x80, 0xBF) ||
                !in(p[3], 0x80, 0xBF)) {
                return TextKind::Invalid;
            }
            p += 4;
        } else {
            return TextKind::Invalid;  // a continuation byte, C0, C1 or F5 to FF as a lead
        }
    }
    return ascii ? TextKind::Ascii : TextKind::Utf8;
}

}  // namespace korvane
