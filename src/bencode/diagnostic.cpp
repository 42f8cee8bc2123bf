// The process-wide, line-at-a-time stream on file descriptor 1 behind the diagnostic line.
#include "diagnostic.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace korvane::bencode {

namespace {

#if defined(_WIN32)
// Through the process's standard output handle, which is what descriptor 1 stands for there: the
// C runtime's _write would call its invalid-parameter handler (which ends the process) when there
// is no standard output at all. Answers as POSIX write does, with errno set on failure.
long write_stdout(const char* data, std::size_t size) noexcept {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
    if (WriteFile(out, data, chunk, &written, nullptr) == 0) {
        errno = GetLastError() == ERROR_INVALID_HANDLE ? EBADF : EIO;
        return -1;
    }
    return static_cast<long>(written);
}
#else
long write_stdout(const char* data, std::size_t size) noexcept {
    return static_cast<long>(::write(STDOUT_FILENO, data, size));
}
#endif

// strerror_r comes in two kinds: GNU's returns the text, which need not be in the buffer; POSIX's
// (musl, macOS) returns 0 and fills the buffer. Whichever the C library declares picks its
// overload.
[[maybe_unused]] std::string error_text(const char* text, const char*, int) {
    return text;
}
[[maybe_unused]] std::string error_text(int result, const char* buffer, int error_number) {
    return result == 0 ? std::string(buffer) : "error " + std::to_string(error_number);
}

// Every line goes out whole, as soon as it is complete: the stream holds no partial line between
// calls, so there is nothing to flush at exit and nothing that another writer could split.
class StdoutStream {
  public:
    Result<void, OutputError> write_line(std::string_view line) noexcept {
        std::lock_guard lock(mutex_);
        while (!line.empty()) {
            const long written = write_stdout(line.data(), line.size());
            if (written >= 0) {
                line.remove_prefix(static_cast<std::size_t>(written));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EBADF) return {};  // no standard output at all: dropped silently
            return fail(OutputError{errno});
        }
        return {};
    }

  private:
    std::mutex mutex_;
};

StdoutStream& stdout_stream() noexcept {
    static StdoutStream stream;  // lives until exit; never destroyed while in use
    return stream;
}

}  // namespace

std::string describe(OutputError error) {
    char buffer[256];
#if defined(_WIN32)
    return error_text(strerror_s(buffer, sizeof buffer, error.error_number), buffer,
                      error.error_number);
#else
    return error_text(strerror_r(error.error_number, buffer, sizeof buffer), buffer,
                      error.error_number);
#endif
}

Result<void, OutputError> write_diagnostic_line(unsigned char byte) noexcept {
    char line[4];
    std::size_t n = 0;
    if (byte >= 100) line[n++] = static_cast<char>('0' + byte / 100);
    if (byte >= 10) line[n++] = static_cast<char>('0' + byte / 10 % 10);
    line[n++] = static_cast<char>('0' + byte % 10);
    line[n++] = '\n';
    return stdout_stream().write_line(std::string_view(line, n));
}

}  // namespace korvane::bencode
