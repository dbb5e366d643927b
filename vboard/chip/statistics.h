// What the board counts as it runs: for --stats, the benchmarks and tests.
#pragma once

#include <cstdint>

#include "serial_line.h"

namespace vboard {

struct Statistics {
    uint64_t instructions = 0;  // executed since power-on
    unsigned resets = 0;        // by the watchdog or the reset key
    SerialLine::Counters console;
    uint32_t stack_high_water = 0;  // deepest stack use since reset, in bytes
    // Accesses to offsets of a modelled block that no register handles.
    uint64_t unhandled_accesses = 0;
};

}  // namespace vboard
