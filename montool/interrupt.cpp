#include "interrupt.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "exit_status.h"

namespace montool {

InterruptSignals::InterruptSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, &saved_);
    fd_ = signalfd(-1, &signals, SFD_CLOEXEC);
}

InterruptSignals::~InterruptSignals() {
    // A signal taken as an interruption is used up here; left pending, it
    // would kill the tool as soon as the mask is restored, before it can
    // say why and leave with its status.
    pollfd ready = {fd_, POLLIN, 0};
    signalfd_siginfo taken;
    while (fd_ >= 0 && ::poll(&ready, 1, 0) > 0 && ::read(fd_, &taken, sizeof taken) == sizeof taken) {
    }
    if (fd_ >= 0) ::close(fd_);
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

void InterruptSignals::check() const {
    pollfd ready = {fd_, POLLIN, 0};
    if (fd_ >= 0 && ::poll(&ready, 1, 0) > 0) take_and_throw(fd_);
}

void InterruptSignals::throw_interrupted() { throw Failure(ExitStatus::INTERRUPTED, "interrupted"); }

void InterruptSignals::take_and_throw(int fd) {
    signalfd_siginfo taken;
    if (::read(fd, &taken, sizeof taken) < 0) {
        // Nothing to take: the failure is the same.
    }
    throw_interrupted();
}

}  // namespace montool
