// Dictionaries: "d", pairs of a byte-string key and any value, "e". Keys may come in any order and
// may repeat; what becomes of that is the builder's business (sorted, the last value winning).
#pragma once

#include "cursor.hpp"

namespace korvane::bencode::decoders {

// After the "d", a key or a value. A value follows its key directly: there is no end test between
// them, so input that stops after a key reports the value's own error (EmptyInput, or
// UnknownTypePrefix for an "e").
inline Step dictionary_step(Cursor& in, bool after_key) noexcept {
    if (after_key) return Step::Child;
    if (in.at_end()) return Step::Unterminated;
    if (*in.pos != 'e') return Step::Child;
    ++in.pos;
    return Step::Close;
}

}  // namespace korvane::bencode::decoders
