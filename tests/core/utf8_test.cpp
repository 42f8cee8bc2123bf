// Strict UTF-8: classification (including the wide ASCII skip at every alignment), measuring and
// decoding into code units.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "support.hpp"

namespace korvane::test {
namespace {

using namespace std::string_literals;

const char* name(TextKind kind) {
    switch (kind) {
        case TextKind::Ascii:
            return "Ascii";
        case TextKind::Utf8:
            return "Utf8";
        case TextKind::Invalid:
            return "Invalid";
    }
    return "?";
}

struct Row {
    std::string bytes;
    TextKind kind;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"", TextKind::Ascii},
        {"\0"s, TextKind::Ascii},
        {"hello\x7f", TextKind::Ascii},
        // The smallest and largest value of each sequence length.
        {"\xc2\x80", TextKind::Utf8},
        {"\xdf\xbf", TextKind::Utf8},
        {"\xe0\xa0\x80", TextKind::Utf8},
        {"\xef\xbf\xbf", TextKind::Utf8},
        {"\xf0\x90\x80\x80", TextKind::Utf8},
        {"\xf4\x8f\xbf\xbf", TextKind::Utf8},
        // Around the surrogate range.
        {"\xed\x9f\xbf", TextKind::Utf8},
        {"\xee\x80\x80", TextKind::Utf8},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", TextKind::Utf8},
        // Overlong forms.
        {"\xc0\x80", TextKind::Invalid},
        {"\xc1\xbf", TextKind::Invalid},
        {"\xe0\x80\x80", TextKind::Invalid},
        {"\xe0\x9f\xbf", TextKind::Invalid},
        {"\xf0\x80\x80\x80", TextKind::Invalid},
        {"\xf0\x8f\xbf\xbf", TextKind::Invalid},
        // Encoded surrogates.
        {"\xed\xa0\x80", TextKind::Invalid},
        {"\xed\xbf\xbf", TextKind::Invalid},
        // Above U+10FFFF.
        {"\xf4\x90\x80\x80", TextKind::Invalid},
        {"\xf5\x80\x80\x80", TextKind::Invalid},
        // Truncated sequences, at the end and followed by ASCII.
        {"\xc3", TextKind::Invalid},
        {"\xe2\x82", TextKind::Invalid},
        {"\xf0\x9f\x98", TextKind::Invalid},
        {"\xe2\x82x", TextKind::Invalid},
        {"\xf0\x9f\x98x", TextKind::Invalid},
        // Continuation bytes where a lead is expected.
        {"\x80", TextKind::Invalid},
        {"\xbf", TextKind::Invalid},
        {"\xc3\xa9\xa9", TextKind::Invalid},
        // Bytes that never occur.
        {"\xf5", TextKind::Invalid},
        {"\xf8\x88\x80\x80\x80", TextKind::Invalid},
        {"\xfe", TextKind::Invalid},
        {"\xff", TextKind::Invalid},
        // A bad continuation after a good lead.
        {"\xc3\x28", TextKind::Invalid},
        {"\xe2\x28\xa1", TextKind::Invalid},
        {"\xf0\x9f\x28\x80", TextKind::Invalid},
    };
    return table;
}

TEST(Utf8, ClassifiesSequences) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(escaped(row.bytes));
        EXPECT_STREQ(name(classify_utf8(row.bytes)), name(row.kind));
        EXPECT_EQ(is_valid_utf8(row.bytes), row.kind != TextKind::Invalid);
    }
}

// ASCII on either side never changes the verdict, so each sequence is moved through every offset
// of the eight-byte words (and every start address alignment) that the ASCII skip reads.
TEST(Utf8, VerdictIndependentOfPositionAndAlignment) {
    for (const auto& row : rows()) {
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after : {0, 1, 7, 8, 9}) {
                for (std::size_t misalign = 0; misalign < 8; misalign += 3) {
                    const std::string buffer = std::string(misalign, '#') +
                                               std::string(before, 'a') + row.bytes +
                                               std::string(after, 'z');
                    const std::string_view text = std::string_view(buffer).substr(misalign);
                    SCOPED_TRACE(escaped(text));
                    EXPECT_STREQ(name(classify_utf8(text)), name(row.kind));
                }
            }
        }
    }
}

// The length checks must use the end of the view, not the memory behind it: here the bytes just
// past the view would complete the cut-off sequence. The buffer is a heap block of exactly its
// size, so that a scan which runs past the view also runs off the block where ASan sees it.
TEST(Utf8, SequenceCutOffByTheEndOfTheViewIsInvalid) {
    for (const std::string sequence : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        for (std::size_t before = 0; before <= 9; ++before) {
            const std::string content = std::string(before, 'a') + sequence;
            const auto buffer = std::make_unique<char[]>(content.size());
            std::copy(content.begin(), content.end(), buffer.get());
            for (std::size_t cut = 1; cut < sequence.size(); ++cut) {
                const std::string_view text(buffer.get(), before + cut);
                SCOPED_TRACE(escaped(text));
                EXPECT_EQ(classify_utf8(text), TextKind::Invalid);
            }
        }
    }
}

// One high byte anywhere in a long ASCII run must be seen, whichever word and lane it falls in.
TEST(Utf8, FindsSingleHighByteAnywhereInAsciiRun) {
    for (std::size_t length = 1; length <= 40; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            std::string text(length, 'q');
            text[at] = '\x80';
            SCOPED_TRACE("length " + std::to_string(length) + ", at " + std::to_string(at));
            EXPECT_EQ(classify_utf8(text), TextKind::Invalid);
            if (at + 1 < length) {
                text[at] = '\xc3';
                text[at + 1] = '\xa9';
                EXPECT_EQ(classify_utf8(text), TextKind::Utf8);
            }
        }
    }
}

// Valid text is counted and sized by its widest code point, and decodes into units of that width
// (and any wider one) through every alignment of the ASCII runs around it.
TEST(Utf8, CountsSizesAndDecodesValidText) {
    struct Text {
        std::string bytes;
        std::u32string code_points;
        std::size_t unit;  // the narrowest unit that holds them all
    };
    const Text texts[] = {
        {"", U"", 1},
        {"spam", U"spam", 1},
        {"caf\xc3\xa9", U"caf\u00e9", 1},
        {"\xc3\xbf\xc2\x80", U"\u00ff\u0080", 1},
        {"\xc4\x80", U"\u0100", 2},
        {"\xe0\xa0\x80x\xef\xbf\xbf", U"\u0800x\uffff", 2},
        {"\xe6\x97\xa5\xe6\x9c\xac", U"\u65e5\u672c", 2},
        {"a\xf0\x9f\x98\x80\xc3\xa9", U"a\U0001f600\u00e9", 4},
        {"\xf4\x8f\xbf\xbf", U"\U0010ffff", 4},
    };
    for (const Text& text : texts) {
        for (std::size_t before : {0, 1, 15, 16, 17, 31}) {
            const std::string bytes = std::string(before, 'a') + text.bytes + "zz";
            const std::u32string expected = std::u32string(before, U'a') + text.code_points + U"zz";
            SCOPED_TRACE(escaped(bytes));
            const Utf8Shape shape = inspect_utf8(bytes);
            ASSERT_NE(shape.kind, TextKind::Invalid);
            EXPECT_EQ(shape.code_points, expected.size());
            const std::size_t unit = shape.widest <= 0xFF ? 1 : shape.widest <= 0xFFFF ? 2 : 4;
            EXPECT_EQ(unit, text.unit);
            EXPECT_EQ(shape.kind == TextKind::Ascii, shape.widest <= 0x7F);
            std::vector<std::uint32_t> wide(expected.size());
            decode_utf8(bytes, wide.data());
            EXPECT_TRUE(std::equal(wide.begin(), wide.end(), expected.begin()));
            // And back: the units' UTF-8 form is the text itself.
            ASSERT_EQ(utf8_size(wide.data(), wide.size()), bytes.size());
            std::string again(bytes.size(), '\0');
            EXPECT_EQ(encode_utf8(wide.data(), wide.size(), again.data()),
                      again.data() + again.size());
            EXPECT_EQ(escaped(again), escaped(bytes));
            if (unit <= 2) {
                std::vector<std::uint16_t> half(expected.size());
                decode_utf8(bytes, half.data());
                EXPECT_TRUE(std::equal(half.begin(), half.end(), expected.begin()));
            }
            if (unit == 1) {
                std::vector<std::uint8_t> narrow(expected.size());
                decode_utf8(bytes, narrow.data());
                EXPECT_TRUE(std::equal(narrow.begin(), narrow.end(), expected.begin()));
            }
        }
    }
}

// Code units that are surrogates have no UTF-8 form, wherever they stand.
TEST(Utf8, SurrogateUnitsHaveNoUtf8Form) {
    constexpr auto none = static_cast<std::size_t>(-1);
    for (const std::uint16_t surrogate :
         std::initializer_list<std::uint16_t>{0xD800, 0xDBFF, 0xDC00, 0xDFFF}) {
        const std::uint16_t half[] = {'a', surrogate, 0x00E9};
        EXPECT_EQ(utf8_size(half, 3), none);
        const std::uint32_t wide[] = {0x1F600, 'b', surrogate};
        EXPECT_EQ(utf8_size(wide, 3), none);
    }
    const std::uint16_t around[] = {0xD7FF, 0xE000};
    EXPECT_EQ(utf8_size(around, 2), 6U);
}

}  // namespace
}  // namespace korvane::test
