// The decoder's frame stack: kinds and builder numbers come back as they went in, at a byte a
// level for small numbers.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "bencode/frame_stack.hpp"

namespace korvane::test {
namespace {

using bencode::ContainerKind;
using bencode::FrameStack;

TEST(FrameStack, GivesBackKindsAndNumbersInReverse) {
    const std::vector<std::pair<ContainerKind, std::uint64_t>> levels = {
        {ContainerKind::List, 0},
        {ContainerKind::Dict, 1},
        {ContainerKind::Dict, 126},
        {ContainerKind::List, 127},  // the first that needs more
        {ContainerKind::Dict, 128},
        {ContainerKind::List, 0x0102030405060708 >> 8},
        {ContainerKind::Dict, FrameStack::max_payload},
        {ContainerKind::List, 5},
    };
    FrameStack frames;
    for (const auto& [kind, payload] : levels) {
        ASSERT_TRUE(frames.push(kind, payload));
        EXPECT_EQ(frames.top_kind(), kind);
    }
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.top_kind(), level->first);
        EXPECT_EQ(frames.pop(), level->second);
    }
    EXPECT_TRUE(frames.empty());
}

// A million levels, alternating kinds, small and large numbers mixed.
TEST(FrameStack, HoldsAMillionLevels) {
    FrameStack frames;
    const auto payload = [](std::uint64_t i) { return i % 5 == 0 ? i * 1000 : i % 100; };
    for (std::uint64_t i = 0; i < 1'000'000; ++i)
        ASSERT_TRUE(frames.push(i % 2 ? ContainerKind::Dict : ContainerKind::List, payload(i)));
    for (std::uint64_t i = 1'000'000; i-- > 0;) {
        ASSERT_EQ(frames.top_kind(), i % 2 ? ContainerKind::Dict : ContainerKind::List);
        ASSERT_EQ(frames.pop(), payload(i));
    }
    EXPECT_TRUE(frames.empty());
}

}  // namespace
}  // namespace korvane::test
