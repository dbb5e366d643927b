/*
 * Reads and writes a board's memory by two routes. The bus calls look up the region that holds the
 * address, then pass a device access to its model as an offset from the region's base and a memory
 * access to the core. The block and word calls go straight to the core without that lookup, so
 * they can fill flash, and they throw where the bus calls return false or nothing.
 */
#include "board_memory.h"

#include <stdexcept>

#include "board.h"
#include "little_endian.h"

namespace vboard {

namespace {

const Region *region_of(const Board &board, uint32_t address) {
    for (const Region &region : board.memory_regions()) {
        // An offset equal to the size is already outside, and an address below the base wraps to a
        // large unsigned offset, so it fails the same test.
        if (address - region.base < region.size) return &region;
    }
    return nullptr;
}

}  // namespace

std::optional<uint32_t> bus_read(Board &board, uint32_t address, unsigned width) {
    const Region *region = region_of(board, address);
    if (region && region->kind == Region::Kind::DEVICE) return region->device->read(address - region->base, width);
    return bus_peek(board, address, width);
}

bool bus_write(Board &board, uint32_t address, unsigned width, uint32_t value) {
    const Region *region = region_of(board, address);
    // This test comes before the core is reached, as the core's write_memory() is also what loads
    // flash.
    if (!region || region->kind == Region::Kind::ROM) return false;  // flash takes no plain stores
    if (region->kind == Region::Kind::DEVICE) {
        region->device->write(address - region->base, width, value);
        return true;
    }
    const auto bytes = common::le_bytes(value);
    return board.core().write_memory(address, std::span(bytes).first(width));
}

std::optional<uint32_t> bus_peek(Board &board, uint32_t address, unsigned width) {
    const Region *region = region_of(board, address);
    if (!region) return std::nullopt;
    if (region->kind == Region::Kind::DEVICE) return region->device->peek(address - region->base, width);
    uint8_t bytes[4] = {};
    if (!board.core().read_memory(address, std::span(bytes, width))) return std::nullopt;
    // The first byte is the lowest: 34 12 read with a width of 2 gives 0x1234.
    return common::load_le(std::span(bytes, width));
}

std::vector<uint8_t> read_memory(Board &board, uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    if (!board.core().read_memory(address, bytes)) {
        throw std::runtime_error("nothing to read at " + hex_address(address));
    }
    return bytes;
}

void write_memory(Board &board, uint32_t address, const std::vector<uint8_t> &bytes) {
    if (!board.core().write_memory(address, bytes)) {
        throw std::runtime_error("nothing to write at " + hex_address(address));
    }
}

uint32_t read32(Board &board, uint32_t address) {
    return common::load_le(read_memory(board, address, 4));
}

void write32(Board &board, uint32_t address, uint32_t value) {
    const auto bytes = common::le_bytes(value);
    write_memory(board, address, {bytes.begin(), bytes.end()});
}

}  // namespace vboard
