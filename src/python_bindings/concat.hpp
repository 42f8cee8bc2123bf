// concat: one string from several pieces, sized once. Messages are composed with it instead of
// chains of operator+, which also trip GCC 12's false -Wrestrict reports.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace korvane::python {

inline std::string concat(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (std::string_view piece : pieces)
        size += piece.size();
    std::string text;
    text.reserve(size);
    for (std::string_view piece : pieces)
        text.append(piece);
    return text;
}

}  // namespace korvane::python
