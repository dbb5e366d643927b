#include "board_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "exit_status.h"
#include "signal_watch.h"

extern char **environ;

namespace montool {

namespace {

constexpr std::string_view CONSOLE_MESSAGE = "vboard: console on ";
constexpr int START_TIMEOUT_MS = 10'000;
// exec's status in the child when the program cannot be run, as a shell's.
constexpr int CANNOT_EXECUTE = 127;

// In the child, between fork and exec: only calls that are safe there.
// Standard input and output on /dev/null, standard error to the tool; the
// signal mask and SIGPIPE as a fresh program has them (the tool blocks its
// stop signals and ignores SIGPIPE), and SIGTERM once the tool is gone.
[[noreturn]] void start_board_in_child(const std::vector<char *> &argv, int errors, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The tool may have ended before the line above took effect.
    if (::getppid() != parent) ::_exit(CANNOT_EXECUTE);
    host_common::SignalWatch::restore_defaults_in_child();
    int null_in = ::open("/dev/null", O_RDONLY), null_out = ::open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0) ::_exit(CANNOT_EXECUTE);
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(null_out, STDOUT_FILENO);
    ::dup2(errors, STDERR_FILENO);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(CANNOT_EXECUTE);
}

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

    // Started by hand rather than by posix_spawn, for the one step it has
    // no attribute for: the board ends with the tool however the tool ends,
    // SIGKILL included, instead of running on for ever with nobody on its
    // pty.
    const pid_t parent = ::getpid();
    // What exec would refuse is said here, where the tool can still name it.
    child_ = ::access(argv[0], X_OK) == 0 ? ::fork() : -1;
    if (child_ == 0) start_board_in_child(argv, errors[1], parent);
    const int spawned = child_ < 0 ? errno : 0;
    ::close(errors[1]);
    errors_fd_ = errors[0];
    if (spawned != 0) {
        child_ = -1;
        ::close(errors_fd_);
        errors_fd_ = -1;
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
