#include "console_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vboard {

namespace {

// O_NONBLOCK on standard output itself would reach the shell and every
// other program sharing that open file, so a pipe or terminal is opened
// again through /proc for a description of the board's own. A regular file
// never makes a writer wait; a socket keeps its blocking descriptor.
int private_nonblocking(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) {
        return -1;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

ConsoleOutput::ConsoleOutput(int fd, bool pty, SerialLine &line, LineFaultDraw *faults)
    : fd_(fd), pty_(pty), terminal_(!pty && ::isatty(fd)), line_(line), faults_(faults) {
    if (!pty_) {
        int own = private_nonblocking(fd);
        if (own >= 0) {
            fd_ = own;
            own_ = true;
        }
    }
}

ConsoleOutput::~ConsoleOutput() {
    if (own_) ::close(fd_);
}

bool ConsoleOutput::client_attached() const {
    pollfd ready = {fd_, POLLOUT, 0};
    return ::poll(&ready, 1, 0) >= 0 && !(ready.revents & POLLHUP);
}

void ConsoleOutput::start_line() {
    if (terminal_ && !at_line_start_) {
        write("\r\n");
    }
}

size_t ConsoleOutput::deliver(std::string_view bytes) {
    return faults_ && faults_->drops_sent() ? deliver_faulted(bytes) : write(bytes);
}

// The bytes the fault lets through wait here until written; the line keeps
// the rest of its bytes until they have gone.
size_t ConsoleOutput::deliver_faulted(std::string_view bytes) {
    size_t taken = 0;
    if (faulted_.empty()) {
        for (char ch : bytes) {
            if (!faults_->drop_next_sent()) faulted_ += ch;
        }
        taken = bytes.size();
    }
    write_held();
    return taken;
}

void ConsoleOutput::write_held() {
    faulted_.erase(0, write(faulted_));
}

// Like a serial line with nobody listening, a pseudo-terminal without a
// client loses what is sent; any other reader takes it all, in its time.
size_t ConsoleOutput::write(std::string_view bytes) {
    if (pty_ && !client_attached()) {
        // What the last client left unread would greet the next one as
        // stale output: it goes too.
        ::tcflush(fd_, TCOFLUSH);
        line_.count_dropped(bytes.size());
        return bytes.size();
    }
    if (error_ != 0) {
        return bytes.size();  // lost; the session reports the error
    }
    size_t taken = write_out(bytes);
    if (taken != 0) {
        at_line_start_ = bytes[taken - 1] == '\n';
    }
    return taken;
}

size_t ConsoleOutput::write_out(std::string_view bytes) {
    size_t taken = 0;
    while (taken < bytes.size()) {
        ssize_t written = ::write(fd_, bytes.data() + taken, bytes.size() - taken);
        if (written >= 0) {
            taken += static_cast<size_t>(written);
        } else if (errno == EAGAIN) {
            break;
        } else if (pty_ && errno == EIO) {
            // the client left while we wrote
            line_.count_dropped(bytes.size() - taken);
            return bytes.size();
        } else if (errno != EINTR) {
            if (!pty_) error_ = errno;
            return bytes.size();
        }
    }
    return taken;
}

}  // namespace vboard
