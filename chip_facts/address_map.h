// The chip's address map, written once for the virtual board and the host
// tool: where each memory and each block of peripheral registers lies, and
// how the 1 MiB flash divides into sectors. Only facts live here: no code
// beyond the arithmetic of looking a sector up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace chip {

// Memories. The flash is the 1 MiB part's; the firmware's link script
// asks for less, and a test holds it to these origins.
constexpr uint32_t FLASH_BASE = 0x00000000;
constexpr uint32_t FLASH_SIZE = 0x00100000;
constexpr uint32_t SRAM_BASE = 0x1FFF0000;
constexpr uint32_t SRAM_SIZE = 0x00020000;
// RAM on the external bus, when a board carries any.
constexpr uint32_t EXTERNAL_RAM_BASE = 0x60000000;
constexpr uint32_t EXTERNAL_RAM_MAX = 0x20000000;

// The processor's default memory map (ARMv7-M architecture manual, B3.1):
// the peripheral, device and system areas are execute-never.
constexpr uint32_t PERIPHERAL_AREA = 0x40000000;
constexpr uint32_t EXTERNAL_RAM_AREA = 0x60000000;
constexpr uint32_t DEVICE_AREA = 0xA0000000;

// The peripheral area this chip decodes, and the system control space.
constexpr uint32_t PERIPHERAL_BASE = 0x40000000;
constexpr uint32_t PERIPHERAL_SIZE = 0x02000000;
constexpr uint32_t SYSTEM_CONTROL_BASE = 0xE000E000;
constexpr uint32_t SYSTEM_CONTROL_SIZE = 0x1000;
// The data watchpoint and trace unit, with the cycle counter (ARMv7-M ARM,
// C1.8).
constexpr uint32_t DWT_BASE = 0xE0001000;
constexpr uint32_t DWT_SIZE = 0x1000;

// Bit-band: each bit of the first MiB from a region's base is a word of
// its alias region.
constexpr uint32_t SRAM_BITBAND_BASE = 0x20000000;
constexpr uint32_t SRAM_BITBAND_ALIAS = 0x22000000;
constexpr uint32_t PERIPHERAL_BITBAND_ALIAS = 0x42000000;
constexpr uint32_t BITBAND_ALIAS_SIZE = 0x02000000;

// A block of registers as the chip's description names it.
struct Block {
    uint32_t base;
    uint32_t size;
    const char *name;  // for the trace
};

constexpr Block FLASH_INTERFACE = {0x40000000, 0x1000, "FLASH_IF"};
constexpr Block CLOCK_GENERATOR = {0x40010000, 0x100, "CRG"};
constexpr Block HARDWARE_WATCHDOG = {0x40011000, 0x1000, "HWWDT"};
constexpr Block GPIO = {0x40033000, 0x1000, "GPIO"};
constexpr Block SERIAL_CHANNEL_4 = {0x40038400, 0x100, "MFS4"};  // the console
constexpr Block CONSOLE_PAGE = {0x40038000, 0x1000, "MFS4"};      // the 4 KiB page that holds it
constexpr Block SYSTEM_CONTROL_SPACE = {SYSTEM_CONTROL_BASE, SYSTEM_CONTROL_SIZE, "SCS"};
// SysTick, a model of its own inside the system control space: looked up
// before the space around it.
constexpr Block SYSTICK = {0xE000E010, 0x10, "SCS"};
constexpr Block DWT = {DWT_BASE, DWT_SIZE, "DWT"};

// The flash's erase units on the 1 MiB part, as the family's open-source
// debugger flash driver lays them out for it: two 16 KiB sectors, one of
// 96 KiB, then 128 KiB sectors. (A loader description for a smaller part
// of the family lists another layout; this part follows the driver.)
struct Sector {
    uint32_t base;
    uint32_t size;
    constexpr uint32_t end() const { return base + size; }
};

constexpr std::array<Sector, 10> FLASH_SECTORS = {{
    {0x00000, 0x04000},
    {0x04000, 0x04000},
    {0x08000, 0x18000},
    {0x20000, 0x20000},
    {0x40000, 0x20000},
    {0x60000, 0x20000},
    {0x80000, 0x20000},
    {0xA0000, 0x20000},
    {0xC0000, 0x20000},
    {0xE0000, 0x20000},
}};

// The monitor itself lives in the first sector: erasing it bricks a board
// that has no probe.
constexpr Sector MONITOR_SECTOR = FLASH_SECTORS[0];

// The sector that holds address, or nothing outside the flash.
constexpr std::optional<Sector> flash_sector_at(uint32_t address) {
    for (const Sector &sector : FLASH_SECTORS) {
        if (address - FLASH_BASE - sector.base < sector.size) {
            return Sector{FLASH_BASE + sector.base, sector.size};
        }
    }
    return std::nullopt;
}

static_assert(FLASH_SECTORS.back().end() == FLASH_SIZE, "the sectors cover the whole flash");

}  // namespace chip
