// Runs a program to its end with input on a pipe, as a shell pipeline
// would, and collects what it printed. A time limit turns a hang into a
// failed run instead of a hung test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct ProgramRun {
    // The exit status, 128 + the signal's number when a signal ended the
    // program, or TIMED_OUT when it was killed at the time limit.
    static constexpr int TIMED_OUT = -2;
    int status;
    std::string out;  // standard output, unless a sink took it
    std::string err;  // standard error, with a line of its own after a time-out
    uint64_t out_bytes;
    double seconds;
    long peak_kib;  // the program's largest resident set, as sampled while it ran
    double cpu_seconds = 0;  // the program's user and system time
};

struct RunOptions {
    std::chrono::milliseconds time_limit = std::chrono::seconds(20);
    // Takes standard output piece by piece instead of keeping it in out,
    // for runs that print more than is worth holding.
    std::function<void(std::string_view)> on_output;
    // If not 0, SIGINT once this much time has passed, as Ctrl-C would.
    std::chrono::milliseconds interrupt_after{0};
};

// A run bounded in time, and interrupted after interrupt_after if that is
// not 0.
inline RunOptions within(std::chrono::milliseconds limit,
                         std::chrono::milliseconds interrupt_after = std::chrono::milliseconds(0)) {
    RunOptions options;
    options.time_limit = limit;
    options.interrupt_after = interrupt_after;
    return options;
}

// argv[0] is the program's path.
ProgramRun run_command(const std::vector<std::string> &argv, std::string_view input, const RunOptions &options = {});

// The board program with these arguments (the image among them).
ProgramRun run_program(const std::vector<std::string> &args, std::string_view input, const RunOptions &options = {});

}  // namespace testing_support
