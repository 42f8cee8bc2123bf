// The decoder's rules: what each kind of value accepts, the exact error for each kind of malformed
// input, and what is left unread.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bencode/decode.hpp"
#include "support.hpp"

namespace korvane::test {
namespace {

using namespace std::string_literals;
using bencode::decode;
using bencode::DecodeError;
using bencode::DecodeFailure;

TEST(DecodeMessages, EachErrorHasItsOwnFixedText) {
    const std::pair<DecodeError, std::string_view> rows[] = {
        {DecodeError::EmptyInput, "Empty input"},
        {DecodeError::UnknownTypePrefix, "Unknown type prefix"},
        {DecodeError::MissingColon, "Missing ':'"},
        {DecodeError::InvalidLengthDigit, "Invalid digit in length"},
        {DecodeError::NotEnoughBytes, "Not enough bytes for string"},
        {DecodeError::MissingIntegerEnd, "Missing 'e' for integer"},
        {DecodeError::EmptyInteger, "Empty integer"},
        {DecodeError::NegativeLeadingZeros, "Negative leading zeros are not allowed"},
        {DecodeError::LeadingZeros, "Leading zeros are not allowed"},
        {DecodeError::InvalidUtf8, "Invalid UTF-8"},
        {DecodeError::InvalidInteger, "Invalid integer"},
        {DecodeError::UnterminatedList, "Missing 'e' to terminate list"},
        {DecodeError::UnterminatedDictionary, "Missing 'e' to terminate dictionary"},
        {DecodeError::NonStringKey, "Dictionary key must be a string"},
    };
    static_assert(std::size(rows) == bencode::decode_error_count);
    std::set<DecodeError> seen;
    for (const auto& [error, text] : rows) {
        EXPECT_EQ(bencode::message(error), text);
        seen.insert(error);
    }
    EXPECT_EQ(seen.size(), std::size(rows));
}

struct Accepted {
    std::string input;
    Value (*expected)();
    std::string rest;
};

TEST(Decode, AcceptsWellFormedValues) {
    const Accepted rows[] = {
        // Integers: an optional sign, no leading zeros, the whole signed 64-bit range.
        {"i0e", [] { return integer(0); }, ""},
        {"i-7e", [] { return integer(-7); }, ""},
        {"i42e", [] { return integer(42); }, ""},
        {"i+5e", [] { return integer(5); }, ""},
        // The zero rules look at the raw first two bytes only.
        {"i+05e", [] { return integer(5); }, ""},
        {"i+0e", [] { return integer(0); }, ""},
        {"i9223372036854775807e", [] { return integer(INT64_MAX); }, ""},
        {"i-9223372036854775808e", [] { return integer(INT64_MIN); }, ""},
        // Byte strings: any content, leading zeros in the length allowed.
        {"0:", [] { return bytes(""); }, ""},
        {"03:abc", [] { return bytes("abc"); }, ""},
        {"4:spamXYZ", [] { return bytes("spam"); }, "XYZ"},
        {"7:\0:e9i\xff\n"s, [] { return bytes("\0:e9i\xff\n"s); }, ""},
        {"1::", [] { return bytes(":"); }, ""},
        // Lists.
        {"le", [] { return list(); }, ""},
        {"li1ei2ee", [] { return list(integer(1), integer(2)); }, ""},
        {"llelee", [] { return list(list(), list()); }, ""},
        {"l1:xd1:ai1eee", [] { return list(bytes("x"), dict("a", integer(1))); }, ""},
        // Dictionaries: keys sorted whatever their input order; the last of a repeated key wins.
        {"de", [] { return dict(); }, ""},
        {"d0:i1ee", [] { return dict("", integer(1)); }, ""},
        {"d1:b1:x1:a1:ye", [] { return dict("a", bytes("y"), "b", bytes("x")); }, ""},
        {"d1:a1:x1:a1:ye", [] { return dict("a", bytes("y")); }, ""},
        {"d1:ai1e1:bi2e1:ai3ee", [] { return dict("a", integer(3), "b", integer(2)); }, ""},
        {"d1:kld1:ai1eedeee", [] { return dict("k", list(dict("a", integer(1)), dict())); }, ""},
        // One value only: what follows is handed back unread.
        {"i1ei2e", [] { return integer(1); }, "i2e"},
        {"lee", [] { return list(); }, "e"},
        {"dexyz", [] { return dict(); }, "xyz"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(escaped(row.input));
        auto decoded = decode(row.input);
        ASSERT_TRUE(decoded.ok()) << describe(decoded.error());
        EXPECT_EQ(decoded.value().value, row.expected());
        EXPECT_EQ(decoded.value().rest, row.rest);
    }
}

// Integers of every length up to and past the 64-bit range, with either sign, at the very end of
// the input and with bytes after them: eight digits are read at once where eight bytes can be, and
// the result must not depend on where the number falls against that.
TEST(Decode, IntegersOfEveryLengthAndPosition) {
    for (int length = 1; length <= 21; ++length) {
        std::string digits;
        for (int i = 0; i < length; ++i)
            digits += static_cast<char>('1' + (i * 7) % 9);
        for (const std::string sign : {"", "-", "+"}) {
            for (const std::string after : {"", "e", "1:x", "i1eli2ee"}) {
                const std::string input = "i" + sign + digits + "e" + after;
                SCOPED_TRACE(input);
                auto decoded = decode(input);
                // In range: fewer than 19 digits, or 19 that compare no higher than the limit.
                const std::string limit =
                    sign == "-" ? "9223372036854775808" : "9223372036854775807";
                if (digits.size() < 19 || (digits.size() == 19 && digits <= limit)) {
                    ASSERT_TRUE(decoded.ok()) << describe(decoded.error());
                    const std::uint64_t magnitude = std::stoull(digits);
                    const auto value =
                        static_cast<std::int64_t>(sign == "-" ? 0 - magnitude : magnitude);
                    EXPECT_EQ(decoded.value().value, integer(value));
                    EXPECT_EQ(decoded.value().rest, after);
                } else {
                    ASSERT_FALSE(decoded.ok());
                    EXPECT_EQ(std::get<DecodeError>(decoded.error()), DecodeError::InvalidInteger);
                }
            }
        }
    }
}

// The order of dictionary entries is part of equality, but check it by name as well.
TEST(Decode, DictionaryEntriesComeOutInKeyOrder) {
    auto decoded = decode(
        "d1:b1:x2:ab1:z1:a1:y0:0:1:\xff"
        "0:1:\x7f"
        "0:e");
    ASSERT_TRUE(decoded.ok());
    std::vector<std::string> keys;
    for (const auto& entry : decoded.value().value.dict().entries())
        keys.push_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "ab", "b", "\x7f", "\xff"}));
}

struct Rejected {
    std::string input;
    DecodeError error;
    std::string diagnostic = "";  // what standard output receives before the failure
};

TEST(Decode, RejectsMalformedInputWithTheRightError) {
    const Rejected rows[] = {
        {"", DecodeError::EmptyInput},
        // Integers.
        {"ie", DecodeError::EmptyInteger},
        {"i-0e", DecodeError::NegativeLeadingZeros},
        {"i-01e", DecodeError::NegativeLeadingZeros},
        {"i00e", DecodeError::LeadingZeros},
        {"i01e", DecodeError::LeadingZeros},
        {"i-e", DecodeError::InvalidInteger},
        {"i+e", DecodeError::InvalidInteger},
        {"i--5e", DecodeError::InvalidInteger},
        {"i 5e", DecodeError::InvalidInteger},
        {"i5 e", DecodeError::InvalidInteger},
        {"i1x2e", DecodeError::InvalidInteger},
        {"i-+5e", DecodeError::InvalidInteger},
        {"i1.0e", DecodeError::InvalidInteger},
        {"i9223372036854775808e", DecodeError::InvalidInteger},
        {"i-9223372036854775809e", DecodeError::InvalidInteger},
        {"i99999999999999999999999e", DecodeError::InvalidInteger},
        {"i12", DecodeError::MissingIntegerEnd},
        {"i", DecodeError::MissingIntegerEnd},
        // A body that fails to parse reports InvalidUtf8 only when it is not UTF-8 at all.
        {"i1\xff"
         "e",
         DecodeError::InvalidUtf8},
        {"i1\xc3\xa9"
         "e",
         DecodeError::InvalidInteger},
        {"i0\xff"
         "e",
         DecodeError::LeadingZeros},  // the zero rule comes first
        // Byte strings. A length beyond the input fails however large it is declared, and one
        // beyond 64 bits must not wrap around to something small (2^64 + 1 would read "a").
        {"3:ab", DecodeError::NotEnoughBytes},
        {"1:", DecodeError::NotEnoughBytes},
        {"4294967296:abc", DecodeError::NotEnoughBytes},
        {"99999999999999999999:x", DecodeError::NotEnoughBytes},
        {"18446744073709551615:a", DecodeError::NotEnoughBytes},
        {"18446744073709551616:a", DecodeError::NotEnoughBytes},
        {"18446744073709551617:a", DecodeError::NotEnoughBytes},
        {"3abc", DecodeError::MissingColon},
        {"3", DecodeError::MissingColon},
        {"l3abce", DecodeError::MissingColon},
        {"3a:xyz", DecodeError::InvalidLengthDigit},
        {"-1:a", DecodeError::UnknownTypePrefix, "45\n"},
        {"+3:abc", DecodeError::UnknownTypePrefix, "43\n"},
        // Lists.
        {"l", DecodeError::UnterminatedList},
        {"li1e", DecodeError::UnterminatedList},
        {"lle", DecodeError::UnterminatedList},
        {"lli1xeee", DecodeError::InvalidInteger},  // the innermost error, unchanged
        {"lx", DecodeError::UnknownTypePrefix, "120\n"},
        // Dictionaries. After a key the value is read at once, so a missing one is reported as
        // that value's own error.
        {"d", DecodeError::UnterminatedDictionary},
        {"d1:ai1e", DecodeError::UnterminatedDictionary},
        {"d1:a", DecodeError::EmptyInput},
        {"d1:ae", DecodeError::UnknownTypePrefix, "101\n"},
        {"di1ei2ee", DecodeError::NonStringKey},
        {"dlee", DecodeError::NonStringKey},
        {"ddei1ee", DecodeError::NonStringKey},
        {"d1:ai1ei2ei3ee", DecodeError::NonStringKey},
        {"d1:ad1:bl1:xi1xeee", DecodeError::InvalidInteger},
        // A first byte that starts no value.
        {"x", DecodeError::UnknownTypePrefix, "120\n"},
        {"e", DecodeError::UnknownTypePrefix, "101\n"},
        {"\xff", DecodeError::UnknownTypePrefix, "255\n"},
        {"\0"s, DecodeError::UnknownTypePrefix, "0\n"},
    };
    for (const auto& row : rows) {
        StdoutCapture capture;
        auto decoded = decode(row.input);
        const std::string output = capture.release();

        SCOPED_TRACE(escaped(row.input));
        EXPECT_EQ(escaped(output), escaped(row.diagnostic));
        ASSERT_FALSE(decoded.ok());
        const auto* error = std::get_if<DecodeError>(&decoded.error());
        ASSERT_NE(error, nullptr) << describe(decoded.error());
        EXPECT_EQ(*error, row.error) << "got " << bencode::message(*error);
    }
}

}  // namespace
}  // namespace korvane::test
