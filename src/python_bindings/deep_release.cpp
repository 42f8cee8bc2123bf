// The bounded release of deep object trees, and the address space it keeps in reserve.
#include "deep_release.hpp"

#include "compat.hpp"
#include "platform.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace korvane::python {

namespace {

// The most C stack that a release may use below the caller's frame: CPython starts deferring
// deallocations four margins (64 KiB in a release build) above the window's bottom, so about half
// the window is used.
constexpr std::size_t stack_window = std::size_t{128} * 1024;
// Kept free above the stack's floor: for a signal handler's frame, and for the frames that run
// between two of CPython's looks at the stack.
constexpr std::size_t floor_slack = std::size_t{16} * 1024;
// Trees nested less deeply than this free within a few pages of stack, which the interpreter's own
// limits leave in every thread: no window is needed.
constexpr std::size_t shallow = 64;
constexpr std::size_t reserve_size = std::size_t{256} * 1024;

// Address space held back (inaccessible, so it costs no memory) for the stack pages a release may
// need. Threads may take and give it back at once (free-threaded builds run them side by side).
class AddressReserve {
  public:
    AddressReserve() noexcept { take(); }
    ~AddressReserve() { give_back(); }
    AddressReserve(const AddressReserve&) = delete;
    AddressReserve& operator=(const AddressReserve&) = delete;

    void take() noexcept {
        if (region_.load(std::memory_order_acquire) != nullptr) return;
        void* region = platform::reserve_address_space(reserve_size);
        if (region == nullptr) return;
        void* none = nullptr;
        if (!region_.compare_exchange_strong(none, region))
            platform::release_address_space(region, reserve_size);
    }

    void give_back() noexcept {
        if (void* region = region_.exchange(nullptr); region != nullptr)
            platform::release_address_space(region, reserve_size);
    }

  private:
    std::atomic<void*> region_{nullptr};
};

AddressReserve reserve;

// The lowest address this thread's stack may use, above its guard pages; 0 until it is known.
thread_local std::uintptr_t stack_floor = 0;

std::uintptr_t ask_stack_floor() noexcept {
#if defined(__linux__)
    // For the main thread glibc reads /proc/self/maps and the stack's resource limit; for others,
    // the thread's own record. Either may need memory.
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0 &&
                       pthread_attr_getguardsize(&attributes, &guard) == 0;
    pthread_attr_destroy(&attributes);
    return known ? reinterpret_cast<std::uintptr_t>(low) + guard : 0;
#else
    return 0;  // not known: the interpreter's own limits apply
#endif
}

}  // namespace

void learn_stack_floor() noexcept {
    if (stack_floor == 0) stack_floor = ask_stack_floor();
}

void release_deep(PyObject* const* objects, std::size_t count, std::size_t depth) noexcept {
    if (count == 0) return;
    const auto release_all = [&] {
        for (std::size_t i = 0; i < count; ++i)
            Py_DECREF(objects[i]);
    };
    if (depth < shallow) return release_all();

    learn_stack_floor();
    // The frame's own address rather than a local's: with AddressSanitizer's use-after-return
    // checks (on by default in GCC 14's runtime) locals live in fake frames on the heap, far from
    // the stack.
    const std::uintptr_t here = KORVANE_FRAME_ADDRESS();
    std::size_t window = 0;
    if (stack_floor != 0 && here > stack_floor + floor_slack)
        window = std::min(stack_window, here - stack_floor - floor_slack);
    // Without a floor, or with less left than the smallest window the interpreter accepts, its own
    // limits, which it took from the system for this thread, are the ones to keep.
    if (stack_floor == 0 || window < DeallocationBound::smallest_window) return release_all();

    reserve.give_back();
    // An address, not an object: CPython compares the stack pointer with it. The window's top lies
    // a page above this frame, where nothing below it reaches.
    auto* const bottom =
        reinterpret_cast<void*>(here - window);  // NOLINT(performance-no-int-to-ptr)
    DeallocationBound bound;
    const bool bounded = bound.bind(PyThreadState_Get(), bottom, window + 4096);
    release_all();
    if (bounded) bound.unbind();
    reserve.take();
}

}  // namespace korvane::python
