// The bencode value tree: the one data type shared by the decoder, the encoder and the Python
// layer.
//
// Design note. A Value is a tagged union of Integer (signed 64-bit), Bytes (an owned byte string),
// List and Dict. Every Value owns its whole subtree exclusively: no sharing, no cycles, no pointers
// into an input buffer. Trees move and are never copied (Value is move-only). A Dict is a vector of
// entries kept in ascending unsigned byte-wise key order, so iteration, encoding and conversion all
// see sorted keys without further work. Trees can be as deep as their input (a million levels and
// more), so destruction, comparison and every other whole-tree walk use explicit heap stacks
// instead of recursion: no depth of nesting can exhaust the C stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "key_order.hpp"

namespace korvane::bencode {

// Raw bytes, not necessarily text. std::string keeps short keys inline (no allocation).
using ByteString = std::string;

class Value;
struct DictEntry;

using List = std::vector<Value>;

// A map from byte-string keys to values, always in ascending key order, one entry per key.
class Dict {
  public:
    Dict() noexcept;
    Dict(Dict&&) noexcept;
    Dict& operator=(Dict&&) noexcept;
    ~Dict();

    // Inserts key -> value. An equal key already present keeps its place and takes the new value;
    // the displaced value is handed back. Linear in the size (shifts entries): bulk building goes
    // through DictBuilder, which is never quadratic.
    std::optional<Value> insert(ByteString key, Value value);

    std::size_t size() const noexcept;
    bool empty() const noexcept;
    const std::vector<DictEntry>& entries() const noexcept;
    // Hands the entries over in ascending key order and leaves the map empty.
    std::vector<DictEntry> take_entries() noexcept;

  private:
    friend class DictBuilder;
    friend class Value;  // tears entries down in place
    std::vector<DictEntry> entries_;
};

class Value {
  public:
    enum class Kind : std::uint8_t { Integer, Bytes, List, Dict };

    Value() noexcept : payload_(std::int64_t{0}) {}
    explicit Value(std::int64_t n) noexcept : payload_(n) {}
    explicit Value(ByteString bytes) noexcept : payload_(std::move(bytes)) {}
    explicit Value(List list) noexcept : payload_(std::move(list)) {}
    explicit Value(Dict dict) noexcept : payload_(std::move(dict)) {}

    Value(Value&& other) noexcept = default;
    Value& operator=(Value&& other) noexcept;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value() { release_subtree(); }

    Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
    bool is_integer() const noexcept { return kind() == Kind::Integer; }
    bool is_bytes() const noexcept { return kind() == Kind::Bytes; }
    bool is_list() const noexcept { return kind() == Kind::List; }
    bool is_dict() const noexcept { return kind() == Kind::Dict; }

    // Payload access; the kind must match.
    std::int64_t integer() const { return *std::get_if<std::int64_t>(&payload_); }
    ByteString& bytes() { return *std::get_if<ByteString>(&payload_); }
    const ByteString& bytes() const { return *std::get_if<ByteString>(&payload_); }
    List& list() { return *std::get_if<List>(&payload_); }
    const List& list() const { return *std::get_if<List>(&payload_); }
    Dict& dict() { return *std::get_if<Dict>(&payload_); }
    const Dict& dict() const { return *std::get_if<Dict>(&payload_); }

  private:
    // Empties this value's containers without recursion, so that the variant's own destructor only
    // ever destroys a shallow value.
    void release_subtree() noexcept;
    static void detach_nested(Value& v, std::vector<Value>& pending) noexcept;

    std::variant<std::int64_t, ByteString, List, Dict> payload_;
};

struct DictEntry {
    ByteString key;
    Value value;
};

inline std::size_t Dict::size() const noexcept {
    return entries_.size();
}
inline bool Dict::empty() const noexcept {
    return entries_.empty();
}
inline const std::vector<DictEntry>& Dict::entries() const noexcept {
    return entries_;
}
inline std::vector<DictEntry> Dict::take_entries() noexcept {
    return std::move(entries_);
}

// Builds a Dict from entries in any order, in linear time when the keys arrive sorted and in
// O(n log n) otherwise, with the same outcome as inserting them one by one: one entry per key,
// the value added last for a key wins.
class DictBuilder {
  public:
    void add(ByteString key, Value value);
    Dict finish() &&;

  private:
    static constexpr std::size_t first_capacity = 4;

    std::vector<DictEntry> entries_;
    bool sorted_ = true;
};

// Deep structural equality, without recursion.
bool operator==(const Value& a, const Value& b);

}  // namespace korvane::bencode
