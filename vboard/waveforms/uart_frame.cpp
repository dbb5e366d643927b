#include "uart_frame.h"

namespace vboard {

std::array<LineEdge, UART_FRAME_BITS> uart_frame(uint8_t byte, uint64_t start_ns, BitTiming timing) {
    // Start bit 0, then the data, then a 1 for the stop bit.
    const unsigned bits = (unsigned{byte} << 1) | (1u << 9);
    std::array<LineEdge, UART_FRAME_BITS> edges{};
    for (unsigned bit = 0; bit < UART_FRAME_BITS; ++bit) {
        edges[bit] = {start_ns + timing.bits_ns(bit), (bits >> bit) & 1 ? LineValue::HIGH : LineValue::LOW};
    }
    return edges;
}

}  // namespace vboard
