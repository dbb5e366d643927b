// Where the board puts an image: the memories it may go into, flash as at
// power-on (erased, or a flash file's contents) and programs loaded into RAM.
#include "board.h"
#include "board_memory.h"

namespace vboard {

std::vector<Memory> Board::image_memories(const Options &options) {
    return memories_of(options, false);
}

std::vector<Memory> Board::ram_memories(const Options &options) {
    return memories_of(options, true);
}

// The memory map's own memories, as the check of an image names them.
std::vector<Memory> Board::memories_of(const Options &options, bool ram_only) {
    std::vector<Memory> memories;
    for (const Region &region : memory_map::memories(options.external_ram_bytes)) {
        if (!ram_only || region.kind == Region::Kind::RAM) {
            memories.push_back({region.name, region.base, region.size});
        }
    }
    return memories;
}

void Board::set_power_on_flash(std::vector<uint8_t> contents) {
    contents.resize(FLASH_SIZE, 0xFF);
    power_on_flash_ = std::move(contents);
    power_on();
}

void Board::load_image() {
    if (power_on_flash_) {
        write_memory(*this, FLASH_BASE, *power_on_flash_);
        return;
    }
    // Flash reads as erased where nothing is programmed.
    std::vector<uint8_t> erased(FLASH_SIZE, 0xFF);
    core_.write_memory(FLASH_BASE, erased);
    place(image_, image_memories(options_));
}

void Board::load(const Image &program) {
    place(program, ram_memories(options_));
    if (program.has_code_labels()) {
        labelled_programs_.insert(labelled_programs_.begin(), program);
    }
}

void Board::place(const Image &image, std::span<const Memory> memories) {
    std::vector<common::SegmentView> pieces;
    for (size_t i = 0; i < image.segments().size(); ++i) {
        const auto &segment = image.segments()[i];
        pieces.push_back({"segment " + std::to_string(i), segment.address, segment.bytes});
    }
    common::check_segments(pieces, memories);
    for (const auto &segment : image.segments()) {
        write_memory(*this, segment.address, segment.bytes);
    }
}

}  // namespace vboard
