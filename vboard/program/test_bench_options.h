// The options that make the board a test bench for the user's own code:
// semihosting and coverage.
#pragma once

#include <CLI/CLI.hpp>

#include "options.h"

namespace vboard {

void declare_test_bench_options(CLI::App &app, ProgramOptions &options);

// Below the exit status table of --help.
constexpr const char *PROGRAM_EXIT_STATUS =
    "With --semihosting, a program's exit (SYS_EXIT, SYS_EXIT_EXTENDED) ends vboard with the program's own\n"
    "status, whichever of these it is.\n";

}  // namespace vboard
