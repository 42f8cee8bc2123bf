// Decimal numbers as the format writes them: ASCII digits, most significant first, no sign, no
// leading zeros, no padding.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvane::bencode {

// The magnitude as unsigned, so that the most negative value needs no negation in signed
// arithmetic (which would overflow).
inline std::uint64_t magnitude(std::int64_t n) noexcept {
    return n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
}

// From the bit length: 1233 / 4096 is just under log10(2), so `guess` is the number of digits or
// one less, and one comparison with a power of ten settles it (the first entry is 0, so that 0 to
// 7, whose guess is 0, count one digit).
inline std::size_t decimal_digits(std::uint64_t n) noexcept {
    static constexpr std::uint64_t powers[20] = {0,
                                                 10,
                                                 100,
                                                 1'000,
                                                 10'000,
                                                 100'000,
                                                 1'000'000,
                                                 10'000'000,
                                                 100'000'000,
                                                 1'000'000'000,
                                                 10'000'000'000,
                                                 100'000'000'000,
                                                 1'000'000'000'000,
                                                 10'000'000'000'000,
                                                 100'000'000'000'000,
                                                 1'000'000'000'000'000,
                                                 10'000'000'000'000'000,
                                                 100'000'000'000'000'000,
                                                 1'000'000'000'000'000'000,
                                                 10'000'000'000'000'000'000U};
    const auto bits = static_cast<std::size_t>(std::bit_width(n | 1));
    const std::size_t guess = (bits * 1233) >> 12;
    return guess + (n >= powers[guess] ? 1 : 0);
}

namespace detail {

inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void write_pair(char* out, std::uint32_t pair) noexcept {
    std::memcpy(out, digit_pairs + static_cast<std::size_t>(pair) * 2, 2);
}

// Exactly eight digits, leading zeros included: the two halves and their pairs come from
// divisions that do not wait on one another.
inline void write_eight(char* out, std::uint32_t n) noexcept {
    const std::uint32_t high = n / 10'000;
    const std::uint32_t low = n % 10'000;
    write_pair(out, high / 100);
    write_pair(out + 2, high % 100);
    write_pair(out + 4, low / 100);
    write_pair(out + 6, low % 100);
}

}  // namespace detail

// Writes `n` at `out` and returns the end of what was written. Eight digits at a time from the
// right, then pairs: the lengths and sizes of a torrent have six to twelve digits, Unix times ten,
// and no number more than twenty.
inline char* write_decimal(char* out, std::uint64_t n) noexcept {
    char* const end = out + decimal_digits(n);
    char* p = end;
    while (n >= 100'000'000) {
        p -= 8;
        detail::write_eight(p, static_cast<std::uint32_t>(n % 100'000'000));
        n /= 100'000'000;
    }
    auto rest = static_cast<std::uint32_t>(n);
    while (rest >= 100) {
        p -= 2;
        detail::write_pair(p, rest % 100);
        rest /= 100;
    }
    if (rest >= 10) {
        detail::write_pair(p - 2, rest);
    } else {
        *--p = static_cast<char>('0' + rest);
    }
    return end;
}

}  // namespace korvane::bencode
