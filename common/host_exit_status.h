// The exit statuses of both host programs: the same status for the same
// cause, few and stable, and one table that each prints in its --help.
#pragma once

#include <string_view>

namespace host_common {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;  // a file or an output cannot be read or written, a transfer failed
constexpr int EXIT_USAGE = 2;   // the command line is wrong
// Above this, the signal that stopped the program, as a shell reports it;
// the program caught it and finished cleanly first.
constexpr int EXIT_SIGNAL_BASE = 128;

constexpr int exit_for_signal(int signal_number) { return EXIT_SIGNAL_BASE + signal_number; }

// Statuses 3 and 4 are each program's own; a script that drives both reads
// each from its row.
constexpr std::string_view EXIT_STATUS_TABLE =
    "  0    done: end of input, quit, or the work asked for completed\n"
    "  1    failed: a file cannot be read or written, standard output included (a reader that went away\n"
    "       too); a transfer or a verify failed\n"
    "  2    usage: a wrong option or argument, named on standard error; montool: a range outside the\n"
    "       memory map, or one the monitor cannot write\n"
    "  3    vboard: the core is locked up; montool: no port, or no monitor answers on it\n"
    "  4    montool: the target locked up, or still runs after a call\n"
    "  129  hung up (SIGHUP)\n"
    "  130  interrupted (SIGINT, Ctrl-C)\n"
    "  143  terminated (SIGTERM)\n";

}  // namespace host_common
