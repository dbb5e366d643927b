// The signals that ask a host program to stop (SIGINT, SIGTERM, SIGHUP),
// taken as a readable descriptor instead of handlers, so the program ends
// where it chooses: terminal modes restored, links removed, a loader stub
// ended, its status the shell's 128 + the signal's number.
//
// SIGPIPE is ignored while the watch lives: a write to a reader that went
// away then fails with EPIPE and is reported as the output error it is
// (status 1 with a message), where the default would end the program
// silently with 141.
#pragma once

#include <signal.h>

namespace host_common {

class SignalWatch {
public:
    SignalWatch();
    // Takes what is still pending, so that restoring the mask does not end
    // the program before it can say why and leave with its status.
    ~SignalWatch();
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

    // Readable once a signal is pending; -1 if the watch could not be set up.
    int fd() const { return fd_; }
    bool pending() const;
    // The pending signal's number, taken off the descriptor (waits for one
    // if none is pending); SIGTERM when nothing can be read.
    int take() const;
    // take() on any descriptor of a watch, for code handed only the number.
    static int take_from(int fd);

    // For a child about to exec, between fork and exec: the default mask
    // and SIGPIPE disposition, so that it is neither unstoppable nor deaf
    // to a closed pipe. Async-signal-safe.
    static void restore_defaults_in_child();

private:
    int fd_ = -1;
    sigset_t saved_mask_{};
    struct sigaction saved_pipe_{};
};

}  // namespace host_common
