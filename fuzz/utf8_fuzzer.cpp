// Fuzz target for the UTF-8 classifier, against a slow, code-point-at-a-time reference written
// straight from RFC 3629's definition: decode each sequence, reject overlong forms, surrogates and
// anything above U+10FFFF.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bencode/utf8.hpp"

namespace {

korvane::TextKind reference(std::string_view bytes) {
    bool ascii = true;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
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
        i += length;
    }
    return ascii ? korvane::TextKind::Ascii : korvane::TextKind::Utf8;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (korvane::classify_utf8(bytes) != reference(bytes)) std::abort();
    return 0;
}
