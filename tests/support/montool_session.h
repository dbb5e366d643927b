// What the host tool's tests share: files of random data, the monitor's
// dump line as a user sees it, montool run on a virtual board's pty, and
// data taken there and back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "hex_text.h"
#include "board_on_pty.h"
#include "memory_image.h"
#include "program_run.h"
#include "temporary_directory.h"

namespace testing_support {

using namespace std::chrono_literals;

inline constexpr const char *FAST_CRYSTAL = "16000000";  // 153,600 bit/s

// Files of the test run, in a directory removed when the tests are done.
inline std::string temp_path(const std::string &name) {
    static TemporaryDirectory directory;
    return directory / name;
}

inline std::vector<uint8_t> random_bytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(count);
    for (auto &byte : bytes) byte = static_cast<uint8_t>(generator());
    return bytes;
}

inline void write_file(const std::string &path, const std::string &contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

inline std::string as_string(const std::vector<uint8_t> &bytes) { return {bytes.begin(), bytes.end()}; }

// A file of the test run holding these contents; its path.
inline std::string test_file(const std::string &name, const std::string &contents) {
    std::string path = temp_path(name);
    write_file(path, contents);
    return path;
}

inline std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The word dump line the monitor prints for up to four words from address.
// A file the build puts beside the loader stub's image (its pieces, the
// bootstrap).
inline std::string beside_stub(const std::string &name) {
    std::string path = STUB_IMAGE;
    return path.replace(path.rfind("stub.bin"), 8, name);
}

inline std::string word_dump_line(uint32_t address, std::vector<uint32_t> words) {
    std::string line = common::hex_digits(address, 8) + ": ";
    std::string text;
    for (size_t i = 0; i < 4; ++i) {
        if (i < words.size()) {
            line += common::hex_digits(words[i], 8) + " ";
            for (int b = 0; b < 4; ++b) {
                auto byte = static_cast<uint8_t>(words[i] >> (8 * b));
                text += byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
            }
        } else {
            line += std::string(9, ' ');
        }
    }
    text.resize(16, ' ');
    return line + "  " + text + "\n";
}

// The tool as built, with the stub of this build wherever the tool is;
// interrupted as Ctrl-C would if interrupt_after is not 0.
inline ProgramRun run_montool(std::vector<std::string> words, std::chrono::seconds limit = 120s,
                              std::chrono::milliseconds interrupt_after = 0ms) {
    words.insert(words.begin(), {MONTOOL_PROGRAM, "--stub", STUB_IMAGE});
    return run_command(words, "", within(limit, interrupt_after));
}

// The montool tests' board: at the real board's pace, as a user runs it.
inline constexpr PtyStart REALTIME_BOARD{.realtime = true, .limit = 10s};

class MontoolOnPty : public ::testing::Test {
protected:
    explicit MontoolOnPty(std::vector<std::string> board_options = {"--crystal", FAST_CRYSTAL})
        : crystal_(board_options.size() >= 2 ? board_options[1] : "4000000"), board_(board_options, REALTIME_BOARD) {}

    ProgramRun tool(std::vector<std::string> words) { return run_montool(on_the_board(std::move(words))); }

    // As Ctrl-C would, after the time given.
    ProgramRun tool_interrupted_after(std::chrono::milliseconds after, std::vector<std::string> words) {
        return run_montool(on_the_board(std::move(words)), 60s, after);
    }

    // The tool's words, after the board's port and crystal.
    std::vector<std::string> on_the_board(std::vector<std::string> words) const {
        words.insert(words.begin(), {"--port", board_.path(), "--crystal", crystal_});
        return words;
    }

    std::string crystal_;
    BoardOnPty board_;
};

// Random bytes for a trip to the target and back: loaded from a raw binary
// file at the address, saved back and read with the saved format's reader.
struct RoundTrip {
    const char *name;
    size_t size;
    uint32_t address;
};

class RoundTripOnPty : public MontoolOnPty, public ::testing::WithParamInterface<RoundTrip> {
protected:
    RoundTripOnPty() : data_(random_bytes(GetParam().size, GetParam().address)) {}

    std::string address() const { return common::hex_digits(GetParam().address, 1); }
    std::string size() const { return common::hex_digits(GetParam().size, 1); }

    // The bytes in a file of this name, loaded at the address; the options
    // go before the subcommand.
    ProgramRun load(const std::string &name, std::vector<std::string> options = {}) {
        options.insert(options.end(), {"load", test_file(name, as_string(data_)), "--at", address()});
        return tool(options);
    }

    // A file that save wrote: the same bytes at the same place. The address
    // is given only to a raw binary, which needs it; the other formats
    // must carry it themselves.
    void expect_saved_back(const std::string &file, montool::FileFormat format) {
        std::optional<uint32_t> at;
        if (format == montool::FileFormat::BINARY) at = GetParam().address;
        auto image = montool::read_program(file, format, at);
        ASSERT_EQ(image.segments.size(), 1u);
        EXPECT_EQ(image.segments[0].address, GetParam().address);
        EXPECT_EQ(image.segments[0].bytes, data_);
    }

    // The monitor goes on as before: the next command's bytes are exact.
    void expect_monitor_answers() {
        auto after = tool({"exec", "mw 1fff0000 cafe", "dw 1fff0000 1fff0003"});
        ASSERT_EQ(after.status, 0) << after.err;
        EXPECT_EQ(after.out, word_dump_line(0x1FFF0000, {0xCAFE}));
    }

    std::vector<uint8_t> data_;
};

// A number from the tool's --json result, -1 if it is not there.
inline long json_number(const std::string &json, const std::string &key) {
    std::smatch found;
    if (!std::regex_search(json, found, std::regex("\"" + key + "\":([0-9]+)"))) return -1;
    return std::stol(found[1]);
}

}  // namespace testing_support
