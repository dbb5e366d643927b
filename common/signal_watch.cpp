/*
 * Turns the watched signals into data on a signalfd. The constructor blocks them and ignores
 * SIGPIPE, callers poll and read the descriptor, and the destructor drains it before putting the
 * saved SIGPIPE action and mask back.
 */
#include "signal_watch.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace host_common {

namespace {

constexpr int WATCHED[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

SignalWatch::SignalWatch() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : WATCHED) sigaddset(&signals, number);
    // Blocking is what keeps a signal pending for the descriptor; unblocked, it would take its
    // usual action instead.
    sigprocmask(SIG_BLOCK, &signals, &saved_mask_);
    fd_ = signalfd(-1, &signals, SFD_CLOEXEC);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved_pipe_);
}

SignalWatch::~SignalWatch() {
    while (pending()) take();
    if (fd_ >= 0) ::close(fd_);
    sigaction(SIGPIPE, &saved_pipe_, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
}

bool SignalWatch::pending() const {
    pollfd ready = {fd_, POLLIN, 0};
    // The zero timeout makes this return at once, so the destructor can test before each read.
    return fd_ >= 0 && ::poll(&ready, 1, 0) > 0;
}

int SignalWatch::take() const { return take_from(fd_); }

int SignalWatch::take_from(int fd) {
    signalfd_siginfo taken{};
    if (fd < 0 || ::read(fd, &taken, sizeof taken) != static_cast<ssize_t>(sizeof taken)) return SIGTERM;
    return static_cast<int>(taken.ssi_signo);
}

void SignalWatch::restore_defaults_in_child() {
    sigset_t none;
    sigemptyset(&none);
    // Blocked signals and ignored dispositions both survive exec.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
}

}  // namespace host_common
