// The decoder's diagnostic line on standard output, written through the module's own stream on
// file descriptor 1 (not through the interpreter's sys.stdout, which a redirection may replace).
#pragma once

#include <string>

#include "common/result.hpp"

namespace korvane::bencode {

// A write to standard output failed with this errno value.
struct OutputError {
    int error_number;
    friend bool operator==(OutputError, OutputError) = default;
};

// The system's description of the error, as strerror gives it.
std::string describe(OutputError error);

// Writes `byte` as an unsigned decimal number and a line feed, as one whole line. The stream is
// shared by all threads and serialised by a process-wide lock, so lines never interleave. A process
// without standard output (a closed descriptor) is no error: the line is dropped.
Result<void, OutputError> write_diagnostic_line(unsigned char byte) noexcept;

}  // namespace korvane::bencode
