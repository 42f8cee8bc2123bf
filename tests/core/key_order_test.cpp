// Putting a dictionary's entries in key order: ascending keys, the last of equal keys kept, in
// steps that the caller's tick can stop.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bencode/key_order.hpp"

namespace korvane::test {
namespace {

using bencode::KeyedPlace;

// Enough entries for several sorted runs and merge passes, each key many times over.
std::vector<std::string> shuffled_keys(std::size_t count, std::size_t distinct) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i)
        keys.push_back("key-" + std::to_string(i % distinct));
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    return keys;
}

Growable<KeyedPlace> places_of(const std::vector<std::string>& keys) {
    Growable<KeyedPlace> places;
    EXPECT_TRUE(places.reserve_more(keys.size()));
    for (std::size_t i = 0; i < keys.size(); ++i)
        places.push_back_reserved(bencode::keyed_place(keys[i], i));
    return places;
}

TEST(KeyOrder, KeepsTheLastOfEqualKeysInKeyOrder) {
    for (const std::size_t count : {0, 1, 5, 16384, 16385, 100'000}) {
        SCOPED_TRACE(count);
        const auto keys = shuffled_keys(count, 777);
        auto places = places_of(keys);
        std::size_t ticks = 0;
        auto tick = [&] { return ++ticks, true; };
        auto kept = bencode::order_by_key(places, TickRef(tick));
        ASSERT_TRUE(kept.ok());
        // What one-by-one insertion into a sorted map gives.
        std::vector<std::pair<std::string, std::size_t>> expected;
        for (std::size_t i = 0; i < keys.size(); ++i)
            expected.emplace_back(keys[i], i);
        // By key, ties by position: the pairs' own order (std::stable_sort would do, but Debian
        // 12's libstdc++ implements it with a function that clang deprecates under C++20).
        std::sort(expected.begin(), expected.end());
        std::vector<std::pair<std::string, std::size_t>> last;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i + 1 == expected.size() || expected[i].first != expected[i + 1].first)
                last.push_back(expected[i]);
        }
        ASSERT_EQ(kept.value(), last.size());
        for (std::size_t i = 0; i < last.size(); ++i) {
            EXPECT_EQ(places[i].key, last[i].first);
            EXPECT_EQ(places[i].place, last[i].second);
        }
        EXPECT_EQ(ticks > 0, count >= 16384);
    }
}

TEST(KeyOrder, OrdersBytesUnsignedAndPrefixesFirst) {
    const std::vector<std::string> keys = {"b", "\xff", "ab", "", "a", "\x7f", "a"};
    auto places = places_of(keys);
    auto never = [] { return false; };
    auto kept = bencode::order_by_key(places, TickRef(never));  // too few to need a tick
    ASSERT_TRUE(kept.ok());
    std::vector<std::string> order;
    for (const KeyedPlace& entry : places)
        order.emplace_back(entry.key);
    EXPECT_EQ(order, (std::vector<std::string>{"", "a", "ab", "b", "\x7f", "\xff"}));
    EXPECT_EQ(places[1].place, 6U);  // the later "a"
}

TEST(KeyOrder, StopsWhenTheTickSaysSo) {
    const auto keys = shuffled_keys(100'000, 100'000);
    for (const std::size_t allowed : {0, 1, 5, 20}) {
        auto places = places_of(keys);
        std::size_t ticks = 0;
        auto tick = [&] { return ticks++ < allowed; };
        auto kept = bencode::order_by_key(places, TickRef(tick));
        ASSERT_FALSE(kept.ok());
        EXPECT_TRUE(std::holds_alternative<Stopped>(kept.error()));
        EXPECT_EQ(ticks, allowed + 1);
    }
}

}  // namespace
}  // namespace korvane::test
