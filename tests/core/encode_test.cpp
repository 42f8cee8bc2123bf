// The encoder's output for hand-built trees, and the agreement of its measuring and writing walks.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bencode/encode.hpp"
#include "support.hpp"

namespace korvane::test {
namespace {

using namespace std::string_literals;

struct Row {
    Value (*value)();
    std::string expected;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // Integers, with the decimal length changing at 10 and the extremes.
        {[] { return integer(0); }, "i0e"},
        {[] { return integer(-1); }, "i-1e"},
        {[] { return integer(9); }, "i9e"},
        {[] { return integer(10); }, "i10e"},
        {[] { return integer(-10); }, "i-10e"},
        {[] { return integer(1'000'000'000'000'000'000); }, "i1000000000000000000e"},
        {[] { return integer(INT64_MAX); }, "i9223372036854775807e"},
        {[] { return integer(INT64_MIN); }, "i-9223372036854775808e"},
        // Byte strings: the length prefix across its digit boundaries, the content unchanged.
        {[] { return bytes(""); }, "0:"},
        {[] { return bytes("123456789"); }, "9:123456789"},
        {[] { return bytes("0123456789"); }, "10:0123456789"},
        {[] { return bytes(std::string(100, 'x')); }, "100:" + std::string(100, 'x')},
        {[] { return bytes("a:e1\0\0i"s); }, "7:a:e1\0\0i"s},
        {[] { return bytes("\xff\x80"); }, "2:\xff\x80"},
        // Containers.
        {[] { return list(); }, "le"},
        {[] { return dict(); }, "de"},
        {[] { return list(integer(1), list(bytes("x")), dict()); }, "li1el1:xedee"},
        {[] { return dict("k", list(dict("a", integer(1)), dict())); }, "d1:kld1:ai1eedeee"},
        {[] { return list(list(list())); }, "llleee"},
        // Keys in unsigned byte order, a prefix first, the empty key before all others.
        {[] { return dict("b", integer(1), "a", integer(1), "ab", integer(1)); },
         "d1:ai1e2:abi1e1:bi1ee"},
        {[] { return dict("\xff", integer(1), "\x7f", integer(2)); }, "d1:\x7fi2e1:\xffi1ee"},
        {[] { return dict("a", integer(1), "", integer(2)); }, "d0:i2e1:ai1ee"},
        {[] { return dict("a\0"s, integer(1), "a", integer(2)); }, "d1:ai2e2:a\0i1ee"s},
    };
    return table;
}

TEST(Encode, WritesCanonicalBencode) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(escaped(row.expected));
        auto encoded = bencode::encode(row.value());
        ASSERT_TRUE(encoded.ok());
        EXPECT_EQ(escaped(encoded.value()), escaped(row.expected));
    }
}

// Every byte string's length is written without leading zeros, around each change in the number
// of digits.
TEST(Encode, WritesEveryLengthExactly) {
    for (const std::size_t length : {0, 1, 9, 10, 99, 100, 1000, 12345}) {
        const std::string content(length, '\xee');
        auto encoded = bencode::encode(bytes(content));
        ASSERT_TRUE(encoded.ok());
        EXPECT_EQ(encoded.value(), std::to_string(length) + ":" + content) << length;
    }
}

}  // namespace
}  // namespace korvane::test
