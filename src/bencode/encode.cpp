// The encoder of value trees: one iterative walk handing every token to a Writer.
#include "encode.hpp"

#include <new>
#include <stdexcept>

#include "common/growable.hpp"
#include "writer.hpp"

namespace korvane::bencode {

namespace {

// The Writer's storage: a growable block of the core's own, copied once into the result.
class BlockStorage {
  public:
    char* data() noexcept { return block_.data(); }
    std::size_t capacity() const noexcept { return block_.capacity(); }
    char* grow(std::size_t /*used*/, std::size_t wanted) noexcept {
        // The block's size stays zero: its capacity is the room, kept whole by the reallocation.
        return block_.reserve_more(wanted) ? block_.data() : nullptr;
    }
    bool tick() noexcept { return true; }

  private:
    Growable<char> block_;
};

}  // namespace

Result<std::string, OutOfMemory> encode(const Value& value) noexcept {
    struct Open {
        const Value* container;
        std::size_t next;  // index of the next element or entry
    };
    BlockStorage storage;
    Writer writer(storage);
    Growable<Open> open;
    const Value* current = &value;
    while (current != nullptr) {
        bool ok = true;
        switch (current->kind()) {
            case Value::Kind::Integer:
                ok = writer.integer(current->integer());
                break;
            case Value::Kind::Bytes:
                ok = writer.string(current->bytes().data(), current->bytes().size());
                break;
            case Value::Kind::List:
                ok = writer.open_list() && open.push_back({current, 0});
                break;
            case Value::Kind::Dict:
                ok = writer.open_dict() && open.push_back({current, 0});
                break;
        }
        if (!ok) return fail(OutOfMemory{});
        // The next value in output order, closing the containers that are done.
        current = nullptr;
        while (current == nullptr && !open.empty()) {
            Open& top = open.back();
            if (top.container->is_list()) {
                const List& items = top.container->list();
                if (top.next < items.size()) current = &items[top.next++];
            } else {
                const auto& entries = top.container->dict().entries();
                if (top.next < entries.size()) {
                    const DictEntry& entry = entries[top.next++];
                    if (!writer.key(entry.key.data(), entry.key.size())) return fail(OutOfMemory{});
                    current = &entry.value;
                }
            }
            if (current == nullptr) {
                const bool dict = open.pop_back().container->is_dict();
                if (!(dict ? writer.close_dict() : writer.close_list())) return fail(OutOfMemory{});
            }
        }
    }
    // A value tree's keys are unique and in order, so the writer never has entries to reorder.
    try {
        return std::string(writer.data(), writer.size());
    } catch (const std::bad_alloc&) {
        return fail(OutOfMemory{});
    } catch (const std::length_error&) {
        return fail(OutOfMemory{});
    }
}

}  // namespace korvane::bencode
