// The program's exit statuses: those both host programs share, and the
// board's own lockup.
#pragma once

#include "host_exit_status.h"

namespace vboard {

constexpr int EXIT_DONE = host_common::EXIT_DONE;      // end of input, quit, or --help/--version
constexpr int EXIT_FAILED = host_common::EXIT_FAILED;  // the image or a file cannot be read or written
constexpr int EXIT_USAGE = host_common::EXIT_USAGE;    // the command line is wrong
constexpr int EXIT_LOCKUP = 3;                         // the core is locked up

using host_common::exit_for_signal;

}  // namespace vboard
