// The decoder into a value tree: the grammar's walk with a builder that makes Values.
#include "decode.hpp"

#include <iterator>
#include <new>
#include <stdexcept>
#include <vector>

#include "parser.hpp"

namespace korvane::bencode {

namespace {

// Finished values wait on one stack, each container's items above the place where it opened (the
// number kept with the container is how far that place lies above its parent's). A closing
// container takes its items off the top. Keys wait there as Bytes values.
class TreeBuilder {
  public:
    bool integer(std::int64_t n) {
        items_.emplace_back(n);
        return true;
    }
    bool string(std::string_view bytes) {
        items_.emplace_back(ByteString(bytes));
        return true;
    }
    bool key(std::string_view bytes) { return string(bytes); }
    std::uint64_t open_list() { return open(); }
    std::uint64_t open_dict() { return open(); }

    bool close_list(std::uint64_t payload) {
        List list(std::make_move_iterator(items_.begin() + offset(start_)),
                  std::make_move_iterator(items_.end()));
        return close(payload, Value(std::move(list)));
    }

    bool close_dict(std::uint64_t payload) {
        DictBuilder entries;
        for (std::size_t i = start_; i < items_.size(); i += 2)
            entries.add(std::move(items_[i].bytes()), std::move(items_[i + 1]));
        return close(payload, Value(std::move(entries).finish()));
    }

    bool tick() noexcept { return true; }

    Value take_root() { return std::move(items_.back()); }

  private:
    static std::ptrdiff_t offset(std::size_t i) { return static_cast<std::ptrdiff_t>(i); }

    std::uint64_t open() {
        const std::uint64_t above_parent = items_.size() - start_;
        start_ = items_.size();
        return above_parent;
    }

    bool close(std::uint64_t above_parent, Value container) {
        items_.erase(items_.begin() + offset(start_), items_.end());
        start_ -= static_cast<std::size_t>(above_parent);
        items_.push_back(std::move(container));
        return true;
    }

    std::vector<Value> items_;
    std::size_t start_ = 0;  // where the innermost open container's items begin
};

DecodeFailure as_decode_failure(const ParseFailure& failure) {
    if (const auto* error = std::get_if<DecodeError>(&failure)) return *error;
    if (const auto* output = std::get_if<OutputError>(&failure)) return *output;
    return OutOfMemory{};  // the tree builder never stops the walk
}

}  // namespace

// Only the allocation failures caught here are thrown below.
// NOLINTNEXTLINE(bugprone-exception-escape)
Result<Decoded, DecodeFailure> decode(std::string_view input) noexcept {
    try {
        TreeBuilder builder;
        auto end = parse(input, builder);
        if (!end) return fail(as_decode_failure(end.error()));
        const auto used = static_cast<std::size_t>(end.value() - input.data());
        return Decoded{builder.take_root(), input.substr(used)};
    } catch (const std::bad_alloc&) {
        return fail(OutOfMemory{});
    } catch (const std::length_error&) {
        return fail(OutOfMemory{});
    }
}

}  // namespace korvane::bencode
