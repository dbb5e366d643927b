// A program started by a test or a benchmark, with its three standard
// streams on pipes. Whatever happens in the test, the child does not
// outlive it: the destructor kills and reaps one that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class ChildProcess {
public:
    // argv[0] is the program's path. Throws std::runtime_error when it
    // cannot be started.
    explicit ChildProcess(const std::vector<std::string> &argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    int input() const { return input_; }
    int output() const { return output_; }
    int errors() const { return errors_; }
    // End of input, as a pipe's writer closing it.
    void close_input();

    // The exit status (128 + the signal's number when a signal ended it)
    // once the child has ended, or nothing when the deadline came first.
    std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline);
    void kill();
    void send_signal(int number);
    pid_t pid() const { return pid_; }
    // Looks at the child's largest resident set so far. The kernel's own
    // figure at exit would not do: a child started with posix_spawn shares
    // the parent's memory until it execs, and is charged its peak.
    void sample_peak();
    // The largest resident set in KiB that sample_peak() has seen.
    long peak_kib() const { return peak_kib_; }
    // User and system time of a child that has ended.
    double cpu_seconds() const { return cpu_seconds_; }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1, errors_ = -1;
    long peak_kib_ = 0;
    double cpu_seconds_ = 0;
};

// Reads from fd and appends to text until text holds needle, the other end
// closes, or the time is up; returns whether needle arrived.
bool read_until(int fd, std::string_view needle, std::string &text,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace testing_support
