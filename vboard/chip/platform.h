// Where each peripheral model sits on this chip: the models know only their
// offsets, the board places them by this table.
#pragma once

#include <cstdint>

#include "address_map.h"

namespace vboard::platform {

using Placement = chip::Block;

using chip::CLOCK_GENERATOR;
using chip::CONSOLE_PAGE;
using chip::FLASH_INTERFACE;
using chip::GPIO;
using chip::HARDWARE_WATCHDOG;
using chip::SERIAL_CHANNEL_4;
using chip::SYSTEM_CONTROL_SPACE;
using chip::SYSTICK;
using chip::DWT;

}  // namespace vboard::platform
