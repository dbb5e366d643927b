// What an asynchronous serial line carries for one character, 8N1: idle
// high, a start bit low, eight data bits least significant first, and a
// stop bit high, each one bit time long.
#pragma once

#include <array>
#include <cstdint>

#include "vcd_writer.h"

namespace vboard {

// A bit rate as the channel makes it: a clock divided by a whole number of
// its cycles per bit. Bit edges are placed from the character's start, so
// rounding never adds up along a character.
struct BitTiming {
    uint64_t clock_hz = 0;
    uint64_t clocks_per_bit = 0;

    bool valid() const { return clock_hz != 0 && clocks_per_bit != 0; }
    uint64_t bits_ns(uint64_t bits) const { return bits * clocks_per_bit * 1'000'000'000 / clock_hz; }
};

struct LineEdge {
    uint64_t time_ns;
    LineValue value;
};

constexpr unsigned UART_FRAME_BITS = 10;

// The line's level at the start of each bit of the character that starts at
// start_ns; the line is idle again (high, the stop bit) after the last.
std::array<LineEdge, UART_FRAME_BITS> uart_frame(uint8_t byte, uint64_t start_ns, BitTiming timing);

}  // namespace vboard
