// The encoder of value trees: canonical bencode for any Value, written by the same Writer that the
// Python layer's bencode uses, so integers, lengths and key order are formatted in one place.
#pragma once

#include <string>

#include "common/result.hpp"
#include "value.hpp"

namespace korvane::bencode {

// The encoding of `value`: integers without leading zeros or "-0", exact lengths, dictionary keys
// unique and ascending; equal trees always give equal bytes. The walk is iterative: nesting of any
// depth encodes without touching the C stack.
Result<std::string, OutOfMemory> encode(const Value& value) noexcept;

}  // namespace korvane::bencode
