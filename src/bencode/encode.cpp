// The encoder: one iterative walk over the tree, run twice, first to measure, then to write.
#include "encode.hpp"

#include "decimal.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace korvane::bencode {

namespace {

// Visits the tree in output order and reports each token to `sink`: a structural byte ("l", "d",
// "e"), an integer, or a byte string (values and keys alike). Throws std::bad_alloc only when its
// own stack of open containers cannot grow.
template <class Sink>
void walk(const Value& root, Sink& sink) {
    struct Open {
        const Value* container;
        std::size_t next;  // index of the next element or entry
    };
    std::vector<Open> open;
    const Value* value = &root;
    while (value != nullptr) {
        switch (value->kind()) {
            case Value::Kind::Integer:
                sink.integer(value->integer());
                break;
            case Value::Kind::Bytes:
                sink.bytes(value->bytes());
                break;
            case Value::Kind::List:
                sink.token('l');
                open.push_back({value, 0});
                break;
            case Value::Kind::Dict:
                sink.token('d');
                open.push_back({value, 0});
                break;
        }
        // Find the next value in output order, closing the containers that are done.
        value = nullptr;
        while (value == nullptr && !open.empty()) {
            Open& top = open.back();
            if (top.container->is_list()) {
                const List& items = top.container->list();
                if (top.next < items.size()) value = &items[top.next++];
            } else {
                const auto& entries = top.container->dict().entries();
                if (top.next < entries.size()) {
                    const DictEntry& entry = entries[top.next++];
                    sink.bytes(entry.key);
                    value = &entry.value;
                }
            }
            if (value == nullptr) {
                sink.token('e');
                open.pop_back();
            }
        }
    }
}

struct Measure {
    std::size_t size = 0;

    void token(char) noexcept { size += 1; }
    void integer(std::int64_t n) noexcept { size += 2 + (n < 0) + decimal_digits(magnitude(n)); }
    void bytes(std::string_view b) noexcept { size += encoded_bytes_size(b); }
};

struct Write {
    char* out;

    void token(char c) noexcept { *out++ = c; }
    void integer(std::int64_t n) noexcept {
        *out++ = 'i';
        if (n < 0) *out++ = '-';
        out = write_decimal(out, magnitude(n));
        *out++ = 'e';
    }
    void bytes(std::string_view b) noexcept { out = encode_bytes(b, out); }
};

}  // namespace

std::size_t encoded_bytes_size(std::string_view bytes) noexcept {
    return decimal_digits(bytes.size()) + 1 + bytes.size();
}

char* encode_bytes(std::string_view bytes, char* out) noexcept {
    out = write_decimal(out, bytes.size());
    *out++ = ':';
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    return out + bytes.size();
}

Result<std::size_t, OutOfMemory> encoded_size(const Value& value) noexcept {
    try {
        Measure measure;
        walk(value, measure);
        return measure.size;
    } catch (const std::bad_alloc&) {
        return fail(OutOfMemory{});
    }
}

Result<void, OutOfMemory> encode_into(const Value& value, std::span<char> out) noexcept {
    try {
        Write write{out.data()};
        walk(value, write);
        return {};
    } catch (const std::bad_alloc&) {
        return fail(OutOfMemory{});
    }
}

Result<std::string, OutOfMemory> encode(Value value) noexcept {
    auto size = encoded_size(value);
    if (!size) return fail(size.error());
    try {
        std::string out(size.value(), '\0');
        if (auto written = encode_into(value, out); !written) return fail(written.error());
        return out;
    } catch (const std::bad_alloc&) {
        return fail(OutOfMemory{});
    } catch (const std::length_error&) {
        return fail(OutOfMemory{});
    }
}

}  // namespace korvane::bencode
