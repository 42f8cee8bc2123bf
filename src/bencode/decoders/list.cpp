// Lists: "l", any number of values, "e".
#include "decoders.hpp"

namespace korvane::bencode::decoders {

Result<Next, DecodeError> ListDecoder::next(Cursor& in) {
    if (in.at_end()) return fail(DecodeError::UnterminatedList);
    if (*in.pos == 'e') {
        ++in.pos;
        return Next::Complete;
    }
    return Next::Child;
}

Result<void, DecodeError> ListDecoder::add(Value element) {
    if (items_.capacity() == 0) items_.reserve(4);  // one allocation for short lists
    items_.push_back(std::move(element));
    return {};
}

Value ListDecoder::finish() && {
    return Value(std::move(items_));
}

}  // namespace korvane::bencode::decoders
