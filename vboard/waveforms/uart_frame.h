// What an asynchronous serial line carries for one character: idle high, a
// start bit low, the data bits in the frame's order, a parity bit if the
// frame has one, and the stop bits high, each one bit time long.
#pragma once

#include <array>
#include <cstdint>

#include "serial_line.h"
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

constexpr unsigned UART_FRAME_BITS = FrameFormat::MAX_BITS;

// The line's level in each bit of the character, bit k of the result for
// bit k of the frame (the start bit first); format.bits() of them.
uint16_t uart_levels(uint16_t data, const FrameFormat &format);

// The line's level at the start of each bit of the character that starts at
// start_ns, the first format.bits() of them; the line is idle again (high,
// the stop bits) after the last.
std::array<LineEdge, UART_FRAME_BITS> uart_frame(uint16_t data, uint64_t start_ns, BitTiming timing,
                                                 const FrameFormat &format = {});

}  // namespace vboard
