// Result<T, E>: the value of a fallible operation, or the error that ended it. Failures travel as
// values through the format core and the Python layer alike; nothing is thrown across an API.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvane {

// Wraps an error so that it converts to the error side of any Result.
template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
        requires std::is_constructible_v<E, F&&>
    Result(Failure<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

  private:
    std::variant<T, E> state_;
};

// A fallible operation without a value of its own.
template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    using error_type = E;

    Result() = default;
    template <class F>
        requires std::is_constructible_v<E, F&&>
    Result(Failure<F> failure) : error_(std::in_place, std::move(failure.error)) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return *std::move(error_); }

  private:
    std::optional<E> error_;
};

// The one failure every allocating operation of the core can report instead of aborting.
struct OutOfMemory {
    friend bool operator==(OutOfMemory, OutOfMemory) = default;
};

// A caller's `bool tick()`, which long operations look at between bounded pieces of their work
// (a few thousand items, or a megabyte or so of copying), so that a signal can come between them.
// False asks the operation to stop. It refers to the callable, which must outlive it.
class TickRef {
  public:
    // Not a TickRef itself, which copies as a reference to the same callable.
    template <class Tick>
        requires(!std::is_same_v<std::remove_cvref_t<Tick>, TickRef>)
    explicit TickRef(Tick& tick) noexcept
        : call_([](void* context) { return (*static_cast<Tick*>(context))(); }), context_(&tick) {}
    TickRef(const TickRef&) noexcept = default;
    TickRef& operator=(const TickRef&) noexcept = default;

    bool operator()() const { return call_(context_); }

  private:
    bool (*call_)(void*);
    void* context_;
};

// The caller asked a long operation to stop (through the builder's or the storage's `tick`); the
// caller keeps the reason itself.
struct Stopped {
    friend bool operator==(Stopped, Stopped) = default;
};

}  // namespace korvane
