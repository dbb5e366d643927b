/*
 * Blocks a thread in poll on two descriptors, the caller's and an eventfd that the destructor
 * writes to, so either one ends the thread and the callback runs at most once.
 */
#include "stop_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vboard {

StopWatch::StopWatch(int fd, std::function<void()> on_readable) {
    if (fd < 0) return;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) return;
    thread_ = std::thread([this, fd, on_readable = std::move(on_readable)] { watch(fd, on_readable); });
}

StopWatch::~StopWatch() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        // Joined before wake_fd_ is closed, since the thread still polls it.
        thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void StopWatch::watch(int fd, const std::function<void()> &on_readable) const {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at first, so a watch being ended makes no callback even when fd is ready too.
        if (fds[1].revents) return;
        if (fds[0].revents) {
            on_readable();
            return;
        }
    }
}

}  // namespace vboard
