// The words the board and its units share: how a board is set up, why a
// run stops, what a breakpoint server made of a BKPT, and how a routine
// run as a call came back. Board names each as its own (Board::Options,
// Board::Stop, ...).
#pragma once

#include <cstdint>
#include <string>

namespace vboard {

struct BoardOptions {
    uint32_t crystal_hz = 4'000'000;
    // RAM on the external bus, from the external RAM's base; 0 for none.
    uint32_t external_ram_bytes = 0;
    // Instructions without any peripheral access after which the
    // firmware counts as hung.
    uint64_t idle_limit = uint64_t{1} << 30;
    // Keep the serial line to its bit rate in wall-clock time.
    bool realtime = false;
    // Without realtime the transmitter is free again at once; this many
    // status reads after each byte make the firmware wait for it.
    unsigned transmit_busy_polls = 0;
    // The console's registers may be read from an image while nothing
    // watches them (console_page.h); off, every access takes the I/O path.
    bool console_image = true;
};

enum class BoardStop {
    INPUT_WAIT,  // the firmware polls for console input that is not there
    LOCKUP,      // fault with faults masked, or an endless loop
    LIMIT,       // the instruction budget of run() is spent
    REQUESTED,   // request_stop()
    OUTPUT_WAIT, // the firmware waits until the output sink takes what it sent
    DEBUG,       // a breakpoint, a watchpoint or the end of a step range: debug_hit()
    CHIP_RESET,  // the chip reset itself (watchdog), with stop_at_chip_reset(): reset_reason()
    EXIT,        // the program asked the host to end, through a breakpoint server: exit_status()
};

// What a breakpoint server made of a BKPT instruction.
struct BoardBreakpoint {
    enum class Next {
        RESUME,    // served: the program goes on after the BKPT
        EXIT,      // the program asked to end with exit_status
        UNSERVED,  // not the server's: the core locks up as without one
    } next = Next::UNSERVED;
    int exit_status = 0;
};

// A routine run as a call: r0 as it returned, or why it did not.
struct CallReturn {
    uint32_t result = 0;
    std::string failure;  // "" when it came back
};

}  // namespace vboard
