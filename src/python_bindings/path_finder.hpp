// PathFinder: a builder for the grammar's walk that makes nothing and finds where the value at a
// path of keys and indexes lies in the input, and where some entries of a dictionary found there
// lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace korvane::python {

enum class ValueKind : unsigned char { None, Integer, String, List, Dict };

// One step of a path: a dictionary key (its bytes), a key that no bytes match (a str without a
// UTF-8 form), or a list index.
struct PathStep {
    enum class Kind : unsigned char { Key, UnmatchableKey, Index };
    Kind kind;
    std::string_view key;
    std::uint64_t index;
};

// Where a value lies: [start, end) as offsets into the input, its kind (None: no value found),
// how many items a list had, and an integer's value.
struct FoundValue {
    ValueKind kind;
    std::size_t start;
    std::size_t end;
    std::uint64_t items;
    std::int64_t integer;
};

// Answers for the value that bdecode would give at the path: where a key repeats, the last of its
// values counts (and what was found under an earlier one is forgotten), as in a dict.
//
// The walk is followed level by level: `found[level]` is the last value met so far that matches
// the path's first `level` steps (found[0] is the top-level value), valid for the levels below
// `known`; the values that enclose the walk's current position and match the path are the first
// `on_path` of them. Only the children of those values are compared with the path: every other
// event costs a comparison or two.
//
// With `members`, the children of the value found at the end of the path, when it is a dictionary,
// are compared with those keys too: `member_found[i]` is the last value of key `members[i]`.
class PathFinder {
  public:
    static constexpr bool wants_positions = true;

    // `found` has room for path.size() + 1 values, `member_found` for members.size(); both must
    // outlive the walk, and hold the answers after it.
    PathFinder(std::span<const PathStep> path, std::span<FoundValue> found,
               std::span<const std::string_view> members, std::span<FoundValue> member_found,
               const TickRef& tick) noexcept  // copied: a TickRef lvalue would bind as a callable
        : path_(path), found_(found), members_(members), member_found_(member_found), tick_(tick) {
        for (FoundValue& member : member_found_)
            member.kind = ValueKind::None;
    }
    PathFinder(const PathFinder&) = delete;
    PathFinder& operator=(const PathFinder&) = delete;

    // After a walk that succeeded: the number of leading path steps that found a value. The
    // value at the whole path is found_[path.size()] when this is path.size().
    std::size_t steps_found() const noexcept { return known_ - 1; }

    bool value_start(std::size_t offset) noexcept {
        const std::size_t level = depth_;
        const bool key_matched = std::exchange(key_matched_, false);
        if (level != on_path_) return true;  // the parent is not on the path (nor the root's)
        if (level != 0 && !child_matches(level - 1, key_matched, offset)) return true;
        found_[level] = FoundValue{ValueKind::None, offset, offset, 0, 0};
        known_ = level + 1;
        on_path_ = level + 1;
        if (level == path_.size()) {
            for (FoundValue& member : member_found_)
                member.kind = ValueKind::None;
        }
        return true;
    }

    bool value_end(std::size_t offset) noexcept {
        if (on_path_ == depth_ + 1) {
            found_[depth_].end = offset;
            on_path_ = depth_;
        } else if (member_open_ != no_member && depth_ == path_.size() + 1) {
            member_found_[member_open_].end = offset;
            member_open_ = no_member;
        }
        return true;
    }

    bool integer(std::int64_t value) noexcept {
        if (FoundValue* found = own_value()) {
            found->kind = ValueKind::Integer;
            found->integer = value;
        }
        return true;
    }
    bool string(std::string_view) noexcept {
        if (FoundValue* found = own_value()) found->kind = ValueKind::String;
        return true;
    }
    bool key(std::string_view bytes) noexcept {
        if (on_path_ != depth_) return true;  // not directly inside a value on the path
        const std::size_t parent = depth_ - 1;
        if (parent < path_.size()) {
            const PathStep& step = path_[parent];
            key_matched_ = step.kind == PathStep::Kind::Key && step.key == bytes;
        } else {
            for (std::size_t i = 0; i < members_.size(); ++i) {
                if (members_[i] == bytes) {
                    member_matched_ = i;
                    break;
                }
            }
        }
        return true;
    }
    std::uint64_t open_list() noexcept { return open(ValueKind::List); }
    std::uint64_t open_dict() noexcept { return open(ValueKind::Dict); }
    bool close_list(std::uint64_t) noexcept {
        --depth_;
        return true;
    }
    bool close_dict(std::uint64_t) noexcept {
        --depth_;
        return true;
    }

    bool tick() { return tick_(); }

  private:
    static constexpr std::size_t no_member = static_cast<std::size_t>(-1);

    // Whether the child of found_[parent] that starts now, at `offset`, matches the path's step
    // `parent` (`key_matched`: a dictionary's key just read did); a child of the value at the end
    // of the path may start one of the members instead.
    bool child_matches(std::size_t parent, bool key_matched, std::size_t offset) noexcept {
        FoundValue& container = found_[parent];
        if (parent == path_.size()) {
            if (member_matched_ != no_member) {
                member_open_ = std::exchange(member_matched_, no_member);
                member_found_[member_open_] = FoundValue{ValueKind::None, offset, offset, 0, 0};
            }
            return false;
        }
        if (container.kind == ValueKind::List) {
            const std::uint64_t index = container.items++;
            const PathStep& step = path_[parent];
            return step.kind == PathStep::Kind::Index && step.index == index;
        }
        return key_matched;
    }

    // The record that the value whose event comes now fills in: its own on the path or as a
    // member, or none.
    FoundValue* own_value() noexcept {
        if (on_path_ == depth_ + 1) return &found_[depth_];
        if (member_open_ != no_member && depth_ == path_.size() + 1) {
            return &member_found_[member_open_];
        }
        return nullptr;
    }

    std::uint64_t open(ValueKind kind) noexcept {
        if (FoundValue* found = own_value()) found->kind = kind;
        ++depth_;
        return 0;
    }

    std::span<const PathStep> path_;
    std::span<FoundValue> found_;
    std::span<const std::string_view> members_;
    std::span<FoundValue> member_found_;
    TickRef tick_;
    std::size_t depth_ = 0;     // containers open
    std::size_t on_path_ = 0;   // how many of found_ enclose the current position (see above)
    std::size_t known_ = 0;     // how many of found_ hold a value
    bool key_matched_ = false;  // the key just read is the path's next step
    std::size_t member_matched_ = no_member;  // the key just read is this member's
    std::size_t member_open_ = no_member;     // the member whose value is being read
};

}  // namespace korvane::python
