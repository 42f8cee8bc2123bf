// Fuzz target for the decoder and encoder: any input either decodes or fails with a decode error
// (never a crash, never unbounded memory), and whatever decodes re-encodes canonically: encoding
// the tree, decoding that and encoding again gives the same bytes and the same tree.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "bencode/decode.hpp"
#include "bencode/encode.hpp"

using namespace korvane::bencode;

namespace {

[[noreturn]] void broken(const char* what) {
    (void)!::write(STDERR_FILENO, what, std::char_traits<char>::length(what));
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Unknown type prefixes write a diagnostic line on standard output; keep the fuzzer's own
    // output readable.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto decoded = decode(input);
    if (!decoded) {
        if (!std::holds_alternative<DecodeError>(decoded.error()))
            broken("decode failed without a decode error\n");
        return 0;
    }
    const std::string_view rest = decoded.value().rest;
    if (rest.data() + rest.size() != input.data() + input.size())
        broken("rest is not a suffix of the input\n");

    auto first = encode(decoded.value().value);
    if (!first) broken("encoding failed\n");
    auto again = decode(first.value());
    if (!again || !again.value().rest.empty()) broken("encoded output does not decode whole\n");
    auto second = encode(again.value().value);
    if (!second || second.value() != first.value()) broken("encoding is not canonical\n");
    return 0;
}
