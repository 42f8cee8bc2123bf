// Shared helpers of the core tests: terse value construction, readable printing of values and raw
// bytes, standard output redirection, and a thread with a deliberately small stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "bencode/decode.hpp"
#include "bencode/value.hpp"

namespace korvane::bencode {

// gtest finds these by argument-dependent lookup; without them a Value prints as a raw object dump.
void PrintTo(const Value& value, std::ostream* os);
void PrintTo(DecodeError error, std::ostream* os);

}  // namespace korvane::bencode

namespace korvane::test {

using bencode::Value;

inline Value integer(std::int64_t n) {
    return Value(n);
}
inline Value bytes(std::string_view b) {
    return Value(bencode::ByteString(b));
}

template <class... Items>
Value list(Items&&... items) {
    bencode::List out;
    out.reserve(sizeof...(items));
    (out.push_back(std::forward<Items>(items)), ...);
    return Value(std::move(out));
}

namespace detail {
inline void insert_pairs(bencode::Dict&) {}
template <class Key, class... Rest>
void insert_pairs(bencode::Dict& dict, Key&& key, Value value, Rest&&... rest) {
    (void)dict.insert(bencode::ByteString(std::forward<Key>(key)), std::move(value));
    insert_pairs(dict, std::forward<Rest>(rest)...);
}
}  // namespace detail

// dict("b", integer(1), "a", integer(2)): alternating keys and values, built through Dict::insert.
template <class... KeysAndValues>
Value dict(KeysAndValues&&... keys_and_values) {
    static_assert(sizeof...(keys_and_values) % 2 == 0, "dict() takes key, value pairs");
    bencode::Dict out;
    detail::insert_pairs(out, std::forward<KeysAndValues>(keys_and_values)...);
    return Value(std::move(out));
}

// A C-style rendering of raw bytes ("d1:a\xff"), for failure messages and traces.
std::string escaped(std::string_view bytes);

// The canonical encoding of a value without consuming it; "<out of memory>" should encoding fail.
std::string encoding_of(const Value& value);

// The message of a failed decode, whichever of its kinds it is.
std::string describe(const bencode::DecodeFailure& failure);

// "l" * depth + "e" * depth, and the dictionary equivalent "d1:a" * depth + "i0e" + "e" * depth.
std::string nested_lists(std::size_t depth);
std::string nested_dicts(std::size_t depth);

// The whole content of a file; on failure an empty string after a gtest failure.
std::string read_file(const std::string& path);

// Points file descriptor 1 elsewhere for its lifetime and puts the original back afterwards.
// Passing -1 leaves descriptor 1 closed. The descriptor passed in is not closed.
class StdoutRedirect {
  public:
    explicit StdoutRedirect(int fd);
    ~StdoutRedirect();
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

    // Puts the original descriptor back now (idempotent).
    void restore();

  private:
    int saved_ = -1;
};

// Collects whatever is written to file descriptor 1 in an anonymous temporary file, so that no
// amount of output can block the writer. gtest prints failures to standard output as they happen:
// call `release` before asserting.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Restores standard output and returns everything written meanwhile.
    std::string release();

  private:
    int file_ = -1;
    StdoutRedirect redirect_;
};

// Runs `body` on a new thread whose stack is `stack_bytes` long and waits for it. Work that
// recursed with the depth of its input would overflow such a stack long before a million levels.
void run_on_small_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace korvane::test
