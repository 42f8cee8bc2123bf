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
// event costs one comparison.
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

    // The events: each begins with the one comparison that tells an event of no interest, which
    // nearly every event is. Depths come from the walk, which keeps them anyway.
    bool value_start(std::size_t offset, std::size_t depth) noexcept {
        if (depth != on_path_) [[likely]]
            return true;  // the parent is not on the path (nor the root's)
        start_child(offset, depth);
        return true;
    }
    bool value_end(std::size_t offset, std::size_t depth) noexcept {
        if (depth >= end_limit_) [[likely]]
            return true;
        end_recorded(offset, depth);
        return true;
    }
    bool integer(std::int64_t value) noexcept {
        if (record_ != nullptr) [[unlikely]] {
            record_->integer = value;
            take_kind(ValueKind::Integer);
        }
        return true;
    }
    bool string(std::string_view) noexcept {
        if (record_ != nullptr) [[unlikely]]
            take_kind(ValueKind::String);
        return true;
    }
    // Compared with the path when its value starts (only then is its depth known).
    bool key(std::string_view bytes) noexcept {
        key_ = bytes;
        return true;
    }
    std::uint64_t open_list() noexcept { return open(ValueKind::List); }
    std::uint64_t open_dict() noexcept { return open(ValueKind::Dict); }
    bool close_list(std::uint64_t) noexcept { return true; }
    bool close_dict(std::uint64_t) noexcept { return true; }

    bool tick() { return tick_(); }

  private:
    static constexpr std::size_t no_member = static_cast<std::size_t>(-1);

    std::uint64_t open(ValueKind kind) noexcept {
        if (record_ != nullptr) [[unlikely]]
            take_kind(kind);
        return 0;
    }

    void take_kind(ValueKind kind) noexcept {
        record_->kind = kind;
        record_ = nullptr;
    }

    // A child of the innermost value on the path starts here, at `level`: the next value on the
    // path, a member, or neither.
    void start_child(std::size_t offset, std::size_t level) noexcept {
        if (level != 0 && !child_matches(level - 1, offset)) return;
        found_[level] = FoundValue{ValueKind::None, offset, offset, 0, 0};
        record_ = &found_[level];
        known_ = level + 1;
        on_path_ = level + 1;
        end_limit_ = on_path_;
        if (level == path_.size()) {
            for (FoundValue& member : member_found_)
                member.kind = ValueKind::None;
        }
    }

    // Whether the child of found_[parent] that starts now, at `offset`, matches the path's step
    // `parent`; a child of the dictionary at the end of the path may start a member instead.
    bool child_matches(std::size_t parent, std::size_t offset) noexcept {
        FoundValue& container = found_[parent];
        if (container.kind == ValueKind::List) {
            const std::uint64_t index = container.items++;
            if (parent == path_.size()) return false;
            const PathStep& step = path_[parent];
            return step.kind == PathStep::Kind::Index && step.index == index;
        }
        if (parent < path_.size()) {
            const PathStep& step = path_[parent];
            return step.kind == PathStep::Kind::Key && step.key == key_;
        }
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (members_[i] == key_) {
                member_open_ = i;
                member_found_[i] = FoundValue{ValueKind::None, offset, offset, 0, 0};
                record_ = &member_found_[i];
                end_limit_ = path_.size() + 2;  // the member ends at a depth below it
                break;
            }
        }
        return false;
    }

    // A value ends at a depth below `end_limit_`: the member being read, or else the innermost
    // value on the path (any other value ends at the depth of the values on the path or deeper).
    void end_recorded(std::size_t offset, std::size_t depth) noexcept {
        if (member_open_ != no_member) {
            member_found_[member_open_].end = offset;
            member_open_ = no_member;
        } else {
            found_[depth].end = offset;
            on_path_ = depth;
        }
        end_limit_ = on_path_;
    }

    std::span<const PathStep> path_;
    std::span<FoundValue> found_;
    std::span<const std::string_view> members_;
    std::span<FoundValue> member_found_;
    TickRef tick_;
    std::size_t on_path_ = 0;       // how many of found_ enclose the current position (see above)
    std::size_t known_ = 0;         // how many of found_ hold a value
    std::size_t end_limit_ = 0;     // a value that ends at a depth below it was recorded
    FoundValue* record_ = nullptr;  // what the next value's own event fills in, if anything
    std::string_view key_;          // the last key read, whose value comes next
    std::size_t member_open_ = no_member;  // the member whose value is being read
};

}  // namespace korvane::python
