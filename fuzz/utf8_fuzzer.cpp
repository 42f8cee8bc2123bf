// Fuzz target for the UTF-8 inspection and decoding, against a slow, code-point-at-a-time
// reference written straight from RFC 3629's definition: decode each sequence, reject overlong
// forms, surrogates and anything above U+10FFFF; valid text must be counted, sized and decoded to
// exactly the reference's code points.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace {

// The kind, and for valid text its code points.
korvane::TextKind reference(std::string_view bytes, std::vector<char32_t>& code_points) {
    bool ascii = true;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            code_points.push_back(lead);
            ++i;
            continue;
        }
        ascii = false;
        std::size_t length;
        std::uint32_t code;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return korvane::TextKind::Invalid;
        }
        if (i + length > bytes.size()) return korvane::TextKind::Invalid;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return korvane::TextKind::Invalid;
            code = (code << 6) | (next & 0x3F);
        }
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return korvane::TextKind::Invalid;
        }
        code_points.push_back(code);
        i += length;
    }
    return ascii ? korvane::TextKind::Ascii : korvane::TextKind::Utf8;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

// The width class of a code point: what decides a str's code units.
int width(char32_t c) {
    return c <= 0x7F ? 0 : c <= 0xFF ? 1 : c <= 0xFFFF ? 2 : 4;
}

// Decoding gives the reference's code points, and encoding them again gives the bytes back.
template <class Unit>
void check_decoding(std::string_view bytes, const std::vector<char32_t>& expected) {
    std::vector<Unit> units(expected.size());
    korvane::decode_utf8(bytes, units.data());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (units[i] != expected[i]) std::abort();
    }
    if (korvane::utf8_size(units.data(), units.size()) != bytes.size()) std::abort();
    std::string again(bytes.size(), '\0');
    korvane::encode_utf8(units.data(), units.size(), again.data());
    if (again != bytes) std::abort();
    // The one-pass encoder, into room for the longest form, agrees.
    std::string once(korvane::utf8_most(sizeof(Unit), units.size()), '\0');
    const char* end = korvane::encode_utf8_checked(units.data(), units.size(), once.data());
    if (end == nullptr || std::string_view(once.data(), end - once.data()) != bytes) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<char32_t> code_points;
    const korvane::TextKind kind = reference(bytes, code_points);
    const korvane::Utf8Shape shape = korvane::inspect_utf8(bytes);
    if (shape.kind != kind) std::abort();
    // The check that converts as it goes finds the same, and the reference's code points.
    std::vector<char32_t> converted(bytes.size());
    const korvane::Utf8Shape once = korvane::decode_utf8_checked(bytes, converted.data());
    if (once.kind != kind) std::abort();
    if (kind == korvane::TextKind::Invalid) return 0;
    if (once.code_points != shape.code_points || once.widest != shape.widest) std::abort();
    if (kind == korvane::TextKind::Utf8 &&
        !std::equal(code_points.begin(), code_points.end(), converted.begin()))
        std::abort();
    char32_t widest = 0;
    for (const char32_t c : code_points)
        widest = std::max(widest, c);
    if (shape.code_points != code_points.size() || width(shape.widest) != width(widest))
        std::abort();
    if (widest <= 0xFF) check_decoding<std::uint8_t>(bytes, code_points);
    if (widest <= 0xFFFF) check_decoding<std::uint16_t>(bytes, code_points);
    check_decoding<std::uint32_t>(bytes, code_points);
    return 0;
}
