// Decoder and encoder together: random trees survive a round trip and encode canonically,
// non-canonical input re-encodes to the canonical form, and very deep or very wide input works
// even on a small stack.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "bencode/decode.hpp"
#include "bencode/encode.hpp"
#include "support.hpp"

namespace korvane::test {
namespace {

using namespace std::string_literals;
using bencode::decode;
using bencode::DecodeError;
using bencode::encode;

// Random trees of every kind. Byte content favours the bytes that mean something in bencode or
// sit at the ends of the byte range; keys come from a small pool so that repeats happen.
class TreeGenerator {
  public:
    explicit TreeGenerator(std::uint64_t seed) : rng_(seed) {}

    Value tree() { return make(0); }

  private:
    static constexpr int max_depth = 7;

    Value make(int depth) {
        switch (pick(depth >= max_depth ? 2 : 4)) {
            case 0:
                return integer(random_integer());
            case 1:
                return bytes(random_bytes(pick(8) == 0 ? 300 : 12));
            case 2: {
                Value out = list();
                for (auto n = width(); n > 0; --n)
                    out.list().push_back(make(depth + 1));
                return out;
            }
            default: {
                bencode::Dict out;
                for (auto n = width(); n > 0; --n) {
                    (void)out.insert(random_bytes(3), make(depth + 1));
                }
                return Value(std::move(out));
            }
        }
    }

    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    std::size_t width() { return pick(10) == 0 ? pick(30) : pick(5); }

    std::int64_t random_integer() {
        constexpr std::int64_t special[] = {
            0, 1, -1, 9, 10, -10, INT64_MAX, INT64_MIN, INT64_MIN + 1, INT64_MAX - 1};
        switch (pick(3)) {
            case 0:
                return special[pick(std::size(special))];
            case 1:
                return static_cast<std::int64_t>(pick(2000)) - 1000;
            default:
                return static_cast<std::int64_t>(rng_());
        }
    }

    std::string random_bytes(std::size_t max_length) {
        static constexpr char meaningful[] = {'\0', '\xff', '\x80', '\x7f', 'e', 'i',
                                              'l',  'd',    ':',    '-',    '0', '9'};
        std::string out(pick(max_length + 1), '\0');
        for (char& c : out) {
            c = pick(2) == 0 ? meaningful[pick(std::size(meaningful))] : static_cast<char>(rng_());
        }
        return out;
    }

    std::mt19937_64 rng_;
};

// The generator is deterministic, so a second tree from the same seed stands in for a copy
// (values are move-only, and encode consumes its argument).
TEST(RoundTrip, RandomTreesDecodeToThemselvesAndEncodeCanonically) {
    for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Value original = TreeGenerator(seed).tree();
        auto encoded = encode(TreeGenerator(seed).tree());
        ASSERT_TRUE(encoded.ok());

        auto decoded = decode(encoded.value());
        ASSERT_TRUE(decoded.ok()) << describe(decoded.error()) << " in "
                                  << escaped(encoded.value());
        EXPECT_TRUE(decoded.value().rest.empty());
        EXPECT_EQ(decoded.value().value, original);

        auto reencoded = encode(std::move(decoded.value().value));
        ASSERT_TRUE(reencoded.ok());
        EXPECT_EQ(escaped(reencoded.value()), escaped(encoded.value()));
    }
}

// An encoding is complete only at its last byte, so every shorter prefix must fail without a
// diagnostic line (all its bytes start values), and anything after it is left unread. Each
// prefix sits in a heap block of exactly its size, so a read past the end shows under ASan.
TEST(RoundTrip, EveryProperPrefixFailsAndTrailingBytesAreLeft) {
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto encoded = encode(TreeGenerator(seed).tree());
        ASSERT_TRUE(encoded.ok());
        const std::string& full = encoded.value();
        if (full.size() > 2000) continue;

        for (std::size_t length = 0; length < full.size(); ++length) {
            const auto block = std::make_unique<char[]>(length);
            std::copy_n(full.data(), length, block.get());
            StdoutCapture capture;
            auto decoded = decode(std::string_view(block.get(), length));
            const std::string output = capture.release();
            ASSERT_FALSE(decoded.ok()) << "prefix " << escaped(full.substr(0, length));
            ASSERT_TRUE(std::holds_alternative<DecodeError>(decoded.error()));
            ASSERT_EQ(output, "");
        }

        const std::string extended = full + "i1e";
        auto decoded = decode(extended);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded.value().rest, "i1e");
    }
}

TEST(RoundTrip, NonCanonicalInputReencodesCanonically) {
    const std::pair<std::string, std::string> rows[] = {
        {"i+05e", "i5e"},
        {"i+0e", "i0e"},
        {"03:abc", "3:abc"},
        {"000:", "0:"},
        {"d1:bi1e1:ai2ee", "d1:ai2e1:bi1ee"},
        {"d1:ai1e1:ai2ee", "d1:ai2ee"},
        {"d1:bi1e1:ai2e1:bi3ee", "d1:ai2e1:bi3ee"},
        {"d1:\xff"
         "0:1:\x7f"
         "0:0:0:e",
         "d0:0:1:\x7f"
         "0:1:\xff"
         "0:e"},
        {"ld2:zzi+1e2:aa02:xyei-3ee", "ld2:aa2:xy2:zzi1eei-3ee"},
        {"d1:kd1:yle1:xlee1:kdee", "d1:kdee"},
    };
    for (const auto& [input, canonical] : rows) {
        SCOPED_TRACE(escaped(input));
        auto decoded = decode(input);
        ASSERT_TRUE(decoded.ok()) << describe(decoded.error());
        auto encoded = encode(std::move(decoded.value().value));
        ASSERT_TRUE(encoded.ok());
        EXPECT_EQ(escaped(encoded.value()), escaped(canonical));
    }
}

constexpr std::size_t deep = 1'000'000;
constexpr std::size_t small_stack = 256 * 1024;

// Decode, encode and destroy a deep but canonical input.
void round_trip_deep(const std::string& input) {
    auto decoded = decode(input);
    ASSERT_TRUE(decoded.ok()) << describe(decoded.error());
    EXPECT_TRUE(decoded.value().rest.empty());
    auto encoded = encode(std::move(decoded.value().value));
    ASSERT_TRUE(encoded.ok());
    EXPECT_TRUE(encoded.value() == input);
}

// A failing decode must tear down everything already built, however deep.
void reject_deep(const std::string& input, DecodeError expected) {
    auto decoded = decode(input);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), bencode::DecodeFailure(expected)) << describe(decoded.error());
}

TEST(DeepNesting, MillionLevelsRoundTrip) {
    for (const std::string& input : {nested_lists(deep), nested_dicts(deep)}) {
        SCOPED_TRACE(input.substr(0, 8));
        round_trip_deep(input);
        run_on_small_stack(small_stack, [&] { round_trip_deep(input); });
    }
}

TEST(DeepNesting, MillionLevelsFailCleanly) {
    const std::string lists = nested_lists(deep);
    const std::string dicts = nested_dicts(deep);
    run_on_small_stack(small_stack, [&] {
        reject_deep(std::string(deep, 'l'), DecodeError::UnterminatedList);
        reject_deep(lists.substr(0, lists.size() - 1), DecodeError::UnterminatedList);
        reject_deep(dicts.substr(0, dicts.size() - 1), DecodeError::UnterminatedDictionary);
        reject_deep(std::string(deep, 'l') + "i1xe", DecodeError::InvalidInteger);
    });
}

// Keys that arrive in descending order must not make the decoder quadratic; it must simply finish.
TEST(WideDictionary, ReverseOrderedKeysDecodeSorted) {
    constexpr int count = 200'000;
    auto entry = [](int i) {
        char key[16];
        std::snprintf(key, sizeof key, "k%06d", i);
        return "7:" + std::string(key) + "i" + std::to_string(i) + "e";
    };
    std::string descending = "d";
    std::string ascending = "d";
    for (int i = 0; i < count; ++i) {
        descending += entry(count - 1 - i);
        ascending += entry(i);
    }
    descending += "e";
    ascending += "e";

    auto decoded = decode(descending);
    ASSERT_TRUE(decoded.ok()) << describe(decoded.error());
    const auto& entries = decoded.value().value.dict().entries();
    ASSERT_EQ(entries.size(), std::size_t{count});
    EXPECT_EQ(entries.front().key, "k000000");
    EXPECT_EQ(entries.front().value, integer(0));
    EXPECT_EQ(entries.back().key, "k199999");
    EXPECT_EQ(entries.back().value, integer(count - 1));

    auto encoded = encode(std::move(decoded.value().value));
    ASSERT_TRUE(encoded.ok());
    EXPECT_TRUE(encoded.value() == ascending);
}

}  // namespace
}  // namespace korvane::test
