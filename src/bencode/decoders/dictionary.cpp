// Dictionaries: "d", pairs of a byte-string key and any value, "e". Keys may come in any order and
// may repeat: the map sorts them, and the value that comes last for a key wins.
#include "decoders.hpp"

namespace korvane::bencode::decoders {

Result<Next, DecodeError> DictionaryDecoder::next(Cursor& in) {
    // A value follows its key directly: no end test between them, so input that stops after a key
    // reports the value's own error (EmptyInput, or UnknownTypePrefix for an "e").
    if (key_) return Next::Child;
    if (in.at_end()) return fail(DecodeError::UnterminatedDictionary);
    if (*in.pos == 'e') {
        ++in.pos;
        return Next::Complete;
    }
    return Next::Child;
}

Result<void, DecodeError> DictionaryDecoder::add(Value child) {
    if (!key_) {
        if (!child.is_bytes()) return fail(DecodeError::NonStringKey);
        key_ = std::move(child.bytes());
        return {};
    }
    entries_.add(std::move(*key_), std::move(child));
    key_.reset();
    return {};
}

Value DictionaryDecoder::finish() && {
    return Value(std::move(entries_).finish());
}

}  // namespace korvane::bencode::decoders
