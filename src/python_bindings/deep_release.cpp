// The bounded release of deep object trees, and the address space it keeps in reserve.
#include "deep_release.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace korvane::python {

namespace {

// The C stack that a release may use below the caller's frame: CPython starts deferring
// deallocations four margins (64 KiB in a release build) above the window's bottom, so about half
// the window is used.
constexpr std::size_t stack_window = std::size_t{128} * 1024;
constexpr std::size_t reserve_size = std::size_t{256} * 1024;

// Address space held back (inaccessible, so it costs no memory) for the stack pages a release may
// need. Touched only with the interpreter lock held.
class AddressReserve {
  public:
    AddressReserve() noexcept { take(); }
    ~AddressReserve() { give_back(); }
    AddressReserve(const AddressReserve&) = delete;
    AddressReserve& operator=(const AddressReserve&) = delete;

    void take() noexcept {
        if (region_ != nullptr) return;
        void* region = ::mmap(nullptr, reserve_size, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        region_ = region == MAP_FAILED ? nullptr : region;
    }

    void give_back() noexcept {
        if (region_ == nullptr) return;
        ::munmap(region_, reserve_size);
        region_ = nullptr;
    }

  private:
    void* region_ = nullptr;
};

AddressReserve reserve;

}  // namespace

void release_deep(PyObject* const* objects, std::size_t count) noexcept {
    if (count == 0) return;
    reserve.give_back();
    PyThreadState* const thread = PyThreadState_Get();
    // The frame's own address rather than a local's: with AddressSanitizer's use-after-return
    // checks (on by default in GCC 14's runtime) locals live in fake frames on the heap, far from
    // the stack.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // The window's top lies a little above this frame, where nothing below it reaches.
    // An address, not an object: CPython compares the stack pointer with it.
    auto* const bottom =
        reinterpret_cast<void*>(here - stack_window);  // NOLINT(performance-no-int-to-ptr)
    const bool bounded =
        PyUnstable_ThreadState_SetStackProtection(thread, bottom, stack_window + 4096) == 0;
    if (!bounded) PyErr_Clear();
    for (std::size_t i = 0; i < count; ++i)
        Py_DECREF(objects[i]);
    if (bounded) PyUnstable_ThreadState_ResetStackProtection(thread);
    reserve.take();
}

}  // namespace korvane::python
