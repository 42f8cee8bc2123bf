// The value tree: key order, the one-entry-per-key rule of Dict and DictBuilder, deep equality, and
// teardown of trees far deeper than the C stack could recurse through.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bencode/value.hpp"
#include "support.hpp"

namespace korvane::test {
namespace {

using namespace std::string_literals;
using bencode::compare_keys;
using bencode::Dict;
using bencode::DictBuilder;
using bencode::List;

std::vector<std::string> keys_of(const Dict& dict) {
    std::vector<std::string> keys;
    for (const auto& entry : dict.entries())
        keys.push_back(entry.key);
    return keys;
}

TEST(CompareKeys, UnsignedBytewiseWithShorterPrefixFirst) {
    struct Row {
        std::string a, b;
        int expected;
    };
    const Row rows[] = {
        {"", "", 0},          {"a", "a", 0},      {"a\0"s, "a\0"s, 0},    {"", "a", -1},
        {"", "\0"s, -1},      {"a", "a\0"s, -1},  // a proper prefix first, even before a NUL
        {"a", "b", -1},       {"ab", "b", -1},    // bytes decide before length
        {"\x7f", "\xff", -1},                     // unsigned: 0xFF is the largest byte
        {"\x01", "\x80", -1}, {"a\xff", "b", -1}, {"a\x7f", "a\x80", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(escaped(row.a) + " vs " + escaped(row.b));
        EXPECT_EQ(compare_keys(row.a, row.b), row.expected);
        EXPECT_EQ(compare_keys(row.b, row.a), -row.expected);
    }
}

TEST(DictInsert, KeepsEntriesInKeyOrder) {
    Dict map;
    for (const std::string& key : {"b"s, "a\0"s, "\xff"s, "a"s, ""s, "\x7f"s, "ab"s}) {
        EXPECT_FALSE(map.insert(key, integer(0)).has_value()) << escaped(key);
    }
    const std::vector<std::string> expected = {""s, "a"s, "a\0"s, "ab"s, "b"s, "\x7f"s, "\xff"s};
    EXPECT_EQ(keys_of(map), expected);
}

TEST(DictInsert, EqualKeyTakesNewValueAndHandsBackTheOld) {
    Dict map;
    ASSERT_FALSE(map.insert("b", integer(0)).has_value());
    ASSERT_FALSE(map.insert("a", integer(1)).has_value());
    const auto displaced = map.insert("a", integer(2));
    ASSERT_TRUE(displaced.has_value());
    EXPECT_EQ(*displaced, integer(1));
    EXPECT_EQ(Value(std::move(map)), dict("a", integer(2), "b", integer(0)));
}

// DictBuilder promises the outcome of one-by-one insertion for every arrival order. The shapes
// below reach its sorted fast path, the switch away from it part-way, and repeated keys on both
// sides of that switch.
TEST(DictBuilder, MatchesOneByOneInsertion) {
    std::mt19937 rng(20240517);
    // A small alphabet with prefixes, NUL and high bytes makes repeats and close keys frequent.
    const std::vector<std::string> alphabet = {""s,     "a"s,    "a\0"s,  "ab"s,      "b"s,
                                               "\x7f"s, "\x80"s, "\xff"s, "\xff\xff"s};
    auto part = [&] { return alphabet[rng() % alphabet.size()]; };
    auto random_key = [&] { return part() + part(); };
    auto ascending = [](const std::string& a, const std::string& b) {
        return compare_keys(a, b) < 0;
    };

    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<std::string> keys(rng() % 24);
        for (auto& key : keys)
            key = random_key();
        switch (trial % 4) {
            case 0:
                break;  // arrival in random order
            case 1:     // sorted, with runs of repeats
                std::sort(keys.begin(), keys.end(), ascending);
                break;
            case 2:  // sorted, then out of order from some point on
                std::sort(keys.begin(), keys.end(), ascending);
                keys.push_back(random_key());
                keys.push_back(random_key());
                break;
            case 3:  // descending
                std::sort(keys.rbegin(), keys.rend(), ascending);
                break;
        }

        Dict inserted;
        DictBuilder builder;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            (void)inserted.insert(keys[i], integer(static_cast<std::int64_t>(i)));
            builder.add(keys[i], integer(static_cast<std::int64_t>(i)));
        }
        Value expected(std::move(inserted));
        Value built(std::move(builder).finish());
        if (!(built == expected)) {
            std::string arrival;
            for (const auto& key : keys)
                arrival += escaped(key) + " ";
            FAIL() << "trial " << trial << ", keys " << arrival << "\n built    "
                   << testing::PrintToString(built) << "\n expected "
                   << testing::PrintToString(expected);
        }
    }
}

TEST(ValueEquality, ComparesKindsAndWholeSubtrees) {
    struct Row {
        const char* what;
        Value (*a)();
        Value (*b)();
        bool equal;
    };
    const Row rows[] = {
        {"equal integers", [] { return integer(INT64_MIN); }, [] { return integer(INT64_MIN); },
         true},
        {"integer vs its digits", [] { return integer(1); }, [] { return bytes("1"); }, false},
        {"bytes with NUL", [] { return bytes("a\0b"s); }, [] { return bytes("a\0c"s); }, false},
        {"empty list vs empty dict", [] { return list(); }, [] { return dict(); }, false},
        {"list lengths", [] { return list(integer(1)); },
         [] { return list(integer(1), integer(1)); }, false},
        {"list order", [] { return list(integer(1), integer(2)); },
         [] { return list(integer(2), integer(1)); }, false},
        {"dict keys", [] { return dict("a", integer(1)); }, [] { return dict("b", integer(1)); },
         false},
        {"dict values", [] { return dict("a", integer(1)); }, [] { return dict("a", integer(2)); },
         false},
        {"deep difference", [] { return list(dict("k", list(list(bytes("x"))))); },
         [] { return list(dict("k", list(list(bytes("y"))))); }, false},
        {"deep equal", [] { return list(dict("k", list(list(bytes("x")), dict()))); },
         [] { return list(dict("k", list(list(bytes("x")), dict()))); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.a() == row.b(), row.equal);
        EXPECT_EQ(row.b() == row.a(), row.equal);
    }
}

// Assigning a value its own child ("unwrap one level") must keep the child, although the old
// subtree that contains it is released by the same assignment.
TEST(ValueAssignment, FromOwnDescendant) {
    Value v = list(list(integer(1), bytes("x")), integer(2));
    v = std::move(v.list()[0]);
    EXPECT_EQ(v, list(integer(1), bytes("x")));

    Value scalar = list(list(integer(1)), bytes("kept"));
    scalar = std::move(scalar.list()[1]);  // the kind changes too
    EXPECT_EQ(scalar, bytes("kept"));

    Value nested = list(list(list(integer(3))));
    nested = std::move(nested.list()[0].list()[0]);
    EXPECT_EQ(nested, list(integer(3)));
}

constexpr std::size_t deep = 1'000'000;

TEST(DeepValue, BuiltDirectlyIsDestroyedComparedAndReplacedWithoutRecursion) {
    auto build = [](bool dicts, std::int64_t leaf) {
        Value v = integer(leaf);
        for (std::size_t i = 0; i < deep; ++i) {
            if (dicts) {
                Dict d;
                (void)d.insert("a", std::move(v));
                v = Value(std::move(d));
            } else {
                List l;
                l.push_back(std::move(v));
                v = Value(std::move(l));
            }
        }
        return v;
    };
    for (const bool dicts : {false, true}) {
        SCOPED_TRACE(dicts ? "dicts" : "lists");
        Value a = build(dicts, 7);
        Value b = build(dicts, 7);
        EXPECT_TRUE(a == b);
        EXPECT_FALSE(a == build(dicts, 8));  // differs only at the bottom
        a = integer(0);                      // assignment releases the old deep subtree
        EXPECT_FALSE(a == b);
    }  // destruction of `b`
}

}  // namespace
}  // namespace korvane::test
