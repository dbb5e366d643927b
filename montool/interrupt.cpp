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
    if (fd_ >= 0) ::close(fd_);
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

void InterruptSignals::check() const {
    pollfd ready = {fd_, POLLIN, 0};
    if (fd_ >= 0 && ::poll(&ready, 1, 0) > 0) throw_interrupted();
}

void InterruptSignals::throw_interrupted() { throw Failure(ExitStatus::INTERRUPTED, "interrupted"); }

}  // namespace montool
