// Long console answers as a client on the board's pseudo-terminal reads
// them, set against what the same command gives on a pipe, where nothing
// can be lost. Every read is bounded so that a hang fails a test.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "build_files.h"
#include "program_run.h"

namespace testing_support {

// What the command gives on a pipe, without the first prompt: that one may
// have gone out before a pty's client came.
inline std::string pipe_answer(const std::string &command) {
    auto run = run_program({firmware_path()}, command);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string prompt = "monitor> ";
    EXPECT_EQ(run.out.substr(0, prompt.size()), prompt);
    return run.out.substr(prompt.size());
}

// Reads until `size` bytes have come or nothing more comes for a while.
inline std::string read_bytes(int fd, size_t size,
                              std::chrono::milliseconds quiet = std::chrono::seconds(3)) {
    std::string got;
    char buffer[1 << 16];
    while (got.size() < size) {
        pollfd ready = {fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) break;
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - got.size()));
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Compared without printing megabytes: the sizes and where they part.
inline void expect_same(const std::string &got, const std::string &expected) {
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    EXPECT_TRUE(got == expected) << "got " << got.size() << " bytes of " << expected.size() << ", the same up to "
                                 << at << ": ..." << got.substr(at, 80);
}

}  // namespace testing_support
