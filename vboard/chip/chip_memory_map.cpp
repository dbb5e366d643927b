/*
 * Lays out the chip's address space and hands each region to the core: flash as ROM, SRAM and
 * optional external RAM as RAM, and the rest as devices. The constructor builds the devices as
 * members, lists all regions in one table and then maps them from it. Accesses to a bit-band alias
 * arrive at BitBand, which turns them into reads or read-modify-writes of a single bit. It reaches
 * that bit through a target that goes either to the core's memory or to the peripheral bus.
 */
#include "chip_memory_map.h"

#include "platform.h"
#include "little_endian.h"

#include <stdexcept>
#include <string>

namespace vboard {

using namespace memory_map;

// Each target byte takes 32 alias bytes, one word per bit. At offset 0x2C with width 4, the byte
// is 0x2C / 32 = 1, its unit starts at byte 0, and the bit is 1 * 8 + 11 % 8 = 11. The mask that
// aligns the unit needs width to be a power of two.
uint32_t BitBand::read(uint32_t offset, unsigned width) {
    uint32_t target = target_base_ + offset / 32;
    uint32_t unit = target & ~(width - 1);
    unsigned bit = (target - unit) * 8 + (offset / 4) % 8;
    uint32_t value = 0;
    if (!target_.read(unit, width, value)) {
        // The fault names the alias address that was accessed, not the target address behind it.
        core_.raise_fault("bus fault reading " + hex_address(alias_base_ + offset),
                          {FaultStatus::Kind::BUS_READ, alias_base_ + offset});
    }
    return value >> bit & 1;
}

// Finds the bit as read() does but raises no fault here.
uint32_t BitBand::peek(uint32_t offset, unsigned width) {
    uint32_t target = target_base_ + offset / 32;
    uint32_t unit = target & ~(width - 1);
    uint32_t value = 0;
    target_.peek(unit, width, value);
    return value >> ((target - unit) * 8 + (offset / 4) % 8) & 1;
}

// Bit 0 of value alone decides: writing 3 sets the bit, writing 2 clears it. The target sees a
// read and then a write of the whole unit, with the other bits written back as they were read.
void BitBand::write(uint32_t offset, unsigned width, uint32_t value) {
    uint32_t target = target_base_ + offset / 32;
    uint32_t unit = target & ~(width - 1);
    uint32_t mask = 1u << ((target - unit) * 8 + (offset / 4) % 8);
    uint32_t old = 0;
    if (!target_.read(unit, width, old)) {
        core_.raise_fault("bus fault writing " + hex_address(alias_base_ + offset),
                          {FaultStatus::Kind::BUS_WRITE, alias_base_ + offset});
        // Going on would write a unit built from old = 0 over the neighbouring bits.
        return;
    }
    target_.write(unit, width, value & 1 ? old | mask : old & ~mask);
}

// The buffer limits width to 4 bytes; on failure value is left as it was.
bool MemoryMap::MemoryTarget::read(uint32_t address, unsigned width, uint32_t &value) {
    uint8_t bytes[4] = {};
    if (!core_.read_memory(address, std::span(bytes, width))) return false;
    value = common::load_le(std::span(bytes, width));
    return true;
}

bool MemoryMap::MemoryTarget::write(uint32_t address, unsigned width, uint32_t value) {
    // Low byte first, so the first width bytes are the low part of value: 0x1234 with width 1
    // stores 0x34.
    const auto bytes = common::le_bytes(value);
    return core_.store(address, std::span(bytes).first(width));
}

// Reports success whatever the bus did, so BitBand's own fault branches are not taken for
// peripherals.
bool MemoryMap::BusTarget::read(uint32_t address, unsigned width, uint32_t &value) {
    value = bus_.read(address, width);
    return true;
}

bool MemoryMap::BusTarget::write(uint32_t address, unsigned width, uint32_t value) {
    bus_.write(address, width, value);
    return true;
}

std::vector<Region> memory_map::memories(uint32_t external_ram_bytes) {
    using Kind = Region::Kind;
    std::vector<Region> regions{
        {"flash", FLASH_BASE, FLASH_SIZE, Kind::ROM},
        {"SRAM", SRAM_BASE, SRAM_SIZE, Kind::RAM},
    };
    if (external_ram_bytes != 0) {
        // Rounded up to whole 4 KiB pages: 0x1001 bytes become 0x2000.
        regions.push_back({"external RAM", EXTERNAL_RAM_BASE, (external_ram_bytes + 0xFFF) & ~0xFFFu, Kind::RAM});
    }
    return regions;
}

MemoryMap::MemoryMap(Core &core, PeripheralBus &bus, ConsolePage &console_page, uint32_t external_ram_bytes,
                     std::function<void(const BusAccess &)> on_flash_store)
    : peripherals_(bus, PERIPHERAL_BASE),
      peripherals_above_console_(bus, platform::CONSOLE_PAGE.base + platform::CONSOLE_PAGE.size),
      console_window_(console_page, console_page.window_offset()),
      console_above_window_(console_page, console_page.window_offset() + ConsolePage::WINDOW_SIZE),
      system_control_(bus, SYSTEM_CONTROL_BASE),
      dwt_(bus, DWT_BASE),
      sram_target_(core),
      peripheral_target_(bus),
      sram_alias_(core, sram_target_, SRAM_BITBAND_BASE, SRAM_BITBAND_ALIAS),
      peripheral_alias_(core, peripheral_target_, PERIPHERAL_BASE, PERIPHERAL_BITBAND_ALIAS) {
    // Tested before memories() rounds the size up, as that sum would wrap for sizes close to 4
    // GiB.
    if (external_ram_bytes > EXTERNAL_RAM_MAX) {
        throw std::runtime_error("external RAM larger than its 512 MiB region");
    }
    using Kind = Region::Kind;
    using platform::CONSOLE_PAGE;
    regions_ = memories(external_ram_bytes);
    // The peripherals are listed in two parts around the console page, so that the page has a
    // region of its own. Each part has its own device, built with the address at which that part
    // begins.
    const Region devices[] = {
        {"SRAM bit-band alias", SRAM_BITBAND_ALIAS, BITBAND_ALIAS_SIZE, Kind::DEVICE, &sram_alias_},
        {"peripherals", PERIPHERAL_BASE, CONSOLE_PAGE.base - PERIPHERAL_BASE, Kind::DEVICE, &peripherals_},
        {"console page", CONSOLE_PAGE.base, CONSOLE_PAGE.size, Kind::DEVICE, &console_page},
        {"peripherals", CONSOLE_PAGE.base + CONSOLE_PAGE.size,
         PERIPHERAL_BASE + PERIPHERAL_SIZE - (CONSOLE_PAGE.base + CONSOLE_PAGE.size), Kind::DEVICE,
         &peripherals_above_console_},
        {"peripheral bit-band alias", PERIPHERAL_BITBAND_ALIAS, BITBAND_ALIAS_SIZE, Kind::DEVICE, &peripheral_alias_},
        {"data watchpoint and trace unit", DWT_BASE, DWT_SIZE, Kind::DEVICE, &dwt_},
        {"system control space", SYSTEM_CONTROL_BASE, SYSTEM_CONTROL_SIZE, Kind::DEVICE, &system_control_},
    };
    regions_.insert(regions_.end(), std::begin(devices), std::end(devices));
    for (const Region &region : regions_) {
        switch (region.kind) {
        case Kind::ROM: core.map_rom(region.base, region.size, on_flash_store); break;
        case Kind::RAM: core.map_ram(region.base, region.size); break;
        case Kind::DEVICE:
            // Recognised by its device, since its kind is the same as that of the other devices.
            if (region.device == &console_page) {
                map_console_page(core, region, console_page);
            } else {
                core.map_device(region.base, region.size, *region.device);
            }
            break;
        }
    }
}

// In three parts: below the channel's window, the window, above it.
void MemoryMap::map_console_page(Core &core, const Region &region, ConsolePage &console_page) {
    // The window may touch either end of the page; the part that would be empty is then not
    // mapped. The part below begins at the page's base and uses the page directly, while the other
    // two begin further in and use devices built with that distance.
    const uint32_t window = console_page.window_base();
    const uint32_t above = window + ConsolePage::WINDOW_SIZE;
    if (window > region.base) core.map_device(region.base, window - region.base, console_page);
    console_page.attach(core, core.map_window(window, ConsolePage::WINDOW_SIZE, console_window_, console_page));
    if (above < region.base + region.size) core.map_device(above, region.base + region.size - above, console_above_window_);
}

}  // namespace vboard
