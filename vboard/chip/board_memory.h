// The board's memory as tools reach it: through the bus as the core would
// (for a debugger), or behind the firmware's back (for tests and loaders).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vboard {

class Board;

// Memory, read and written behind the firmware's back; throws
// std::runtime_error where nothing is there.
std::vector<uint8_t> read_memory(Board &board, uint32_t address, uint32_t length);
void write_memory(Board &board, uint32_t address, const std::vector<uint8_t> &bytes);
uint32_t read32(Board &board, uint32_t address);
void write32(Board &board, uint32_t address, uint32_t value);

// One access of exactly this width as the core would make it, with
// whatever it does to a peripheral's model; nothing where nothing
// answers. bus_peek() looks without any effect on a model.
std::optional<uint32_t> bus_read(Board &board, uint32_t address, unsigned width);
bool bus_write(Board &board, uint32_t address, unsigned width, uint32_t value);
std::optional<uint32_t> bus_peek(Board &board, uint32_t address, unsigned width);

}  // namespace vboard
