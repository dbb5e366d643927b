/*
 * Sends console bytes to a pseudo-terminal or another descriptor. Everything passes through
 * deliver, which notes whether the output stands at a line start and decides whether the bytes are
 * written, and write_out does the writing. Outside a pseudo-terminal, a failed write is kept in
 * error_ and stops further output.
 */
#include "console_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vboard {

ConsoleOutput::ConsoleOutput(int fd, bool pty, SerialLine &line)
    : fd_(fd), pty_(pty), terminal_(!pty && ::isatty(fd)), line_(line) {}

bool ConsoleOutput::client_attached() const {
    pollfd ready = {fd_, POLLOUT, 0};
    return ::poll(&ready, 1, 0) >= 0 && !(ready.revents & POLLHUP);
}

void ConsoleOutput::start_line() {
    if (terminal_ && !at_line_start_) {
        deliver("\r\n");
    }
}

void ConsoleOutput::deliver(std::string_view bytes) {
    if (!bytes.empty()) {
        at_line_start_ = bytes.back() == '\n';
    }
    // Like a serial line with nobody listening, a pseudo-terminal without a
    // client loses what is sent, and so does one whose client reads too slowly.
    if (pty_) {
        if (client_attached()) {
            write_out(bytes);
        } else {
            line_.count_dropped(bytes.size());
        }
        return;
    }
    if (error_ == 0) {
        write_out(bytes);
    }
}

void ConsoleOutput::write_out(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            // A full descriptor other than a pty is waited for without a time limit; on a pty the
            // rest is given up and no error is kept.
            if (errno == EAGAIN && !pty_) {
                pollfd ready = {fd_, POLLOUT, 0};
                ::poll(&ready, 1, -1);
                continue;
            }
            if (!pty_) error_ = errno;
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

}  // namespace vboard
