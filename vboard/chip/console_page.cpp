#include "console_page.h"

namespace vboard {

uint32_t ConsolePage::read(uint32_t offset, unsigned width) {
    if (width == 1 && offset == channel_offset_ + SerialChannel::SSR) {
        uint32_t value = channel_.read_status();
        bus_.note(read_access(width, page_base_ + offset, value));
        return value;
    }
    return bus_.read(page_base_ + offset, width);
}

// A half-word write there also covers the data register's high byte, which
// takes nothing with 8 data bits.
void ConsolePage::write(uint32_t offset, unsigned width, uint32_t value) {
    if (width <= 2 && offset == channel_offset_ + SerialChannel::RDR) {
        value &= width == 1 ? 0xFFu : 0xFFFFu;
        bus_.note(write_access(width, page_base_ + offset, value));
        channel_.write_transmit_data(static_cast<uint8_t>(value));
        return;
    }
    bus_.write(page_base_ + offset, width, value);
}

}  // namespace vboard
