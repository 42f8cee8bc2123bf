// FrameStack: the decoder's stack of open containers, one byte per level in the common case.
//
// Design note. Hostile input can open a container with every byte ("lllll..."), so the memory kept
// per open container bounds what such input costs: at one byte a level, ten million open lists
// take ten megabytes. Each level holds its container's kind and a number that the builder handed
// over when the container opened and gets back when it closes (the Python builder keeps there how
// far back its container's items start). Numbers below 127 share the byte with the kind; larger
// ones, which need dozens of items before the container in its parent and so over a hundred bytes
// of input, take seven bytes more: eight bytes a level at the very most.
//
//   a number below 127:   ... [k|nnnnnnn]                          one byte
//   any other:            ... [n0][n1][n2][n3][n4][n5][n6][k|1111111]
//                             the number's low seven bytes, then the escape 0x7F
//   k: the kind bit (set for a dictionary). The innermost level's last byte ends the stack, so
//   the top's kind is always the last byte's high bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/growable.hpp"

namespace korvane::bencode {

enum class ContainerKind : unsigned char { List, Dict };

class FrameStack {
  public:
    bool empty() const noexcept { return bytes_.empty(); }

    // The largest number a level can keep, far beyond any count of items in memory.
    static constexpr std::uint64_t max_payload = (std::uint64_t{1} << 56) - 1;

    // False when memory for the level cannot be had; nothing is pushed then. `payload` must not
    // exceed max_payload.
    [[nodiscard]] bool push(ContainerKind kind, std::uint64_t payload) noexcept {
        const auto kind_bit = static_cast<unsigned char>(kind == ContainerKind::Dict ? 0x80 : 0);
        if (payload < escape) {
            return bytes_.push_back(static_cast<unsigned char>(kind_bit | payload));
        }
        if (!bytes_.reserve_more(wide_bytes + 1)) return false;
        for (std::size_t i = 0; i < wide_bytes; ++i)
            bytes_.push_back_reserved(static_cast<unsigned char>(payload >> (8 * i)));
        bytes_.push_back_reserved(static_cast<unsigned char>(kind_bit | escape));
        return true;
    }

    // The innermost level's kind; the stack must not be empty.
    ContainerKind top_kind() const noexcept {
        return (bytes_[bytes_.size() - 1] & 0x80) != 0 ? ContainerKind::Dict : ContainerKind::List;
    }

    // Removes the innermost level and returns its payload; the stack must not be empty.
    std::uint64_t pop() noexcept {
        const unsigned char last = bytes_.pop_back();
        const std::uint64_t small = last & escape;
        if (small != escape) return small;
        bytes_.truncate(bytes_.size() - wide_bytes);
        std::uint64_t payload = 0;
        for (std::size_t i = 0; i < wide_bytes; ++i)
            payload |= static_cast<std::uint64_t>(bytes_.data()[bytes_.size() + i]) << (8 * i);
        return payload;
    }

  private:
    static constexpr std::uint64_t escape = 0x7F;
    static constexpr std::size_t wide_bytes = 7;

    Growable<unsigned char, 64> bytes_;
};

}  // namespace korvane::bencode
