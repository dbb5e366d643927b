// Ctrl-C and termination requests as a descriptor that the waits poll, so
// a transfer stops between bytes and the tool leaves with status 130.
#pragma once

#include <signal.h>

namespace montool {

class InterruptSignals {
public:
    InterruptSignals();
    ~InterruptSignals();
    InterruptSignals(const InterruptSignals &) = delete;
    InterruptSignals &operator=(const InterruptSignals &) = delete;

    int fd() const { return fd_; }
    // Throws the interrupted failure when a signal is pending.
    void check() const;
    [[noreturn]] static void throw_interrupted();
    // Takes the pending signal off `fd` and throws: what runs while the
    // failure unwinds (ending a loader stub, say) is not cut short by the
    // same Ctrl-C; a second one cuts it short.
    [[noreturn]] static void take_and_throw(int fd);

private:
    int fd_ = -1;
    sigset_t saved_{};
};

}  // namespace montool
