/*
 * Starts a program with posix_spawn on three pipes, collects its exit status with wait4, and reads
 * from descriptors under a time limit. The constructor keeps the parent's end of each pipe, and
 * pid_ stays positive until the child has been reaped. Signals, memory samples and the destructor
 * go by that: once wait_until() has set pid_ to -1, nothing is sent to a number that the kernel
 * may have given to another process. read_until() gathers into the caller's string, so successive
 * calls carry on from what came before.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char **environ;

namespace testing_support {

namespace {

// The -1 left behind makes a second call do nothing, so close_input() can be followed by the
// destructor.
void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Both ends close with the pipe unless one is taken; close-on-exec keeps
// them out of the child but for the copies made as its standard streams.
class Pipe {
public:
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        read_ = ends[0];
        write_ = ends[1];
    }
    ~Pipe() {
        close_fd(read_);
        close_fd(write_);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    int read_end() const { return read_; }
    int write_end() const { return write_; }
    // The caller owns the descriptor from here on; the destructor finds -1 and leaves it open.
    int take_read_end() { return std::exchange(read_, -1); }
    int take_write_end() { return std::exchange(write_, -1); }

private:
    int read_ = -1, write_ = -1;
};

// A child that exits with 3 gives 3, one ended by SIGKILL (9) gives 137.
int exit_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &argv) {
    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lack close-on-exec, so 0, 1 and 2 survive the exec while the pipes'
    // own descriptors close. Were the write end of its input to stay open in the child, it would
    // never see end of input.
    posix_spawn_file_actions_adddup2(&actions, in.read_end(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
    // posix_spawn wants pointers to writable characters and a null at the end; the pointers lead
    // into this copy, which has to last until the call returns.
    std::vector<std::string> words = argv;
    std::vector<char *> pointers;
    for (auto &word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    int spawned = posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv.at(0));
    }
    // The child's ends close in this process when the pipes go out of scope. A write end kept here
    // would hold back the end of file on output_ and errors_.
    input_ = in.take_write_end();
    output_ = out.take_read_end();
    errors_ = err.take_read_end();
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        // SIGKILL cannot be caught or ignored, so the wait that follows needs no deadline.
        kill();
        wait_until(std::chrono::steady_clock::time_point::max());
    }
    close_fd(input_);
    close_fd(output_);
    close_fd(errors_);
}

void ChildProcess::close_input() {
    close_fd(input_);
}

std::optional<int> ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono_literals;
    for (;;) {
        int status = 0;
        bool forever = deadline == std::chrono::steady_clock::time_point::max();
        rusage usage{};
        // With WNOHANG the call returns 0 while the child still runs, and the loop asks again
        // every 2 ms. It comes before the look at the clock, so a deadline already past still
        // collects a child that has ended.
        pid_t ended = ::wait4(pid_, &status, forever ? 0 : WNOHANG, &usage);
        if (ended == pid_) {
            pid_ = -1;
            cpu_seconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
            return exit_status(status);
        }
        if (ended < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

void ChildProcess::kill() {
    send_signal(SIGKILL);
}

void ChildProcess::sample_peak() {
    if (pid_ <= 0) return;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The number follows the six characters of "VmHWM:", and atol skips the blanks between. If
        // the line is absent, the earlier peak stands.
        if (line.rfind("VmHWM:", 0) == 0) peak_kib_ = std::max(peak_kib_, std::atol(line.c_str() + 6));
    }
}

void ChildProcess::send_signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
}

bool read_until(int fd, std::string_view needle, std::string &text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Text from earlier calls counts too: a needle already there returns true without reading.
    while (text.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready = {fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the clock decides whether
        // to go on.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return text.find(needle) != std::string::npos;
        text.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

}  // namespace testing_support
