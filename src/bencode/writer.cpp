// The final copy of a writer's output, with the entries of reordered dictionaries in key order.
#include "writer.hpp"

#include <algorithm>

namespace korvane::bencode {

namespace {

// One piece of the work: copy a range of the written bytes (skipping into the reordered
// dictionaries that begin in it), or emit the entries of one reordered dictionary in order.
struct Task {
    bool entries;
    std::size_t from;  // range: the next byte; entries: the dictionary's index
    std::size_t to;    // range: one past its last byte; entries: the next of its spans
};

}  // namespace

Result<std::size_t, OrderFailure> assemble(std::string_view written,
                                           std::span<Reordering> reorderings,
                                           std::span<const Span> spans, char* out,
                                           TickRef tick) noexcept {
    std::sort(reorderings.begin(), reorderings.end(),
              [](const Reordering& a, const Reordering& b) { return a.start < b.start; });
    const auto first_from = [&](std::size_t offset) {
        return static_cast<std::size_t>(
            std::lower_bound(reorderings.begin(), reorderings.end(), offset,
                             [](const Reordering& r, std::size_t at) { return r.start < at; }) -
            reorderings.begin());
    };
    char* const begin = out;
    // The work between two looks at `tick`: bytes copied, and tasks taken (each costs about as
    // much as copying a few dozen bytes).
    constexpr std::size_t budget_per_tick = std::size_t{1} << 20;
    constexpr std::size_t task_cost = 64;
    std::size_t budget = budget_per_tick;
    const auto spend = [&](std::size_t amount) {
        if (amount < budget) {
            budget -= amount;
            return true;
        }
        budget = budget_per_tick;
        return tick();
    };
    const auto copy = [&](std::size_t from, std::size_t to) {
        while (from != to) {
            const std::size_t piece = std::min(to - from, budget_per_tick);
            std::memcpy(out, written.data() + from, piece);
            out += piece;
            from += piece;
            if (!spend(piece)) return false;
        }
        return true;
    };

    // Nesting is as deep as the tree: the work waits on a heap stack, not the C stack.
    Growable<Task> tasks;
    if (!tasks.push_back({false, 0, written.size()})) return fail(OutOfMemory{});
    while (!tasks.empty()) {
        if (!spend(task_cost)) return fail(Stopped{});
        const Task task = tasks.back();
        if (!task.entries) {
            // A reordered dictionary that begins in the range is copied entry by entry; one that
            // begins inside it is reached through the entry that holds it.
            const std::size_t next = first_from(task.from);
            if (next == reorderings.size() || reorderings[next].start >= task.to) {
                if (!copy(task.from, task.to)) return fail(Stopped{});
                tasks.pop_back();
                continue;
            }
            const Reordering& dict = reorderings[next];
            if (!copy(task.from, dict.start)) return fail(Stopped{});
            *out++ = 'd';
            tasks.back().from = dict.end;
            if (!tasks.push_back({true, next, 0})) return fail(OutOfMemory{});
            continue;
        }
        const Reordering& dict = reorderings[task.from];
        if (task.to == dict.span_count) {
            *out++ = 'e';
            tasks.pop_back();
            continue;
        }
        const Span& span = spans[dict.first_span + task.to];
        ++tasks.back().to;
        if (!tasks.push_back({false, span.start, span.end})) return fail(OutOfMemory{});
    }
    return static_cast<std::size_t>(out - begin);
}

}  // namespace korvane::bencode
