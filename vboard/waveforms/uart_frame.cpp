#include "uart_frame.h"

#include <bit>

namespace vboard {

// Even parity makes the ones of data and parity bit even, odd parity odd.
uint16_t uart_levels(uint16_t data, const FrameFormat &format) {
    data &= format.data_mask();
    unsigned levels = 0;  // the start bit, 0
    unsigned bit = 1;
    for (unsigned i = 0; i < format.data_bits; ++i, ++bit) {
        const unsigned from = format.msb_first ? format.data_bits - 1 - i : i;
        levels |= ((data >> from) & 1u) << bit;
    }
    if (format.parity != FrameFormat::Parity::NONE) {
        const unsigned ones = static_cast<unsigned>(std::popcount(data)) & 1u;
        levels |= (format.parity == FrameFormat::Parity::EVEN ? ones : ones ^ 1u) << bit++;
    }
    for (unsigned i = 0; i < format.stop_bits; ++i) levels |= 1u << bit++;
    return static_cast<uint16_t>(levels);
}

std::array<LineEdge, UART_FRAME_BITS> uart_frame(uint16_t data, uint64_t start_ns, BitTiming timing,
                                                 const FrameFormat &format) {
    const unsigned levels = uart_levels(data, format);
    // Each edge at bits_ns(bit) from the start, carried from one bit to the
    // next with the remainder: one division a character, not one a bit.
    const uint64_t bit_time = timing.clocks_per_bit * 1'000'000'000;  // ns, times clock_hz
    const uint64_t whole = bit_time / timing.clock_hz, part = bit_time % timing.clock_hz;
    std::array<LineEdge, UART_FRAME_BITS> edges{};
    uint64_t offset = 0, remainder = 0;
    for (unsigned bit = 0; bit < UART_FRAME_BITS; ++bit) {
        const bool high = bit >= format.bits() || ((levels >> bit) & 1u);
        edges[bit] = {start_ns + offset, high ? LineValue::HIGH : LineValue::LOW};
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
