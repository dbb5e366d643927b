// The chip's address space as one table: what sits where, and what serves
// each region. The bit-band aliases are one device type mapped twice, once
// over SRAM and once over the peripheral area.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "address_map.h"
#include "bus_access.h"
#include "console_page.h"
#include "core.h"
#include "peripheral_bus.h"

namespace vboard::memory_map {

// The chip's own table, for the board's names.
using chip::BITBAND_ALIAS_SIZE;
using chip::EXTERNAL_RAM_BASE;
using chip::EXTERNAL_RAM_MAX;
using chip::FLASH_BASE;
using chip::FLASH_SIZE;
using chip::PERIPHERAL_BASE;
using chip::PERIPHERAL_BITBAND_ALIAS;
using chip::PERIPHERAL_SIZE;
using chip::SRAM_BASE;
using chip::SRAM_BITBAND_ALIAS;
using chip::SRAM_BITBAND_BASE;
using chip::SRAM_SIZE;
using chip::SYSTEM_CONTROL_BASE;
using chip::SYSTEM_CONTROL_SIZE;
using chip::DWT_BASE;
using chip::DWT_SIZE;

}  // namespace vboard::memory_map

namespace vboard {

// What a bit-band alias reaches, by address.
class BitBandTarget {
public:
    virtual ~BitBandTarget() = default;
    // false: nothing answers at that address.
    virtual bool read(uint32_t address, unsigned width, uint32_t &value) = 0;
    virtual bool write(uint32_t address, unsigned width, uint32_t value) = 0;
    // A read without its effects on a model.
    virtual bool peek(uint32_t address, unsigned width, uint32_t &value) = 0;
};

// An alias word stands for one bit: the access is a read, or a
// read-modify-write, of the same width at the bit-band address.
class BitBand : public Device {
public:
    BitBand(Core &core, BitBandTarget &target, uint32_t target_base, uint32_t alias_base)
        : core_(core), target_(target), target_base_(target_base), alias_base_(alias_base) {}
    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    uint32_t peek(uint32_t offset, unsigned width) override;

private:
    Core &core_;
    BitBandTarget &target_;
    uint32_t target_base_;
    uint32_t alias_base_;
};

struct Region {
    enum class Kind { ROM, RAM, DEVICE };
    const char *name;
    uint32_t base;
    uint32_t size;
    Kind kind;
    Device *device = nullptr;
};

// The memories of the map, without its devices: flash, SRAM and the external
// RAM (when external_ram_bytes is not 0), in that order. Images go only here.
namespace memory_map {
std::vector<Region> memories(uint32_t external_ram_bytes);
}  // namespace memory_map

// Builds the table and maps every region into the core.
class MemoryMap {
public:
    // external_ram_bytes: 0 for none. Plain stores into flash go to
    // on_flash_store and change nothing.
    // The console's page of the peripheral area is mapped on its own, to
    // console_page, which serves it from the bus, the channel's own engine
    // page as a window (console_page.h).
    MemoryMap(Core &core, PeripheralBus &bus, ConsolePage &console_page, uint32_t external_ram_bytes,
              std::function<void(const BusAccess &)> on_flash_store);
    MemoryMap(const MemoryMap &) = delete;
    MemoryMap &operator=(const MemoryMap &) = delete;

    std::span<const Region> regions() const { return regions_; }

private:
    // A window of the bus at its base: the bus itself works by address.
    class BusWindow : public Device {
    public:
        BusWindow(PeripheralBus &bus, uint32_t base) : bus_(bus), base_(base) {}
        uint32_t read(uint32_t offset, unsigned width) override { return bus_.read(base_ + offset, width); }
        void write(uint32_t offset, unsigned width, uint32_t value) override { bus_.write(base_ + offset, width, value); }
        uint32_t peek(uint32_t offset, unsigned width) override { return bus_.peek(base_ + offset, width); }

    private:
        PeripheralBus &bus_;
        uint32_t base_;
    };
    class MemoryTarget : public BitBandTarget {
    public:
        explicit MemoryTarget(Core &core) : core_(core) {}
        bool read(uint32_t address, unsigned width, uint32_t &value) override;
        bool write(uint32_t address, unsigned width, uint32_t value) override;
        bool peek(uint32_t address, unsigned width, uint32_t &value) override { return read(address, width, value); }

    private:
        Core &core_;
    };
    class BusTarget : public BitBandTarget {
    public:
        explicit BusTarget(PeripheralBus &bus) : bus_(bus) {}
        bool read(uint32_t address, unsigned width, uint32_t &value) override;
        bool write(uint32_t address, unsigned width, uint32_t value) override;
        bool peek(uint32_t address, unsigned width, uint32_t &value) override {
            value = bus_.peek(address, width);
            return true;
        }

    private:
        PeripheralBus &bus_;
    };

    void map_console_page(Core &core, const Region &region, ConsolePage &console_page);

    BusWindow peripherals_;
    BusWindow peripherals_above_console_;
    ShiftedDevice console_window_;
    ShiftedDevice console_above_window_;
    BusWindow system_control_;
    BusWindow dwt_;
    MemoryTarget sram_target_;
    BusTarget peripheral_target_;
    BitBand sram_alias_;
    BitBand peripheral_alias_;
    std::vector<Region> regions_;
};

}  // namespace vboard
