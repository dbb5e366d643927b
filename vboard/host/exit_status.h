// The program's exit statuses: few, stable, and listed in --help.
#pragma once

namespace vboard {

constexpr int EXIT_DONE = 0;        // end of input, quit, or --help/--version
constexpr int EXIT_FAILED = 1;      // the image or a file cannot be read or written
constexpr int EXIT_USAGE = 2;       // the command line is wrong
constexpr int EXIT_LOCKUP = 3;      // the core is locked up
constexpr int EXIT_SIGNAL_BASE = 128;  // plus the signal's number, as a shell reports it

constexpr int exit_for_signal(int signal_number) {
    return EXIT_SIGNAL_BASE + signal_number;
}

}  // namespace vboard
