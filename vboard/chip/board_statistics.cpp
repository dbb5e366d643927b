// What the board counts for the user: instructions, resets, console traffic,
// the deepest stack use (from paint put down at reset) and accesses nothing
// answered.
#include "board.h"
#include "board_memory.h"
#include "little_endian.h"

namespace vboard {

void Board::paint_stack() {
    std::vector<uint8_t> paint(STACK_PAINT_BYTES);
    for (size_t i = 0; i < paint.size(); ++i) {
        paint[i] = static_cast<uint8_t>(STACK_PAINT >> (8 * (i % 4)));
    }
    write_memory(*this, SRAM_BASE + SRAM_SIZE - STACK_PAINT_BYTES, paint);
}

Statistics Board::statistics() {
    Statistics statistics;
    statistics.instructions = core_.instructions();
    statistics.resets = resets_;
    statistics.console = line_.counters();
    statistics.stack_high_water = stack_high_water();
    statistics.unhandled_accesses = bus_.unhandled_accesses();
    return statistics;
}

uint32_t Board::stack_high_water() {
    const uint32_t bottom = SRAM_BASE + SRAM_SIZE - STACK_PAINT_BYTES;
    auto words = read_memory(*this, bottom, STACK_PAINT_BYTES);
    for (uint32_t at = 0; at < STACK_PAINT_BYTES; at += 4) {
        uint32_t word = common::load_le(std::span(words).subspan(at, 4));
        if (word != STACK_PAINT) {
            return STACK_PAINT_BYTES - at;
        }
    }
    return 0;
}

}  // namespace vboard
