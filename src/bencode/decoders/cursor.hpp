// Cursor: the unread part of the input, shared by the decoders of each kind of value.
#pragma once

namespace korvane::bencode::decoders {

struct Cursor {
    const char* pos;
    const char* end;

    bool at_end() const noexcept { return pos == end; }
};

inline bool is_digit(char c) noexcept {
    return static_cast<unsigned char>(c - '0') <= 9;
}

// What comes after a container's opening byte or one of its children.
enum class Step : unsigned char {
    Child,         // a value starts at the cursor
    Close,         // the closing "e" was consumed
    Unterminated,  // the input ended first
};

}  // namespace korvane::bencode::decoders
