// Whole programs timed side by side: the board program and QEMU, one run of
// each in turn, so that what else the machine does falls on both alike.
// Each figure is the median of its runs, with the spread beside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Contender {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::string input;              // on its standard input, then end of file
};

struct Timing {
    double median = 0;
    double fastest = 0;
    double slowest = 0;
    uint64_t out_bytes = 0;  // what the last run printed
    double cpu = 0;          // user and system time of the median run's program, as a median
};

// runs rounds of each contender in turn; throws where a run fails or
// outlasts ten minutes.
std::vector<Timing> alternate(const std::vector<Contender> &contenders, int runs);

// The spread as "a-b s".
std::string spread(const Timing &timing);

// The qemu-system-arm found at configure time, or "" where there is none.
std::string qemu_program();

// Why a row has no QEMU figure beside it.
inline constexpr const char *NO_QEMU = "qemu-system-arm not installed: no QEMU figure beside it";

}  // namespace bench
