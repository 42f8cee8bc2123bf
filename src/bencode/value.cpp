// The value tree: key order, the Dict insert rule, and the stack-safe whole-tree walks.
#include "value.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace korvane::bencode {

Dict::Dict() noexcept = default;
Dict::Dict(Dict&&) noexcept = default;
Dict& Dict::operator=(Dict&&) noexcept = default;
Dict::~Dict() = default;

std::optional<Value> Dict::insert(ByteString key, Value value) {
    auto at = std::lower_bound(
        entries_.begin(), entries_.end(), key,
        [](const DictEntry& entry, const ByteString& k) { return compare_keys(entry.key, k) < 0; });
    if (at != entries_.end() && compare_keys(at->key, key) == 0) {
        std::swap(at->value, value);
        return value;
    }
    entries_.insert(at, DictEntry{std::move(key), std::move(value)});
    return std::nullopt;
}

void DictBuilder::add(ByteString key, Value value) {
    // Most dictionaries in real data are small: one allocation for the first few entries instead
    // of a reallocation at each of 1, 2 and 4.
    if (entries_.capacity() == 0) entries_.reserve(first_capacity);
    if (!entries_.empty() && sorted_) {
        const int order = compare_keys(entries_.back().key, key);
        if (order == 0) {
            entries_.back().value = std::move(value);  // the displaced value dies here
            return;
        }
        if (order > 0) sorted_ = false;
    }
    entries_.push_back(DictEntry{std::move(key), std::move(value)});
}

Dict DictBuilder::finish() && {
    if (!sorted_) {
        Growable<KeyedPlace> order;
        if (!order.reserve_more(entries_.size())) throw std::bad_alloc();
        for (std::size_t i = 0; i < entries_.size(); ++i)
            order.push_back_reserved(keyed_place(entries_[i].key, i));
        auto always = [] { return true; };
        auto kept = order_by_key(order, TickRef(always));
        if (!kept) throw std::bad_alloc();  // the one failure without a tick that stops
        std::vector<DictEntry> sorted;
        sorted.reserve(kept.value());
        for (const KeyedPlace& entry : order)
            sorted.push_back(std::move(entries_[entry.place]));
        entries_ = std::move(sorted);
    }
    Dict dict;
    dict.entries_ = std::move(entries_);
    return dict;
}

namespace {

bool is_nonempty_container(const Value& v) noexcept {
    return (v.is_list() && !v.list().empty()) || (v.is_dict() && !v.dict().empty());
}

}  // namespace

// Moves the non-empty containers among the children of `v` onto `pending`, leaving `v` with only
// scalars and empty containers, which its own destructor frees without descending further. Should
// the work stack itself fail to grow, the child stays where it is and is destroyed by plain
// recursion instead: deep trees and exhausted memory together are the only case that recurses.
void Value::detach_nested(Value& v, std::vector<Value>& pending) noexcept {
    auto detach = [&pending](Value& child) noexcept {
        if (!is_nonempty_container(child)) return;
        try {
            pending.push_back(std::move(child));  // strong guarantee: on failure nothing moved
        } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): the child stays put
        }
    };
    if (v.is_list()) {
        for (Value& child : v.list())
            detach(child);
    } else if (v.is_dict()) {
        for (DictEntry& entry : v.dict().entries_)
            detach(entry.value);
    }
}

void Value::release_subtree() noexcept {
    if (!is_nonempty_container(*this)) return;
    std::vector<Value> pending;
    detach_nested(*this, pending);
    while (!pending.empty()) {
        Value current = std::move(pending.back());
        pending.pop_back();
        detach_nested(current, pending);
    }  // each `current` is shallow by now: its destructor does not come back here with work
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // `other` may lie inside this value's own subtree (a value replaced by one of its
        // children): take it out before that subtree is released.
        Value incoming(std::move(other));
        release_subtree();
        payload_ = std::move(incoming.payload_);
    }
    return *this;
}

bool operator==(const Value& a, const Value& b) {
    std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        if (x->kind() != y->kind()) return false;
        switch (x->kind()) {
            case Value::Kind::Integer:
                if (x->integer() != y->integer()) return false;
                break;
            case Value::Kind::Bytes:
                if (x->bytes() != y->bytes()) return false;
                break;
            case Value::Kind::List:
                if (x->list().size() != y->list().size()) return false;
                for (std::size_t i = 0; i < x->list().size(); ++i) {
                    pending.emplace_back(&x->list()[i], &y->list()[i]);
                }
                break;
            case Value::Kind::Dict: {
                const auto& xs = x->dict().entries();
                const auto& ys = y->dict().entries();
                if (xs.size() != ys.size()) return false;
                for (std::size_t i = 0; i < xs.size(); ++i) {
                    if (xs[i].key != ys[i].key) return false;
                    pending.emplace_back(&xs[i].value, &ys[i].value);
                }
                break;
            }
        }
    }
    return true;
}

}  // namespace korvane::bencode
