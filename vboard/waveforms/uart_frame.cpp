#include "uart_frame.h"

namespace vboard {

std::array<LineEdge, UART_FRAME_BITS> uart_frame(uint8_t byte, uint64_t start_ns, BitTiming timing) {
    // Start bit 0, then the data, then a 1 for the stop bit.
    const unsigned bits = (unsigned{byte} << 1) | (1u << 9);
    // Each edge at bits_ns(bit) from the start, carried from one bit to the
    // next with the remainder: one division a character, not one a bit.
    const uint64_t bit_time = timing.clocks_per_bit * 1'000'000'000;  // ns, times clock_hz
    const uint64_t whole = bit_time / timing.clock_hz, part = bit_time % timing.clock_hz;
    std::array<LineEdge, UART_FRAME_BITS> edges{};
    uint64_t offset = 0, remainder = 0;
    for (unsigned bit = 0; bit < UART_FRAME_BITS; ++bit) {
        edges[bit] = {start_ns + offset, (bits >> bit) & 1 ? LineValue::HIGH : LineValue::LOW};
        offset += whole;
        remainder += part;
        if (remainder >= timing.clock_hz) {
            remainder -= timing.clock_hz;
            ++offset;
        }
    }
    return edges;
}

}  // namespace vboard
