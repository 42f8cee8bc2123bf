// Decimal numbers as the format writes them: ASCII digits, most significant first, no sign, no
// leading zeros, no padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvane::bencode {

// The magnitude as unsigned, so that the most negative value needs no negation in signed
// arithmetic (which would overflow).
inline std::uint64_t magnitude(std::int64_t n) noexcept {
    return n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
}

inline std::size_t decimal_digits(std::uint64_t n) noexcept {
    std::size_t digits = 1;
    for (;;) {
        if (n < 10) return digits;
        if (n < 100) return digits + 1;
        if (n < 1000) return digits + 2;
        if (n < 10000) return digits + 3;
        n /= 10000;
        digits += 4;
    }
}

// Writes `n` at `out` and returns the end of what was written. Two digits per division: a
// torrent's lengths and sizes have six to twelve.
inline char* write_decimal(char* out, std::uint64_t n) noexcept {
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char* const end = out + decimal_digits(n);
    char* p = end;
    while (n >= 100) {
        const auto pair = static_cast<std::size_t>(n % 100) * 2;
        n /= 100;
        p -= 2;
        std::memcpy(p, pairs + pair, 2);
    }
    if (n >= 10) {
        p -= 2;
        std::memcpy(p, pairs + static_cast<std::size_t>(n) * 2, 2);
    } else {
        *--p = static_cast<char>('0' + n);
    }
    return end;
}

}  // namespace korvane::bencode
