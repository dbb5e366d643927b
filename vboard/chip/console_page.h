// The page of the peripheral area that holds the console's serial channel,
// mapped on its own. The firmware spends most of a long dump polling the
// status register and writing the transmit data register, so those two
// accesses go straight to the channel; they are counted and traced exactly
// as the bus would, and everything else in the page goes through the bus.
#pragma once

#include <cstdint>

#include "core.h"
#include "peripheral_bus.h"
#include "serial_channel.h"

namespace vboard {

class ConsolePage : public Device {
public:
    // channel_base: where the channel sits, inside the page at page_base.
    ConsolePage(PeripheralBus &bus, SerialChannel &channel, uint32_t page_base, uint32_t channel_base)
        : bus_(bus), channel_(channel), page_base_(page_base), channel_offset_(channel_base - page_base) {}

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    uint32_t peek(uint32_t offset, unsigned width) override { return bus_.peek(page_base_ + offset, width); }

private:
    PeripheralBus &bus_;
    SerialChannel &channel_;
    uint32_t page_base_;
    uint32_t channel_offset_;
};

}  // namespace vboard
