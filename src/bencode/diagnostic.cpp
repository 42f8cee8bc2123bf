// The process-wide, line-at-a-time stream on file descriptor 1 behind the diagnostic line.
#include "diagnostic.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include <unistd.h>

namespace korvane::bencode {

namespace {

// Every line goes out whole, as soon as it is complete: the stream holds no partial line between
// calls, so there is nothing to flush at exit and nothing that another writer could split.
class StdoutStream {
  public:
    Result<void, OutputError> write_line(std::string_view line) noexcept {
        std::lock_guard lock(mutex_);
        while (!line.empty()) {
            const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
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
    // GNU strerror_r returns the text, which need not be in the buffer.
    return strerror_r(error.error_number, buffer, sizeof buffer);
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
