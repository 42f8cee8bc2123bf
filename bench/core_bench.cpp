// Throughput of the format core on real torrents and on synthetic shapes that stress one path
// each: many small integers, many keys (sorted and reversed), long strings, deep nesting.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "bencode/decode.hpp"
#include "bencode/encode.hpp"

using namespace korvane::bencode;

namespace {

// Opens the file under the test data directory's corpus folder in binary mode and reads it whole
// into a string; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& relative) {
    std::ifstream in(std::string(KORVANE_TEST_DATA) + "/corpus/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds one list of `count` integers. Each is i * 7919 - 500000, so signs and digit counts vary:
// i = 0 gives "i-500000e", and i = 100 gives "i291900e". For 100000 items the largest product is
// 791892081, which fits in an int.
std::string many_integers(int count) {
    std::string s = "l";
    for (int i = 0; i < count; ++i)
        s += "i" + std::to_string(i * 7919 - 500000) + "e";
    return s + "e";
}

// Builds one dictionary with integer values. Unreversed keys run 1000000 to 1000000 + count - 1;
// they are all seven digits while count stays at or below 9000000, so byte order matches numeric
// order. Reversed keys start at "1000000" and then fall through "999999", "999998", and so on, so
// from the second key on each sorts before the one before it.
std::string many_keys(int count, bool reversed) {
    std::string s = "d";
    for (int i = 0; i < count; ++i) {
        const std::string key = std::to_string(reversed ? 1'000'000 - i : 1'000'000 + i);
        s += std::to_string(key.size()) + ":" + key + "i" + std::to_string(i) + "e";
    }
    return s + "e";
}

// Nests empty lists `depth` deep; for example, deep(2) is "llee".
std::string deep(int depth) {
    return std::string(depth, 'l') + std::string(depth, 'e');
}

void decode_input(benchmark::State& state, const std::string& input) {
    for (auto _ : state) {
        auto decoded = decode(input);
        benchmark::DoNotOptimize(decoded);
    }
    // Throughput is counted in input bytes, so the decode and encode runs of a case can be
    // compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void encode_input(benchmark::State& state, const std::string& input) {
    // The tree is decoded once, untimed; each iteration encodes it and frees the output.
    auto decoded = decode(input);
    for (auto _ : state) {
        auto encoded = encode(decoded.value().value);
        benchmark::DoNotOptimize(encoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

struct Case {
    const char* name;
    std::string input;
};

// The table is built once, on the first call. The entry with a null name ends it.
const Case* cases() {
    static const Case all[] = {
        {"ubuntu_iso_torrent", read_file("transmission/ubuntu-20.04.4-desktop-amd64.iso.torrent")},
        {"audiobook_106_files",
         read_file("transmission/alice_in_wonderland_librivox_archive.torrent")},
        {"many_pad_files", read_file("libtorrent-bench/many-pad-files.torrent")},
        {"v2_hybrid", read_file("libtorrent-test/v2_hybrid.torrent")},
        {"100k_integers", many_integers(100'000)},
        {"100k_sorted_keys", many_keys(100'000, false)},
        {"100k_reversed_keys", many_keys(100'000, true)},
        {"100k_deep", deep(100'000)},
        {nullptr, {}},
    };
    return all;
}

// Runs during static initialisation, before BENCHMARK_MAIN's main. Each lambda keeps a pointer
// into the static table, which lives as long as the program.
const bool registered = [] {
    for (const Case* c = cases(); c->name != nullptr; ++c) {
        benchmark::RegisterBenchmark(
            (std::string("decode/") + c->name).c_str(),
            [c](benchmark::State& state) { decode_input(state, c->input); });
        benchmark::RegisterBenchmark(
            (std::string("encode/") + c->name).c_str(),
            [c](benchmark::State& state) { encode_input(state, c->input); });
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
