// The encoder: canonical bencode for any value tree. Integers without leading zeros or "-0",
// exact lengths, dictionary keys unique and ascending; equal trees always give equal bytes.
//
// The output is written in one pass into one buffer whose exact size is known beforehand
// (`encoded_size`), so a caller can write straight into memory of its own, such as a Python bytes
// object. Both walks are iterative: nesting of any depth encodes without touching the C stack.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "value.hpp"

namespace korvane::bencode {

// The number of bytes that `encode_into` writes for `value`.
Result<std::size_t, OutOfMemory> encoded_size(const Value& value) noexcept;

// Writes the encoding of `value` into `out`, which must be exactly `encoded_size(value)` long.
// Only the walk's own small stack is allocated.
Result<void, OutOfMemory> encode_into(const Value& value, std::span<char> out) noexcept;

// The encoding of `value`, which is consumed.
Result<std::string, OutOfMemory> encode(Value value) noexcept;

// One byte string's encoding (decimal length, ":", the bytes unchanged), the rule that byte-string
// values and dictionary keys share. `out` must have room for `encoded_bytes_size(bytes)` bytes;
// returns the end of what was written.
std::size_t encoded_bytes_size(std::string_view bytes) noexcept;
char* encode_bytes(std::string_view bytes, char* out) noexcept;

}  // namespace korvane::bencode
