/*
 * Turns a pending stop signal into a Failure with the exit status that belongs to it.
 */
#include "interrupt.h"

#include <poll.h>
#include <signal.h>

#include "signal_watch.h"

namespace montool {

[[noreturn]] void throw_stopped(int signal_number) {
    switch (signal_number) {
    case SIGHUP: throw Failure(ExitStatus::HUNG_UP, "hung up");
    case SIGTERM: throw Failure(ExitStatus::TERMINATED, "terminated");
    default: throw Failure(ExitStatus::INTERRUPTED, "interrupted");
    }
}

[[noreturn]] void take_and_throw(int fd) { throw_stopped(host_common::SignalWatch::take_from(fd)); }

void check_stopped(int fd) {
    // The zero timeout makes this a look without waiting; a negative `fd` means nothing is watched
    // and nothing is thrown.
    pollfd ready = {fd, POLLIN, 0};
    if (fd >= 0 && ::poll(&ready, 1, 0) > 0) take_and_throw(fd);
}

}  // namespace montool
