// What the Python layer needs of the operating system and the compiler beyond standard C++, with
// the one place where Linux, macOS and Windows differ. The format core needs none of it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(_WIN32)
#include <intrin.h>
#include <windows.h>
#else
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define KORVANE_HAS_BACKTRACE 1
#endif
#endif

// Inlined whatever the compiler's own weighing says: the hot paths of the walks.
#if defined(__GNUC__) || defined(__clang__)
#define KORVANE_ALWAYS_INLINE [[gnu::always_inline]] inline
#elif defined(_MSC_VER)
#define KORVANE_ALWAYS_INLINE __forceinline
#else
#define KORVANE_ALWAYS_INLINE inline
#endif

// A thread-local variable read on every call: where the object format allows it (ELF), its address
// is fixed when the module loads, so reading it takes no call into the dynamic loader.
#if defined(__ELF__)
#define KORVANE_FAST_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))
#else
#define KORVANE_FAST_THREAD_LOCAL thread_local
#endif

namespace korvane::python::platform {

// The calling thread's identifier as the system shows it (the kernel's thread id on Linux).
inline std::uint64_t thread_id() noexcept {
#if defined(_WIN32)
    return GetCurrentThreadId();
#elif defined(__APPLE__)
    std::uint64_t id = 0;
    pthread_threadid_np(nullptr, &id);
    return id;
#elif defined(__linux__)
    return static_cast<std::uint64_t>(::gettid());
#else
    return reinterpret_cast<std::uintptr_t>(pthread_self());
#endif
}

// Writes all of `text` to standard error, dropping it when there is no standard error any more.
inline void write_stderr(std::string_view text) noexcept {
#if defined(_WIN32)
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    while (!text.empty() && handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(text.size() < 0x40000000 ? text.size() : 0x40000000);
        if (!WriteFile(handle, text.data(), piece, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
#else
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report to
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
#endif
}

// Writes a backtrace of the calling thread to standard error, where the C library can make one.
inline void write_backtrace() noexcept {
#if defined(KORVANE_HAS_BACKTRACE)
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    write_stderr("stack backtrace:\n");
    ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
#else
    write_stderr("stack backtrace: not available on this system\n");
#endif
}

// The address of the calling function's frame, or near it: where its stack use begins.
#if defined(_MSC_VER) && !defined(__clang__)
#define KORVANE_FRAME_ADDRESS() reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress())
#else
#define KORVANE_FRAME_ADDRESS() reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))
#endif

// Address space taken without memory behind it (inaccessible), and given back.
inline void* reserve_address_space(std::size_t size) noexcept {
#if defined(_WIN32)
    return VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
#else
    void* region =
        ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return region == MAP_FAILED ? nullptr : region;
#endif
}

inline void release_address_space(void* region, std::size_t size) noexcept {
#if defined(_WIN32)
    static_cast<void>(size);
    VirtualFree(region, 0, MEM_RELEASE);
#else
    ::munmap(region, size);
#endif
}

}  // namespace korvane::python::platform
