#include "semihosting_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vboard {

namespace {

// How often a wait for the program's input looks for a request to stop.
constexpr int INPUT_POLL_MS = 50;

UniqueFd open_file(const std::string &path, int flags, const char *option) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0666));
    if (!fd) throw std::runtime_error(std::string(option) + ": " + path + ": " + std::strerror(errno));
    return fd;
}

}  // namespace

SemihostingStreams::SemihostingStreams(Board &board, std::span<const Image> programs, const ProgramOptions &options,
                                       bool console_on_standard_input, std::function<void(const std::string &)> notice)
    : output_fd_(STDOUT_FILENO), error_fd_(STDERR_FILENO) {
    const ProgramOptions::SemihostingOptions &wanted = options.semihosting;
    if (!wanted.output.empty()) {
        output_ = open_file(wanted.output, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, "--semihosting-output");
        output_fd_ = error_fd_ = output_.get();
    }
    if (!wanted.input.empty()) {
        input_ = open_file(wanted.input, O_RDONLY | O_NOCTTY, "--semihosting-input");
        input_fd_ = input_.get();
    } else if (!console_on_standard_input) {
        input_fd_ = STDIN_FILENO;
    }
    // The console's raw mode leaves a line feed without its return.
    terminal_ = wanted.output.empty() && ::isatty(output_fd_) && !options.use_pty;

    std::vector<const Image *> images = {&board.image()};
    for (const Image &program : programs) images.push_back(&program);
    SemihostingOptions served;
    served.write_output = [this](std::string_view bytes) { write(output_fd_, bytes); };
    served.write_error = [this](std::string_view bytes) { write(error_fd_, bytes); };
    served.read_input = [this, &board](std::span<uint8_t> bytes) { return read(board, bytes); };
    served.interactive = ::isatty(output_fd_);
    served.root = wanted.root;
    served.heap_base = Semihosting::free_ram_start(images);
    served.notice = std::move(notice);
    server_ = std::make_unique<Semihosting>(board, std::move(served));
    server_->attach();
}

SemihostingStreams::~SemihostingStreams() = default;

// The program waits for its input as the board does for the host, yet a
// signal (Ctrl-C) that asks the board to stop ends the wait: the program
// reads the end of its input, and the run ends at the next block.
size_t SemihostingStreams::read(Board &board, std::span<uint8_t> bytes) const {
    if (input_fd_ < 0) return 0;
    for (;;) {
        if (board.core().stop_requested()) return 0;
        pollfd ready = {input_fd_, POLLIN, 0};
        if (::poll(&ready, 1, INPUT_POLL_MS) <= 0) continue;
        const ssize_t got = ::read(input_fd_, bytes.data(), bytes.size());
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR && errno != EAGAIN) return 0;
    }
}

// All of it, waiting where the reader is slow: the program's output is
// its product, never dropped.
void SemihostingStreams::write(int fd, std::string_view bytes) const {
    std::string translated;
    if (terminal_ && ::isatty(fd)) {
        for (char c : bytes) {
            if (c == '\n') translated += '\r';
            translated += c;
        }
        bytes = translated;
    }
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<size_t>(written));
        } else if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd ready = {fd, POLLOUT, 0};
            ::poll(&ready, 1, -1);
        } else {
            return;
        }
    }
}

}  // namespace vboard
