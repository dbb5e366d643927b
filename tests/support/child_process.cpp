#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char **environ;

namespace testing_support {

namespace {

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        read = ends[0];
        write = ends[1];
    }
};

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int exit_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &argv) {
    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    std::vector<std::string> words = argv;
    std::vector<char *> pointers;
    for (auto &word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    int spawned = posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {in.read, out.write, err.write}) ::close(fd);
    input_ = in.write;
    output_ = out.read;
    errors_ = err.read;
    if (spawned != 0) {
        pid_ = -1;
        close_fd(input_);
        close_fd(output_);
        close_fd(errors_);
        throw std::runtime_error("cannot start " + argv.at(0));
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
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
        rusage usage{};
        bool forever = deadline == std::chrono::steady_clock::time_point::max();
        pid_t ended = ::wait4(pid_, &status, forever ? 0 : WNOHANG, &usage);
        if (ended == pid_) {
            pid_ = -1;
            peak_kib_ = usage.ru_maxrss;
            return exit_status(status);
        }
        if (ended < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

void ChildProcess::kill() {
    send_signal(SIGKILL);
}

void ChildProcess::send_signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
}

bool read_until(int fd, std::string_view needle, std::string &text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready = {fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return text.find(needle) != std::string::npos;
        text.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

}  // namespace testing_support
