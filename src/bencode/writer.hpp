// Writer: canonical bencode written token by token, in the order a walk over some tree meets the
// values, into one buffer of the caller's kind (the Python layer's is the result bytes object).
//
// Design note. Dictionary keys must come out in ascending byte order, but a walk meets them in
// whatever order its tree keeps (user code may run between them, so the walk itself cannot be
// reordered). Entries are written as they come, and each key is compared with the one before it:
// a dictionary whose keys all came in order, the common case, needs nothing more. For the others
// the writer notes where each entry lies; `assemble` then copies the buffer once into the final
// output with those entries in key order (of equal keys, the one written last), at any depth of
// nesting, so that no byte is copied more than twice whatever the nesting.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "common/growable.hpp"
#include "common/result.hpp"
#include "decimal.hpp"
#include "value.hpp"

namespace korvane::bencode {

// A dictionary whose entries must be put in order: where it lies in the written bytes (its "d"
// and one past its "e"), and which of `Span`s are its entries, in their final order.
struct Reordering {
    std::size_t start;
    std::size_t end;
    std::size_t first_span;
    std::size_t span_count;
};

struct Span {
    std::size_t start;
    std::size_t end;
};

// Copies `written` into `out` (room for `written.size()` bytes) with the entries of each
// reordered dictionary in their order, and returns the length of the result (shorter than
// `written` by the entries that a later equal key displaced). Sorts `reorderings` by position.
// Looks at `tick` between pieces of the copy; Stopped when it asked to stop.
Result<std::size_t, OrderFailure> assemble(std::string_view written,
                                           std::span<Reordering> reorderings,
                                           std::span<const Span> spans, char* out,
                                           TickRef tick) noexcept;

// The storage a Writer fills: `grow(used, wanted)` makes room for at least `wanted` bytes in all,
// keeping the first `used`, and returns where they now start, or null when memory ran out (the
// storage is unchanged then); `capacity()` tells how much room there is; `tick()` is looked at
// between pieces of the long work of putting a large dictionary in order and of `assemble_into`,
// and false stops that work (the storage knows why).
//
// Every operation returns false when it failed for want of memory or because `tick` asked it to
// stop; the writer is not used again after that.
template <class Storage>
class Writer {
  public:
    explicit Writer(Storage& storage) noexcept
        : storage_(storage), base_(storage.data()), capacity_(storage.capacity()) {}

    [[nodiscard]] bool integer(std::int64_t n) noexcept {
        if (!reserve(22)) return false;  // "i", sign, 19 digits, "e"
        char* out = base_ + size_;
        *out++ = 'i';
        if (n < 0) *out++ = '-';
        out = write_decimal(out, magnitude(n));
        *out++ = 'e';
        size_ = static_cast<std::size_t>(out - base_);
        return true;
    }

    // A byte string: its length, ":", its bytes unchanged.
    [[nodiscard]] bool string(const char* bytes, std::size_t size) noexcept {
        return string_with(size, [bytes, size](char* out) noexcept {
            copy(out, bytes, size);
            return true;
        });
    }

    // A byte string of `size` bytes that `fill(char* out)` writes in place (text encoded straight
    // into the output, say) and answers true, or false to fail the write (a long copy that was
    // asked to stop, say).
    template <class Fill>
    [[nodiscard]] bool string_with(std::size_t size, Fill&& fill) noexcept {
        if (size > static_cast<std::size_t>(-1) - 21 || !reserve(21 + size)) return false;
        char* out = base_ + size_;
        // Keys and most values are shorter than a hundred bytes: their lengths skip the general
        // digit writer.
        if (size < 10) {
            *out++ = static_cast<char>('0' + size);
        } else if (size < 100) {
            *out++ = static_cast<char>('0' + size / 10);
            *out++ = static_cast<char>('0' + size % 10);
        } else {
            out = write_decimal(out, size);
        }
        *out++ = ':';
        if (!fill(out)) return false;
        size_ = static_cast<std::size_t>(out - base_) + size;
        return true;
    }

    // A byte string of at most `most` bytes that `fill(char* out)` writes in place and returns the
    // end of, or null to fail the write (text found to have no UTF-8 form, say). Room is made for
    // the longest; when the string is shorter by a whole decimal digit of its length, its bytes
    // move down by one. A value (`as_key` false) or a dictionary key.
    template <class Fill>
    [[nodiscard]] bool string_up_to(std::size_t most, bool as_key, Fill&& fill) noexcept {
        if (most > static_cast<std::size_t>(-1) - 21 || !reserve(21 + most)) return false;
        const bool first = as_key && entries_.size() == dicts_.back().first_entry;
        if (as_key && !entries_.push_back(size_)) return false;
        char* const start = base_ + size_;
        const std::size_t room = decimal_digits(most);
        char* const end = fill(start + room + 1);
        if (end == nullptr) {
            if (as_key) entries_.pop_back();
            return false;
        }
        const auto size = static_cast<std::size_t>(end - (start + room + 1));
        const std::size_t digits = decimal_digits(size);
        if (digits != room) std::memmove(start + digits + 1, start + room + 1, size);
        write_decimal(start, size);
        start[digits] = ':';
        size_ += digits + 1 + size;
        if (as_key) note_key(first, size);
        return true;
    }

    [[nodiscard]] bool open_list() noexcept { return token('l'); }
    [[nodiscard]] bool close_list() noexcept { return token('e'); }

    [[nodiscard]] bool open_dict() noexcept {
        if (!dicts_.push_back({size_, entries_.size(), 0, 0, true})) return false;
        return token('d');
    }

    // A dictionary key; its value is written next.
    [[nodiscard]] bool key(const char* bytes, std::size_t size) noexcept {
        return key_with(size, [bytes, size](char* out) noexcept {
            copy(out, bytes, size);
            return true;
        });
    }

    template <class Fill>
    [[nodiscard]] bool key_with(std::size_t size, Fill&& fill) noexcept {
        const bool first = entries_.size() == dicts_.back().first_entry;
        if (!entries_.push_back(size_) || !string_with(size, fill)) return false;
        note_key(first, size);
        return true;
    }

    [[nodiscard]] bool close_dict() noexcept {
        if (!token('e')) return false;
        const OpenDict dict = dicts_.pop_back();
        const bool noted = dict.in_order || note_reordering(dict);
        entries_.truncate(dict.first_entry);
        return noted;
    }

    // The bytes written so far, in the order they were written.
    std::size_t size() const noexcept { return size_; }
    const char* data() const noexcept { return base_; }
    // Whether a dictionary needs its entries put in order: then `assemble_into` gives the output.
    bool needs_assembly() const noexcept { return !reorderings_.empty(); }

    // Writes the final output into `out` (room for `size()` bytes) and returns its length.
    Result<std::size_t, OrderFailure> assemble_into(char* out) noexcept {
        auto tick = [this] { return storage_.tick(); };
        return assemble(std::string_view(base_, size_),
                        std::span(reorderings_.data(), reorderings_.size()),
                        std::span<const Span>(spans_.data(), spans_.size()), out, TickRef(tick));
    }

  private:
    struct OpenDict {
        std::size_t start;        // where its "d" is
        std::size_t first_entry;  // its first entry's place in `entries_`
        std::size_t last_key;     // where the bytes of its last key are
        std::size_t last_key_size;
        bool in_order;  // its keys have come in strictly ascending order so far
    };

    // After a key of `size` bytes was written last: whether its dictionary's keys are still in
    // order.
    void note_key(bool first, std::size_t size) noexcept {
        OpenDict& dict = dicts_.back();
        const std::size_t at = size_ - size;
        if (!first && dict.in_order &&
            compare_keys(std::string_view(base_ + dict.last_key, dict.last_key_size),
                         std::string_view(base_ + at, size)) >= 0) {
            dict.in_order = false;
        }
        dict.last_key = at;
        dict.last_key_size = size;
    }

    bool reserve(std::size_t extra) noexcept {
        if (capacity_ - size_ >= extra) return true;
        if (extra > static_cast<std::size_t>(-1) - size_) return false;
        char* moved = storage_.grow(size_, size_ + extra);
        if (moved == nullptr) return false;
        base_ = moved;
        capacity_ = storage_.capacity();
        return true;
    }

    // memcpy, with keys and other short strings copied inline in two overlapping moves instead
    // of through a call (most keys and many values are shorter than 16 bytes).
    static void copy(char* out, const char* in, std::size_t size) noexcept {
        if (size >= 8 && size <= 16) {
            std::uint64_t head;
            std::uint64_t tail;
            std::memcpy(&head, in, 8);
            std::memcpy(&tail, in + size - 8, 8);
            std::memcpy(out, &head, 8);
            std::memcpy(out + size - 8, &tail, 8);
        } else if (size >= 4 && size < 8) {
            std::uint32_t head;
            std::uint32_t tail;
            std::memcpy(&head, in, 4);
            std::memcpy(&tail, in + size - 4, 4);
            std::memcpy(out, &head, 4);
            std::memcpy(out + size - 4, &tail, 4);
        } else if (size < 4) {
            for (std::size_t i = 0; i < size; ++i)
                out[i] = in[i];
        } else {
            std::memcpy(out, in, size);
        }
    }

    bool token(char c) noexcept {
        if (!reserve(1)) return false;
        base_[size_++] = c;
        return true;
    }

    // The key whose encoding starts at `offset`.
    std::string_view key_at(std::size_t offset) const noexcept {
        const char* p = base_ + offset;
        std::size_t length = 0;
        for (; *p != ':'; ++p)
            length = length * 10 + static_cast<unsigned char>(*p - '0');
        return std::string_view(p + 1, length);
    }

    // Works out the final order of a dictionary whose keys came out of order and notes it.
    bool note_reordering(const OpenDict& dict) noexcept {
        const std::size_t count = entries_.size() - dict.first_entry;
        const std::size_t* const starts = entries_.data() + dict.first_entry;
        Growable<KeyedPlace> order;
        if (!order.reserve_more(count)) return false;
        for (std::size_t i = 0; i < count; ++i) {
            order.push_back_reserved(keyed_place(key_at(starts[i]), i));
            if ((i + 1) % order_step == 0 && !storage_.tick()) return false;
        }
        auto tick = [this] { return storage_.tick(); };
        auto kept = order_by_key(order, TickRef(tick));
        if (!kept || !spans_.reserve_more(kept.value())) return false;
        const std::size_t first_span = spans_.size();
        for (const KeyedPlace& entry : order) {
            const std::size_t i = entry.place;
            spans_.push_back_reserved({starts[i], i + 1 < count ? starts[i + 1] : size_ - 1});
            if ((spans_.size() - first_span) % order_step == 0 && !storage_.tick()) return false;
        }
        return reorderings_.push_back({dict.start, size_, first_span, spans_.size() - first_span});
    }

    Storage& storage_;
    char* base_;
    std::size_t size_ = 0;
    std::size_t capacity_;
    Growable<OpenDict, 4> dicts_;        // the dictionaries being written, innermost last
    Growable<std::size_t, 16> entries_;  // where each entry of those begins (its key)
    Growable<Reordering> reorderings_;   // finished dictionaries whose entries must be reordered
    Growable<Span> spans_;               // their entries, each dictionary's in final order
};

}  // namespace korvane::bencode
