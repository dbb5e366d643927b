// A program that runs beside a test for a while (the board with its debug
// port, a GDB session): what it prints is gathered as the test waits on it,
// and every wait has a limit.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"

namespace testing_support {

class RunningProgram {
public:
    explicit RunningProgram(const std::vector<std::string> &argv) : child_(argv) {}

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(child_.input(), bytes.data(), bytes.size());
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    void close_input() { child_.close_input(); }
    void interrupt() { child_.send_signal(SIGINT); }
    // Gone without a word, as a program that crashes.
    void kill() { child_.kill(); }

    bool wait_for_error_text(std::string_view text, int limit_ms) {
        return read_until(child_.errors(), text, err, std::chrono::milliseconds(limit_ms));
    }
    bool wait_for_output(std::string_view text, int limit_ms) {
        return read_until(child_.output(), text, out, std::chrono::milliseconds(limit_ms));
    }
    // Takes in what the program printed within ms milliseconds.
    void collect_for(int ms) { wait_for_output("\x01\x02 not printed", ms); }

    // The exit status once the program has ended (its output all taken
    // in), or -1 when the limit came first.
    int wait(int limit_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        auto left = [&] {
            return std::max<std::chrono::milliseconds>(
                std::chrono::milliseconds(1),
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        };
        read_until(child_.output(), "\x01\x02 not printed", out, left());
        read_until(child_.errors(), "\x01\x02 not printed", err, left());
        return child_.wait_until(deadline).value_or(-1);
    }

    ChildProcess &process() { return child_; }

    std::string out;
    std::string err;

private:
    ChildProcess child_;
};

}  // namespace testing_support
