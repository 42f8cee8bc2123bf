// The four value decoders that `decode` hands over to, by the first byte of a value. Integers and
// strings are read whole; a list or dictionary is a frame on the decoder's own stack that is fed
// one finished child at a time, so nesting never recurses.
#pragma once

#include <optional>

#include "../decode.hpp"

namespace korvane::bencode::decoders {

// The unread part of the input; each decoder advances `pos` past what it consumed.
struct Cursor {
    const char* pos;
    const char* end;

    bool at_end() const noexcept { return pos == end; }
};

// `pos` is at the "i". On success `pos` is past the closing "e".
Result<Value, DecodeError> decode_integer(Cursor& in);

// `pos` is at the first digit of the length. On success `pos` is past the content.
Result<Value, DecodeError> decode_string(Cursor& in);

// What a container frame wants after its opening byte or a finished child.
enum class Next : unsigned char {
    Child,     // a value starts at `pos`: decode it and `add` it here
    Complete,  // the closing "e" was consumed: `finish` the container
};

class ListDecoder {
  public:
    Result<Next, DecodeError> next(Cursor& in);
    Result<void, DecodeError> add(Value element);
    Value finish() &&;

  private:
    List items_;
};

class DictionaryDecoder {
  public:
    Result<Next, DecodeError> next(Cursor& in);
    Result<void, DecodeError> add(Value child);  // alternately a key and its value
    Value finish() &&;

  private:
    DictBuilder entries_;
    std::optional<ByteString> key_;  // a key whose value has not arrived yet
};

}  // namespace korvane::bencode::decoders
