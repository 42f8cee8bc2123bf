// The order of dictionary keys (unsigned byte-wise, a proper prefix first), and the one rule that
// puts a dictionary's entries in that order: ascending keys, and of equal keys the one that came
// last wins. The value tree, the writer and the Python layer's object builder all use it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <variant>

#include "common/growable.hpp"
#include "common/result.hpp"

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

// One entry of a dictionary being put in order: a view of its key, and its place among the
// entries as they came, which breaks ties between equal keys. The key's first eight bytes ride
// along as one big-endian number, which decides most comparisons without reaching into the keys,
// scattered over memory, whose reads would otherwise dominate the sort of a large dictionary.
struct KeyedPlace {
    std::uint64_t head;
    std::string_view key;
    std::size_t place;
};

inline KeyedPlace keyed_place(std::string_view key, std::size_t place) noexcept {
    unsigned char first[8] = {};
    std::memcpy(first, key.data(), std::min<std::size_t>(key.size(), 8));
    std::uint64_t head = 0;
    for (const unsigned char byte : first)
        head = head << 8 | byte;
    return {head, key, place};
}

inline bool key_order_less(const KeyedPlace& a, const KeyedPlace& b) noexcept {
    if (a.head != b.head) return a.head < b.head;
    const int by_key = compare_keys(a.key, b.key);
    return by_key != 0 ? by_key < 0 : a.place < b.place;
}

using OrderFailure = std::variant<OutOfMemory, Stopped>;

// Entries sorted, merged or gathered for sorting between two looks at the caller's tick.
inline constexpr std::size_t order_step = std::size_t{1} << 14;

// Puts `entries` (their places distinct) in key order, equal keys in the order of their places,
// then keeps of each run of equal keys only the last, moved to the front; returns how many are
// kept, which are the first that many of `entries`, in order. Takes a buffer as large as
// `entries` (OutOfMemory when it cannot be had); Stopped when `tick` asked to stop, with `entries`
// in some order.
Result<std::size_t, OrderFailure> order_by_key(Growable<KeyedPlace>& entries,
                                               TickRef tick) noexcept;

}  // namespace korvane::bencode
