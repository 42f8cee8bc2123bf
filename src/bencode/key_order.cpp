// Putting a dictionary's entries in key order: a merge sort in bounded steps, then the last of
// each run of equal keys.
#include "key_order.hpp"

#include <utility>

namespace korvane::bencode {

namespace {

constexpr std::size_t step = order_step;

// Copies [from, to) to `out`, looking at `tick` every `step` entries.
bool copy(const KeyedPlace* from, const KeyedPlace* to, KeyedPlace* out, const TickRef& tick) {
    while (from != to) {
        const auto piece = std::min<std::ptrdiff_t>(to - from, step);
        out = std::copy(from, from + piece, out);
        from += piece;
        if (!tick()) return false;
    }
    return true;
}

// Merges the sorted runs [a, a_end) and [b, b_end) into `out`, looking at `tick` every `step`
// entries written.
bool merge(const KeyedPlace* a, const KeyedPlace* a_end, const KeyedPlace* b,
           const KeyedPlace* b_end, KeyedPlace* out, const TickRef& tick) {
    std::size_t budget = step;
    while (a != a_end && b != b_end) {
        *out++ = key_order_less(*b, *a) ? *b++ : *a++;
        if (--budget == 0) {
            if (!tick()) return false;
            budget = step;
        }
    }
    return copy(a, a_end, out, tick) && copy(b, b_end, out + (a_end - a), tick);
}

}  // namespace

Result<std::size_t, OrderFailure> order_by_key(Growable<KeyedPlace>& entries,
                                               TickRef tick) noexcept {
    const std::size_t count = entries.size();
    // Runs of `step` entries are sorted whole; the places make every key distinct, so any sort
    // gives the one order. Larger dictionaries then merge runs pairwise, back and forth between the
    // entries and a buffer, one run length at a time.
    for (std::size_t at = 0; at < count; at += step) {
        KeyedPlace* const first = entries.data() + at;
        std::sort(first, first + std::min(step, count - at), key_order_less);
        if (count > step && !tick()) return fail(Stopped{});
    }
    if (count > step) {
        Growable<KeyedPlace> buffer;
        if (!buffer.reserve_more(count)) return fail(OutOfMemory{});
        KeyedPlace* from = entries.data();
        KeyedPlace* to = buffer.data();
        for (std::size_t run = step; run < count; run *= 2) {
            for (std::size_t at = 0; at < count; at += 2 * run) {
                const std::size_t middle = std::min(at + run, count);
                const std::size_t end = std::min(at + 2 * run, count);
                if (!merge(from + at, from + middle, from + middle, from + end, to + at, tick))
                    return fail(Stopped{});
            }
            std::swap(from, to);
        }
        if (from != entries.data() && !copy(from, from + count, entries.data(), tick))
            return fail(Stopped{});
    }
    // Of equal keys, which lie together in the order they came, the last is kept. Keys whose
    // first eight bytes differ are not read.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const bool displaced = i + 1 < count && entries[i].head == entries[i + 1].head &&
                               entries[i].key == entries[i + 1].key;
        if (!displaced) entries[kept++] = entries[i];
        if ((i + 1) % step == 0 && !tick()) return fail(Stopped{});
    }
    entries.truncate(kept);
    return kept;
}

}  // namespace korvane::bencode
