/*
 * Implements the helpers that support.hpp declares: gtest printers that show a value as its
 * escaped encoding, describers of decode failures, builders of very deep inputs, and the
 * redirection, capture and small-stack thread used by the tests. StdoutCapture builds its
 * StdoutRedirect from the temporary file it has just opened, so descriptor 1 writes into that file
 * until `restore` runs. `release` restores before reading, so the text it returns is complete and
 * later output goes back to the original target.
 */
#include "support.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <variant>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bencode/encode.hpp"

namespace korvane::bencode {

void PrintTo(const Value& value, std::ostream* os) {
    *os << test::escaped(test::encoding_of(value));
}

void PrintTo(DecodeError error, std::ostream* os) {
    *os << message(error);
}

}  // namespace korvane::bencode

namespace korvane::test {

std::string escaped(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            // Each byte becomes two lowercase hex digits: 0xA7 gives high nibble 10, 'a', and low
            // nibble 7, so "\xa7".
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    out += '"';
    return out;
}

std::string encoding_of(const Value& value) {
    auto encoded = bencode::encode(value);
    return encoded ? std::move(encoded).value() : "<out of memory>";
}

std::string describe(const bencode::DecodeFailure& failure) {
    if (const auto* error = std::get_if<bencode::DecodeError>(&failure)) {
        return std::string(bencode::message(*error));
    }
    if (const auto* output = std::get_if<bencode::OutputError>(&failure)) {
        return "output error: " + bencode::describe(*output);
    }
    return "out of memory";
}

std::string nested_lists(std::size_t depth) {
    return std::string(depth, 'l') + std::string(depth, 'e');
}

std::string nested_dicts(std::size_t depth) {
    std::string out;
    // Each level costs four bytes of "d1:a" plus one closing 'e', and "i0e" adds three: depth 2
    // gives "d1:ad1:ai0eee", 13 bytes.
    out.reserve(depth * 5 + 3);
    for (std::size_t i = 0; i < depth; ++i)
        out += "d1:a";
    out += "i0e";
    out.append(depth, 'e');
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

StdoutRedirect::StdoutRedirect(int fd) {
    std::fflush(stdout);  // nothing buffered before the switch may land in the new target
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ < 0) {
        ADD_FAILURE() << "dup(1): " << std::strerror(errno);
        return;
    }
    if (fd < 0) {
        ::close(STDOUT_FILENO);
    } else if (::dup2(fd, STDOUT_FILENO) < 0) {
        ADD_FAILURE() << "dup2: " << std::strerror(errno);
    }
}

StdoutRedirect::~StdoutRedirect() {
    restore();
}

void StdoutRedirect::restore() {
    if (saved_ < 0) return;
    // Flushing first sends output still buffered during the redirection into the redirected target
    // rather than the restored one.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    // Resetting to -1 makes a second `restore`, and the destructor after it, do nothing.
    saved_ = -1;
}

namespace {

int anonymous_temp_file() {
    char name[] = "/tmp/korvane-stdout-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
        return -1;
    }
    ::unlink(name);
    return fd;
}

}  // namespace

// `file_` is declared before `redirect_`, so it is opened first; if mkstemp fails, -1 is passed
// and descriptor 1 stays closed.
StdoutCapture::StdoutCapture() : file_(anonymous_temp_file()), redirect_(file_) {}

StdoutCapture::~StdoutCapture() {
    redirect_.restore();
    if (file_ >= 0) ::close(file_);
}

std::string StdoutCapture::release() {
    redirect_.restore();
    std::string out;
    if (file_ < 0) return out;
    char buffer[4096];
    for (off_t at = 0;;) {
        // Writes through descriptor 1 leave the shared offset at the end, so reading by explicit
        // offset starts from byte 0.
        const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    ::close(file_);
    file_ = -1;
    return out;
}

namespace {

void* run_body(void* body) {
    (*static_cast<const std::function<void()>*>(body))();
    return nullptr;
}

}  // namespace

void run_on_small_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_attr_init(&attributes), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attributes, stack_bytes), 0);
    pthread_t thread;
    // `body` outlives the thread because pthread_join below waits for it to finish.
    const int created =
        ::pthread_create(&thread, &attributes, run_body, const_cast<std::function<void()>*>(&body));
    ::pthread_attr_destroy(&attributes);
    ASSERT_EQ(created, 0);
    ASSERT_EQ(::pthread_join(thread, nullptr), 0);
}

}  // namespace korvane::test
