// The diagnostic line on file descriptor 1: its exact bytes, and what becomes of a decode when
// standard output is missing or refuses the line.
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bencode/decode.hpp"
#include "bencode/diagnostic.hpp"
#include "support.hpp"

namespace korvane::test {
namespace {

using bencode::decode;
using bencode::DecodeError;
using bencode::OutputError;

TEST(DiagnosticLine, IsTheByteInDecimalAndALineFeed) {
    const std::pair<unsigned char, std::string> rows[] = {
        {0, "0\n"},     {9, "9\n"},     {10, "10\n"},   {99, "99\n"},
        {100, "100\n"}, {120, "120\n"}, {255, "255\n"},
    };
    for (const auto& [byte, line] : rows) {
        StdoutCapture capture;
        const auto written = bencode::write_diagnostic_line(byte);
        const std::string output = capture.release();
        EXPECT_TRUE(written.ok()) << int{byte};
        EXPECT_EQ(output, line) << int{byte};
    }
}

// The line goes straight to the descriptor: nothing is left waiting in a buffer of stdio's.
TEST(DiagnosticLine, BypassesStdioBuffering) {
    StdoutCapture capture;
    std::fputs("buffered ", stdout);  // still in stdio's buffer: stdout is not a terminal here
    auto decoded = decode("x");
    const std::string output = capture.release();  // flushes stdio only now
    EXPECT_FALSE(decoded.ok());
    EXPECT_EQ(output, "120\nbuffered ");
}

TEST(DiagnosticLine, ConcurrentLinesStayWhole) {
    constexpr int threads = 4;
    constexpr int per_thread = 500;
    StdoutCapture capture;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            // "A", "B", ...: bytes that start no value, so each decode writes "65", "66", ...
            const std::string input(1, static_cast<char>('A' + t));
            for (int i = 0; i < per_thread; ++i)
                (void)decode(input);
        });
    }
    for (auto& worker : workers)
        worker.join();
    const std::string output = capture.release();

    std::multiset<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.insert(output.substr(start, nl - start));
    }
    EXPECT_EQ(start, output.size()) << "output ends in a partial line";
    ASSERT_EQ(lines.size(), std::size_t{threads * per_thread});
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(lines.count(std::to_string('A' + t)), std::size_t{per_thread});
    }
}

TEST(DiagnosticLine, ClosedStandardOutputIsNoError) {
    StdoutRedirect closed(-1);
    const auto written = bencode::write_diagnostic_line('x');
    auto decoded = decode("x");
    auto nested = decode("d1:ae");
    closed.restore();

    EXPECT_TRUE(written.ok());
    for (auto* result : {&decoded, &nested}) {
        ASSERT_FALSE(result->ok());
        const auto* error = std::get_if<DecodeError>(&result->error());
        ASSERT_NE(error, nullptr) << describe(result->error());
        EXPECT_EQ(*error, DecodeError::UnknownTypePrefix);
    }
}

// A refused line ends the decode with the output error instead of the decode error, from any depth.
TEST(DiagnosticLine, FullDeviceFailsTheDecodeWithTheOutputError) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    for (const std::string input : {"x", "lx", "d1:ae", "d1:ald1:bi0e1:cee"}) {
        StdoutRedirect redirect(full);
        auto decoded = decode(input);
        redirect.restore();

        SCOPED_TRACE(input);
        ASSERT_FALSE(decoded.ok());
        const auto* error = std::get_if<OutputError>(&decoded.error());
        ASSERT_NE(error, nullptr) << describe(decoded.error());
        EXPECT_EQ(error->error_number, ENOSPC);
        EXPECT_EQ(bencode::describe(*error), "No space left on device");
    }
    // Input that never writes a line decodes normally on the same descriptor.
    {
        StdoutRedirect redirect(full);
        auto decoded = decode("li1ee");
        redirect.restore();
        EXPECT_TRUE(decoded.ok());
    }
    ::close(full);
}

TEST(DiagnosticLine, DescribeUsesTheSystemText) {
    EXPECT_EQ(bencode::describe(OutputError{ENOSPC}), "No space left on device");
    EXPECT_EQ(bencode::describe(OutputError{EIO}), "Input/output error");
    EXPECT_EQ(bencode::describe(OutputError{EPIPE}), "Broken pipe");
}

}  // namespace
}  // namespace korvane::test
