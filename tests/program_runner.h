// Runs a program of the build as a child, with a time limit, and keeps what
// it wrote and how it ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace testing_support {

struct ProgramResult {
    // Exit status; minus the signal that ended it; -1000 when it had to be killed.
    int status = -1000;
    std::string out;
    std::string err;
};

// interrupt_after: if not 0, send SIGINT once this much time has passed,
// as Ctrl-C does.
inline ProgramResult run_program(const std::vector<std::string> &words, std::chrono::seconds limit,
                                 std::chrono::milliseconds interrupt_after = std::chrono::milliseconds(0)) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> copy = words;
    std::vector<char *> argv;
    for (auto &word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    ProgramResult result;
    auto started = std::chrono::steady_clock::now();
    auto deadline = started + limit;
    bool interrupted = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *into[2] = {&result.out, &result.err};
    int open_ends = spawned == 0 ? 2 : 0;
    while (open_ends > 0 && std::chrono::steady_clock::now() < deadline) {
        if (interrupt_after.count() > 0 && !interrupted && std::chrono::steady_clock::now() - started >= interrupt_after) {
            ::kill(child, SIGINT);
            interrupted = true;
        }
        if (::poll(fds, 2, 20) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                into[i]->append(buffer, static_cast<size_t>(got));
            } else {
                fds[i].fd = -1;
                --open_ends;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    if (spawned != 0) return result;
    int status = 0;
    if (open_ends > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return result;
    }
    ::waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

}  // namespace testing_support
