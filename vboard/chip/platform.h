// Where each peripheral model sits on this chip: the models know only their
// offsets, the board places them by this table.
#pragma once

#include <cstdint>

namespace vboard::platform {

struct Placement {
    uint32_t base;
    uint32_t size;
    const char *name;  // the block's name in the chip's description, for the trace
};

constexpr Placement CLOCK_GENERATOR = {0x40010000, 0x100, "CRG"};
constexpr Placement HARDWARE_WATCHDOG = {0x40011000, 0x1000, "HWWDT"};
constexpr Placement GPIO = {0x40033000, 0x1000, "GPIO"};
constexpr Placement SERIAL_CHANNEL_4 = {0x40038400, 0x100, "MFS4"};  // the console
constexpr Placement CONSOLE_PAGE = {0x40038000, 0x1000, "MFS4"};      // the engine's page that holds it
constexpr Placement SYSTEM_CONTROL_SPACE = {0xE000E000, 0x1000, "SCS"};

}  // namespace vboard::platform
