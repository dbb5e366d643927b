/*
 * Opens a pseudo-terminal for other programs to attach to, and switches an existing terminal's
 * mode for as long as an object lives, its destructor putting the saved mode back.
 */
#include "terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace vboard {

PseudoTerminal::PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        throw std::runtime_error("cannot open a pseudo-terminal");
    }
    path_ = ::ptsname(master_);
    // Raw from the start, so that a client that sets nothing still gets the
    // bytes as they are.
    int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    // Raw mode is best effort: if the slave end does not open, construction goes on without it.
    if (slave >= 0) {
        termios mode;
        if (tcgetattr(slave, &mode) == 0) {
            cfmakeraw(&mode);
            tcsetattr(slave, TCSANOW, &mode);
        }
        ::close(slave);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal() {
    if (master_ >= 0) ::close(master_);
}

RawTerminal::RawTerminal(int fd, TerminalInput input) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) == 0) {
        termios mode = saved_;
        if (input == TerminalInput::RAW) {
            cfmakeraw(&mode);
        } else {
            mode.c_lflag &= ~(ICANON | ECHO);
            // With these two values a read waits for one byte and has no timeout.
            mode.c_cc[VMIN] = 1;
            mode.c_cc[VTIME] = 0;
        }
        // Stays false if fd is no terminal or refuses the mode; the destructor then restores
        // nothing.
        active_ = tcsetattr(fd_, TCSANOW, &mode) == 0;
    }
}

RawTerminal::~RawTerminal() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
}

}  // namespace vboard
