// The board's memory as tools reach it: through the bus as the core would
// (for a debugger), or behind the firmware's back (for tests and loaders).
#include <stdexcept>

#include "board.h"
#include "little_endian.h"

namespace vboard {

const Region *Board::region_of(uint32_t address) const {
    for (const Region &region : memory_map_.regions()) {
        // The subtraction is unsigned, so an address below the base wraps to a huge offset and one
        // comparison checks both ends: with a base of 0x20000000, address 0x1FFFFFFF gives
        // 0xFFFFFFFF, which is not below the size.
        if (address - region.base < region.size) return &region;
    }
    return nullptr;
}

std::optional<uint32_t> Board::bus_read(uint32_t address, unsigned width) {
    const Region *region = region_of(address);
    // Only a device needs the real read(), which may change the model's state. Memory has no such
    // effects, so it shares bus_peek(), which also answers for an unmapped address.
    if (region && region->kind == Region::Kind::DEVICE) return region->device->read(address - region->base, width);
    return bus_peek(address, width);
}

bool Board::bus_write(uint32_t address, unsigned width, uint32_t value) {
    const Region *region = region_of(address);
    if (!region || region->kind == Region::Kind::ROM) return false;  // flash takes no plain stores
    if (region->kind == Region::Kind::DEVICE) {
        region->device->write(address - region->base, width, value);
        // True means that a model was there to take the store; what it did with the value is not
        // reported.
        return true;
    }
    // Only the low bytes go out, lowest first: 0x11223344 with a width of 2 stores 44 33.
    const auto bytes = common::le_bytes(value);
    return core_.write_memory(address, std::span(bytes).first(width));
}

std::optional<uint32_t> Board::bus_peek(uint32_t address, unsigned width) {
    const Region *region = region_of(address);
    if (!region) return std::nullopt;
    if (region->kind == Region::Kind::DEVICE) return region->device->peek(address - region->base, width);
    // The buffer limits width to 4; a larger one would make the span run past it.
    uint8_t bytes[4] = {};
    if (!core_.read_memory(address, std::span(bytes, width))) return std::nullopt;
    return common::load_le(std::span(bytes, width));
}

void Board::watch_memory(uint32_t begin, uint32_t end) {
    core_.watch_memory(begin, end, [this](const BusAccess &access) { record(access); });
}

std::vector<uint8_t> Board::read_memory(uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    if (!core_.read_memory(address, bytes)) {
        throw std::runtime_error("nothing to read at " + hex_address(address));
    }
    return bytes;
}

void Board::write_memory(uint32_t address, const std::vector<uint8_t> &bytes) {
    // The region's kind is not checked here, so a write to flash goes to the core too, where
    // bus_write() refuses it.
    if (!core_.write_memory(address, bytes)) {
        throw std::runtime_error("nothing to write at " + hex_address(address));
    }
}

uint32_t Board::read32(uint32_t address) {
    return common::load_le(read_memory(address, 4));
}

void Board::write32(uint32_t address, uint32_t value) {
    const auto bytes = common::le_bytes(value);
    write_memory(address, {bytes.begin(), bytes.end()});
}

}  // namespace vboard
