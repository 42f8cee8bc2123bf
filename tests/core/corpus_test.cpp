// Real .torrent files: every one either decodes or fails with a decode error, whatever decodes
// survives a round trip, and the files known to be canonical come back byte for byte.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bencode/decode.hpp"
#include "bencode/encode.hpp"
#include "support.hpp"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;
using bencode::decode;
using bencode::DecodeError;
using bencode::encode;

const fs::path corpus = fs::path(KORVANE_TEST_DATA) / "corpus";

enum class Outcome {
    Canonical,      // re-encodes to the whole file
    TrailingBytes,  // a canonical value, then bytes that are not part of it (often a line feed)
    NotCanonical,   // decodes, but re-encodes differently (key order, repeated keys, number forms)
    Failed,         // does not decode
};
const char* const outcome_names[] = {"canonical", "canonical + trailing bytes", "not canonical",
                                     "failed"};

struct FileResult {
    Outcome outcome;
    std::string detail;  // the decode error, or what differs
};

// Decodes one file and checks everything that must hold for it; the outcome is what may vary.
FileResult examine(const std::string& content) {
    // A file may begin with a byte that starts no value, which writes the diagnostic line.
    StdoutCapture capture;
    auto first = decode(content);
    auto second = decode(content);  // the same tree again, since encoding consumes the first
    capture.release();

    if (!first.ok()) {
        const auto* error = std::get_if<DecodeError>(&first.error());
        EXPECT_NE(error, nullptr) << describe(first.error());
        return {Outcome::Failed, describe(first.error())};
    }
    if (!second.ok()) {
        ADD_FAILURE() << "second decode failed";
        return {Outcome::Failed, describe(second.error())};
    }
    const std::size_t consumed = content.size() - first.value().rest.size();

    auto encoded = encode(std::move(first.value().value));
    if (!encoded.ok()) {
        ADD_FAILURE() << "encode: out of memory";
        return {Outcome::Failed, "encode failed"};
    }
    auto again = decode(encoded.value());
    EXPECT_TRUE(again.ok() && again.value().rest.empty() &&
                again.value().value == second.value().value)
        << "round trip changed the tree";
    if (again.ok()) {
        auto reencoded = encode(std::move(again.value().value));
        EXPECT_TRUE(reencoded.ok() && reencoded.value() == encoded.value())
            << "encoding not stable";
    }

    const std::string trailing = std::to_string(first.value().rest.size()) + " bytes left unread";
    if (encoded.value() != content.substr(0, consumed)) {
        return {Outcome::NotCanonical, "re-encodes to " + std::to_string(encoded.value().size()) +
                                           " of " + std::to_string(consumed) + " bytes, " +
                                           trailing};
    }
    if (!first.value().rest.empty()) return {Outcome::TrailingBytes, trailing};
    return {Outcome::Canonical, ""};
}

std::vector<fs::path> corpus_files() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
        if (entry.is_regular_file() && entry.path().extension() == ".torrent") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(Corpus, EveryFileDecodesOrFailsCleanly) {
    const auto files = corpus_files();
    ASSERT_GE(files.size(), 100u) << "corpus missing at " << corpus;

    std::map<std::string, FileResult> results;
    int counts[std::size(outcome_names)] = {};
    for (const auto& path : files) {
        const std::string name = fs::relative(path, corpus).string();
        SCOPED_TRACE(name);
        const auto result = examine(read_file(path.string()));
        ++counts[static_cast<int>(result.outcome)];
        results.emplace(name, result);
    }

    std::string report;
    for (const auto& [name, result] : results) {
        report += "  " + name + ": " + outcome_names[static_cast<int>(result.outcome)];
        if (!result.detail.empty()) report += " (" + result.detail + ")";
        report += "\n";
    }
    const int decoded = static_cast<int>(files.size()) - counts[static_cast<int>(Outcome::Failed)];
    const int canonical = counts[static_cast<int>(Outcome::Canonical)];
    RecordProperty("decoded", decoded);
    RecordProperty("canonical", canonical);
    RecordProperty("failed", counts[static_cast<int>(Outcome::Failed)]);
    std::printf(
        "corpus: %zu files: %d decoded (%d canonical, %d canonical + trailing bytes, "
        "%d not canonical), %d failed\n%s",
        files.size(), decoded, canonical, counts[static_cast<int>(Outcome::TrailingBytes)],
        counts[static_cast<int>(Outcome::NotCanonical)], counts[static_cast<int>(Outcome::Failed)],
        report.c_str());
    EXPECT_GE(decoded, 130);
    EXPECT_GE(canonical, 110);

    // Files whose outcome is known from inspection, one or more of each kind.
    const std::pair<std::string, FileResult> known[] = {
        {"transmission/ubuntu-18.04.6-desktop-amd64.iso.torrent", {Outcome::Canonical, ""}},
        {"transmission/ubuntu-20.04.4-desktop-amd64.iso.torrent", {Outcome::Canonical, ""}},
        {"transmission/debian-11.2.0-amd64-DVD-1.iso.torrent", {Outcome::Canonical, ""}},
        {"transmission/archlinux-2025.05.01-x86_64.iso.torrent", {Outcome::Canonical, ""}},
        {"libtorrent-bench/base-v2.torrent", {Outcome::Canonical, ""}},
        {"libtorrent-test/v2_deep_recursion.torrent", {Outcome::Canonical, ""}},
        {"transmission/Android-x86-8.1-r6-iso.torrent",
         {Outcome::TrailingBytes, "1 bytes left unread"}},
        {"transmission/unordered-info-dict.torrent", {Outcome::NotCanonical, ""}},
        {"transmission/dup-pieces-key.torrent", {Outcome::NotCanonical, ""}},
        {"libtorrent-test/unordered.torrent", {Outcome::NotCanonical, ""}},
        {"libtorrent-test/v2_overlong_integer.torrent",
         {Outcome::Failed, "Leading zeros are not allowed"}},
    };
    for (const auto& [name, expected] : known) {
        const auto found = results.find(name);
        ASSERT_NE(found, results.end()) << name;
        EXPECT_STREQ(outcome_names[static_cast<int>(found->second.outcome)],
                     outcome_names[static_cast<int>(expected.outcome)])
            << name << ": " << found->second.detail;
        if (expected.outcome != Outcome::NotCanonical) {
            EXPECT_EQ(found->second.detail, expected.detail) << name;
        }
    }
}

}  // namespace
}  // namespace korvane::test
