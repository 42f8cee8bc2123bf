// The writer: tokens in walk order become canonical bencode, dictionaries whose keys came out of
// order (or repeated) included, at any depth, with storage that grows or runs out.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bencode/writer.hpp"
#include "support.hpp"

namespace korvane::test {
namespace {

using bencode::Writer;

// Storage on the heap that can be told to refuse growing past a size.
class TestStorage {
  public:
    explicit TestStorage(std::size_t limit = static_cast<std::size_t>(-1),
                         std::size_t ticks = static_cast<std::size_t>(-1))
        : limit_(limit), ticks_left_(ticks) {}
    TestStorage(const TestStorage&) = delete;
    ~TestStorage() { std::free(data_); }

    char* data() noexcept { return data_; }
    std::size_t capacity() const noexcept { return capacity_; }
    char* grow(std::size_t used, std::size_t wanted) noexcept {
        if (wanted > limit_) return nullptr;
        // The smallest growth, so that every write crosses a boundary somewhere; large outputs
        // double, so that a test of many tokens does not copy its output for each.
        if (wanted > 4096) wanted = std::max(wanted, 2 * capacity_);
        void* moved = std::realloc(data_, wanted);
        if (moved == nullptr) return nullptr;
        static_cast<void>(used);
        data_ = static_cast<char*>(moved);
        capacity_ = wanted;
        return data_;
    }

    // Says yes `ticks` times (as constructed), then asks the writer to stop.
    bool tick() noexcept {
        ++ticks_;
        if (ticks_left_ == 0) return false;
        --ticks_left_;
        return true;
    }
    std::size_t ticks() const noexcept { return ticks_; }

  private:
    std::size_t limit_;
    std::size_t ticks_left_;
    std::size_t ticks_ = 0;
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// A walk, as tokens: "l", "d", "el" and "ed" (closing a list or a dictionary), "i<n>", "s<bytes>"
// and "k<key>".
using Tokens = std::vector<std::string>;

template <class Storage>
bool write(Writer<Storage>& writer, const Tokens& tokens) {
    for (const std::string& t : tokens) {
        const std::string rest = t.substr(t[0] == 'e' ? 2 : 1);
        bool ok = true;
        if (t == "l")
            ok = writer.open_list();
        else if (t == "d")
            ok = writer.open_dict();
        else if (t == "el")
            ok = writer.close_list();
        else if (t == "ed")
            ok = writer.close_dict();
        else if (t[0] == 'i')
            ok = writer.integer(std::stoll(rest));
        else if (t[0] == 's')
            ok = writer.string(rest.data(), rest.size());
        else if (t[0] == 'k')
            ok = writer.key(rest.data(), rest.size());
        else
            ADD_FAILURE() << "bad token " << t;
        if (!ok) return false;
    }
    return true;
}

std::string output(const Tokens& tokens, bool* assembled = nullptr) {
    TestStorage storage;
    Writer writer(storage);
    EXPECT_TRUE(write(writer, tokens));
    if (assembled != nullptr) *assembled = writer.needs_assembly();
    if (!writer.needs_assembly()) return std::string(writer.data(), writer.size());
    std::string out(writer.size(), '\0');
    auto size = writer.assemble_into(out.data());
    EXPECT_TRUE(size.ok());
    out.resize(size.value());
    return out;
}

struct Row {
    Tokens tokens;
    std::string expected;
    bool assembled;
};

TEST(Writer, WritesCanonicalBencode) {
    const Row rows[] = {
        {{"i0"}, "i0e", false},
        {{"i-9223372036854775808"}, "i-9223372036854775808e", false},
        {{"i9223372036854775807"}, "i9223372036854775807e", false},
        {{"s"}, "0:", false},
        {{"sspam"}, "4:spam", false},
        {{"l", "i1", "sx", "d", "ed", "el"}, "li1e1:xdee", false},
        // Keys in order need nothing more; a proper prefix sorts first.
        {{"d", "ka", "i1", "kab", "i2", "kb", "i3", "ed"}, "d1:ai1e2:abi2e1:bi3ee", false},
        // Out of order: put in order at the end.
        {{"d", "kb", "i1", "ka", "i2", "ed"}, "d1:ai2e1:bi1ee", true},
        {{"d", "kb", "i1", "kab", "i2", "ka", "i3", "ed"}, "d1:ai3e2:abi2e1:bi1ee", true},
        {{"d", "k\xff", "i1", "k\x7f", "i2", "ed"}, "d1:\x7fi2e1:\xffi1ee", true},
        // Equal keys: the one written last gives the value, the other is dropped whole.
        {{"d", "ka", "i1", "ka", "i2", "ed"}, "d1:ai2ee", true},
        {{"d", "kb", "l", "i1", "el", "ka", "i2", "kb", "i3", "ed"}, "d1:ai2e1:bi3ee", true},
        {{"d", "kb", "d", "kz", "i1", "ky", "i2", "ed", "kb", "i3", "ka", "i4", "ed"},
         "d1:ai4e1:bi3ee",
         true},
        // Reordered dictionaries inside reordered entries, inside lists, beside ordered ones.
        {{"d",  "kb", "d",  "ky", "i1", "kx", "i2", "ed", "ka", "l",  "d",
          "kd", "i3", "kc", "i4", "ed", "d",  "ke", "i5", "ed", "el", "ed"},
         "d1:ald1:ci4e1:di3eed1:ei5eee1:bd1:xi2e1:yi1eee",
         true},
        {{"l", "d", "kb", "i1", "ka", "i2", "ed", "i3", "d", "kd", "i4", "kc", "i5", "ed", "el"},
         "ld1:ai2e1:bi1eei3ed1:ci5e1:di4eee",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(escaped(row.expected));
        bool assembled = false;
        EXPECT_EQ(escaped(output(row.tokens, &assembled)), escaped(row.expected));
        EXPECT_EQ(assembled, row.assembled);
    }
}

// 100,000 levels of dictionaries whose keys come out of order: every level is reordered, and the
// output is still made in one copy (a quadratic one would take minutes here).
TEST(Writer, ReordersDeepNestingInLinearTime) {
    constexpr int depth = 100'000;
    Tokens tokens;
    std::string expected;
    for (int i = 0; i < depth; ++i) {
        tokens.insert(tokens.end(), {"d", "kb", "i1", "ka"});
        expected += "d1:a";
    }
    tokens.push_back("i0");
    expected += "i0e";
    for (int i = 0; i < depth; ++i) {
        tokens.push_back("ed");
        expected += "1:bi1ee";
    }
    EXPECT_TRUE(output(tokens) == expected);
}

// A large dictionary put in order, and its final copy, look at the storage's tick in between, and
// stop when it says so.
TEST(Writer, PutsLargeDictionariesInOrderInSteps) {
    constexpr int count = 200'000;
    Tokens tokens = {"l", "d"};
    for (int i = count; i-- > 0;) {
        tokens.push_back("k" + std::to_string(1'000'000 + i));
        tokens.push_back("i" + std::to_string(i));
    }
    tokens.insert(tokens.end(), {"ed", "el"});
    {
        TestStorage storage;
        Writer writer(storage);
        ASSERT_TRUE(write(writer, tokens));
        std::string out(writer.size(), '\0');
        const std::size_t before = storage.ticks();
        auto size = writer.assemble_into(out.data());
        ASSERT_TRUE(size.ok());
        out.resize(size.value());
        EXPECT_GT(before, 5U);               // while the entries were put in order
        EXPECT_GT(storage.ticks(), before);  // and during the copy
        EXPECT_EQ(out.substr(0, 20), "ld7:1000000i0e7:1000");
    }
    for (const std::size_t allowed : {0, 3}) {
        TestStorage storage(static_cast<std::size_t>(-1), allowed);
        Writer writer(storage);
        EXPECT_FALSE(write(writer, tokens));
        EXPECT_EQ(storage.ticks(), allowed + 1);
    }
}

// A string written into room for its longest form: its length is exact whether or not it has
// fewer digits than the room's, as a value or a key, and a fill that fails leaves nothing.
TEST(Writer, WritesStringsUpToARoom) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 0}, {9, 9}, {10, 9}, {10, 10}, {100, 99}, {100, 7}, {1000, 999}, {12345, 10}};
    for (const auto& [most, size] : cases) {
        for (const bool as_key : {false, true}) {
            SCOPED_TRACE(std::to_string(most) + " " + std::to_string(size) + " " +
                         std::to_string(as_key));
            TestStorage storage;
            Writer writer(storage);
            const std::string content(size, 'x');
            const auto fill = [&](char* out) noexcept {
                std::memcpy(out, content.data(), size);
                return out + size;
            };
            ASSERT_TRUE(writer.open_dict());
            if (!as_key) {
                ASSERT_TRUE(writer.key("k", 1));
            }
            ASSERT_TRUE(writer.string_up_to(most, as_key, fill));
            if (as_key) {
                ASSERT_TRUE(writer.integer(1));
            }
            const auto refused = [](char*) noexcept -> char* { return nullptr; };
            ASSERT_FALSE(writer.string_up_to(most, as_key, refused));
            const std::string written = std::to_string(size) + ":" + content;
            EXPECT_EQ(std::string(writer.data(), writer.size()),
                      as_key ? "d" + written + "i1e" : "d1:k" + written);
        }
    }
}

TEST(Writer, ReportsStorageThatCannotGrow) {
    const Tokens tokens = {"l", "sxxxxxxxxxx", "d", "kb", "i1", "ka", "i2", "ed", "el"};
    const std::size_t full = std::string("l10:xxxxxxxxxxd1:bi1e1:ai2eee").size();
    for (std::size_t limit = 0; limit < full; ++limit) {
        TestStorage storage(limit);
        Writer writer(storage);
        EXPECT_FALSE(write(writer, tokens)) << limit;
    }
    TestStorage storage(full + 21);  // room for the writer's own reservation
    Writer writer(storage);
    EXPECT_TRUE(write(writer, tokens));
}

}  // namespace
}  // namespace korvane::test
