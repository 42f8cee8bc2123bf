// The order of dictionary keys: unsigned byte-wise, a proper prefix first.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

namespace korvane::bencode {

// Three-way comparison of two keys as unsigned bytes (so 0xFF sorts after 0x7F); a proper prefix
// sorts first. Inline: the decoder and the writer compare every key with the one before it.
inline int compare_keys(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    if (common != 0) {
        if (const int c = std::memcmp(a.data(), b.data(), common); c != 0) return c < 0 ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace korvane::bencode
