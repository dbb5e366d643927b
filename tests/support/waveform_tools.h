// The peers that read the board's waveforms: sigrok's UART decoder and
// GTKWave's converter, run as their users run them, each with a time limit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "build_files.h"
#include "program_run.h"

namespace testing_support {

// What the decoder reads off one line: the data bytes, and each warning
// (such as "Frame error") that it reports.
struct Decoded {
    std::string bytes;
    // Where each byte's data bits begin and end, in ns from the file's start.
    std::vector<std::pair<uint64_t, uint64_t>> data_ns;
    std::vector<std::string> warnings;
    std::string failure;  // the decoder's own output when it did not run
};

// Every change is kept at 16 ns a sample, which leaves over a thousand
// samples a bit at the fastest rate the tests use. frame: the decoder's
// options for another frame than 8N1, as ":data_bits=7:parity=even".
inline Decoded decode_uart(const std::string &vcd, const std::string &signal, unsigned bit_rate,
                           const std::string &frame = "") {
    constexpr uint64_t NS_PER_SAMPLE = 16;
    ProgramRun run = run_command({"/usr/bin/sigrok-cli", "-I", "vcd:downsample=16", "-i", vcd, "-P",
                                  "uart:baudrate=" + std::to_string(bit_rate) + ":tx=" + signal + ":format=hex" + frame,
                                  "-A", "uart=tx-data:tx-warnings", "--protocol-decoder-samplenum"},
                                 "");
    Decoded decoded;
    if (run.status != 0 || !run.err.empty()) {
        decoded.failure = run.err.empty() ? "status " + std::to_string(run.status) : run.err;
        return decoded;
    }
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::string text = line.substr(line.find(": ") + 2);
        if (text.size() == 2 && std::isxdigit(static_cast<unsigned char>(text[0])) &&
            std::isxdigit(static_cast<unsigned char>(text[1]))) {
            decoded.bytes += static_cast<char>(std::stoi(text, nullptr, 16));
            uint64_t begin = std::stoull(line), end = std::stoull(line.substr(line.find('-') + 1));
            decoded.data_ns.emplace_back(begin * NS_PER_SAMPLE, end * NS_PER_SAMPLE);
        } else {
            decoded.warnings.push_back(text);
        }
    }
    return decoded;
}


// Every value a dump gives its signals, as "time name value" in order of
// time (and of name within one time), whatever the codes and the layout.
inline std::vector<std::string> vcd_values(const std::string &text) {
    std::istringstream words(text);
    std::map<std::string, std::string> names;
    std::vector<std::string> values;
    std::string word;
    uint64_t time = 0;
    while (words >> word) {
        if (word == "$var") {
            std::string type, width, code, name;
            words >> type >> width >> code >> name;
            names[code] = name;
        } else if (word[0] == '#') {
            time = std::stoull(word.substr(1));
        } else if (std::string("01xz").find(word[0]) != std::string::npos && names.contains(word.substr(1))) {
            values.push_back(std::to_string(time) + " " + names[word.substr(1)] + " " + word[0]);
        }
    }
    std::stable_sort(values.begin(), values.end(), [](const std::string &a, const std::string &b) {
        return std::stoull(a) != std::stoull(b) ? std::stoull(a) < std::stoull(b) : a < b;
    });
    return values;
}

// GTKWave reads the dump in, and what it read comes back out the same.
inline void expect_gtkwave_reads(const std::string &vcd) {
    ProgramRun to_fst = run_command({"/usr/bin/vcd2fst", vcd, vcd + ".fst"}, "");
    ASSERT_EQ(to_fst.status, 0) << to_fst.err;
    EXPECT_EQ(to_fst.out + to_fst.err, "");
    ProgramRun back = run_command({"/usr/bin/fst2vcd", vcd + ".fst"}, "");
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(vcd_values(back.out), vcd_values(file_contents(vcd)));
}

}  // namespace testing_support
