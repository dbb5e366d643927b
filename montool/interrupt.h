// A signal that asks the tool to stop, as the failure that carries its exit
// status up to main: a transfer stops between bytes, what unwinds ends the
// loader stub, and the tool leaves with 128 + the signal's number. The
// signals themselves are watched by the hosts' shared SignalWatch.
#pragma once

#include "exit_status.h"

namespace montool {

// The failure for a signal that stopped the tool.
[[noreturn]] void throw_stopped(int signal_number);
// Takes the pending signal off the watch's descriptor `fd` and throws: what
// runs while the failure unwinds (ending a loader stub, say) is not cut
// short by the same Ctrl-C; a second one cuts it short.
[[noreturn]] void take_and_throw(int fd);
// Throws when a signal is pending on `fd`.
void check_stopped(int fd);

}  // namespace montool
