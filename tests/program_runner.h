// Runs a program of the build as a child with a time limit and keeps what
// it wrote and how it ended; optionally interrupts it as Ctrl-C would.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"

namespace testing_support {

struct ProgramResult {
    // The exit status (128 + the signal's number when a signal ended it),
    // or -1 when it had to be killed at the time limit.
    int status = -1;
    std::string out;
    std::string err;
};

// interrupt_after: if not 0, SIGINT once this much time has passed.
inline ProgramResult run_with_limit(const std::vector<std::string> &argv, std::chrono::seconds limit,
                                    std::chrono::milliseconds interrupt_after = std::chrono::milliseconds(0)) {
    ChildProcess child(argv);
    child.close_input();
    auto started = std::chrono::steady_clock::now();
    auto deadline = started + limit;
    bool interrupted = interrupt_after.count() == 0;
    ProgramResult result;
    pollfd ends[2] = {{child.output(), POLLIN, 0}, {child.errors(), POLLIN, 0}};
    std::string *into[2] = {&result.out, &result.err};
    int open_ends = 2;
    while (open_ends > 0 && std::chrono::steady_clock::now() < deadline) {
        if (!interrupted && std::chrono::steady_clock::now() - started >= interrupt_after) {
            child.send_signal(SIGINT);
            interrupted = true;
        }
        if (::poll(ends, 2, 20) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(ends[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                into[i]->append(buffer, static_cast<size_t>(got));
            } else {
                ends[i].fd = -1;
                --open_ends;
            }
        }
    }
    result.status = child.wait_until(deadline).value_or(-1);
    return result;
}

}  // namespace testing_support
