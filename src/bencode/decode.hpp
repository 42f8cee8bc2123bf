// The decoder into a value tree: one bencode value from the front of a byte span.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "decode_error.hpp"
#include "value.hpp"

namespace korvane::bencode {

struct Decoded {
    Value value;
    std::string_view rest;  // the unread suffix of the input
};

// Reads exactly one value from the front of `input` and returns it with the unread rest. The input
// is only read, never kept: every byte string of the result owns a copy of its bytes. Memory taken
// is proportional to the input's length whatever lengths it declares, and nesting of any depth is
// decoded without recursion. A first byte that starts no value writes the diagnostic line (its
// decimal value) to standard output before failing with UnknownTypePrefix.
Result<Decoded, DecodeFailure> decode(std::string_view input) noexcept;

}  // namespace korvane::bencode
