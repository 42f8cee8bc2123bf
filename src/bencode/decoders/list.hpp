// Lists: "l", any number of values, "e".
#pragma once

#include "cursor.hpp"

namespace korvane::bencode::decoders {

// After the "l" or an element: the next element, or the end of the list.
inline Step list_step(Cursor& in) noexcept {
    if (in.at_end()) return Step::Unterminated;
    if (*in.pos != 'e') return Step::Child;
    ++in.pos;
    return Step::Close;
}

}  // namespace korvane::bencode::decoders
