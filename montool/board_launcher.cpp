#include "board_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "exit_status.h"

extern char **environ;

namespace montool {

namespace {

constexpr std::string_view CONSOLE_MESSAGE = "vboard: console on ";
constexpr int START_TIMEOUT_MS = 10'000;

}  // namespace

BoardLauncher::BoardLauncher(const BoardCommand &command) {
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) throw Failure(ExitStatus::NO_MONITOR, "cannot make a pipe for the board");
    std::vector<std::string> words = {command.program, "--pty"};
    words.insert(words.end(), command.options.begin(), command.options.end());
    words.push_back(command.image);
    std::vector<char *> argv;
    for (auto &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    // The board must not inherit the tool's blocked signals, or it could
    // not be stopped.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    int spawned = posix_spawn(&child_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(errors[1]);
    errors_fd_ = errors[0];
    if (spawned != 0) {
        child_ = -1;
        ::close(errors_fd_);
        throw Failure(ExitStatus::NO_MONITOR, "cannot start the board program " + command.program);
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    while (pty_path_.empty() && std::chrono::steady_clock::now() < deadline) {
        if (!read_messages(100) && errors_fd_ < 0) break;
        for (const auto &line : lines_) {
            // The path, without what may follow it (the name of a link to it).
            if (line.starts_with(CONSOLE_MESSAGE)) {
                std::string rest = line.substr(CONSOLE_MESSAGE.size());
                pty_path_ = rest.substr(0, rest.find(' '));
            }
        }
    }
    if (pty_path_.empty()) {
        std::string said;
        for (const auto &line : lines_) said += "\n" + line;
        throw Failure(ExitStatus::NO_MONITOR, "the board did not start" + said);
    }
    lines_.clear();
}

BoardLauncher::~BoardLauncher() {
    if (child_ > 0) {
        ::kill(child_, SIGTERM);
        int status;
        ::waitpid(child_, &status, 0);
    }
    if (errors_fd_ >= 0) ::close(errors_fd_);
}

// Reads what the board has written to its standard error; false once the
// pipe has closed or nothing came in time.
bool BoardLauncher::read_messages(int timeout_ms) {
    if (errors_fd_ < 0) return false;
    pollfd ready = {errors_fd_, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0) return false;
    char buffer[1024];
    ssize_t got = ::read(errors_fd_, buffer, sizeof buffer);
    if (got <= 0) {
        ::close(errors_fd_);
        errors_fd_ = -1;
        return false;
    }
    partial_.append(buffer, static_cast<size_t>(got));
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
    }
    return true;
}

std::vector<std::string> BoardLauncher::messages() {
    while (read_messages(0)) {
    }
    return std::exchange(lines_, {});
}

}  // namespace montool
