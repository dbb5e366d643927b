#include "coverage.h"

#include <algorithm>
#include <map>

namespace vboard {

namespace {

constexpr uint32_t HALFWORD = 2;  // Thumb instructions start on halfwords

bool in(uint32_t address, uint32_t base, uint32_t size) {
    return address - base < size;
}

}  // namespace

Coverage::Coverage(Board &board)
    : flash_(Board::FLASH_SIZE / HALFWORD, Block{0, 0}), sram_(Board::SRAM_SIZE / HALFWORD, Block{0, 0}) {
    board.core().observe_blocks(*this);
}

Coverage::Block &Coverage::block_at(uint32_t address) {
    if (in(address, Board::FLASH_BASE, Board::FLASH_SIZE)) return flash_[(address - Board::FLASH_BASE) / HALFWORD];
    if (in(address, Board::SRAM_BASE, Board::SRAM_SIZE)) return sram_[(address - Board::SRAM_BASE) / HALFWORD];
    return elsewhere_[address];
}

// The engine may end a block at a different place another time (a
// breakpoint, a stop inside it): the longest it ran is kept.
void Coverage::ran(uint32_t address, uint32_t size) {
    Block &block = block_at(address);
    block.size = std::max(block.size, size);
    ++block.runs;
}

std::unordered_map<uint32_t, uint64_t> Coverage::by_halfword() const {
    std::unordered_map<uint32_t, uint64_t> runs;
    auto lay = [&runs](uint32_t address, const Block &block) {
        for (uint32_t offset = 0; offset < block.size; offset += HALFWORD) {
            uint64_t &at = runs[address + offset];
            at = std::max(at, block.runs);
        }
    };
    for (size_t i = 0; i < flash_.size(); ++i) {
        if (flash_[i].runs) lay(Board::FLASH_BASE + static_cast<uint32_t>(i) * HALFWORD, flash_[i]);
    }
    for (size_t i = 0; i < sram_.size(); ++i) {
        if (sram_[i].runs) lay(Board::SRAM_BASE + static_cast<uint32_t>(i) * HALFWORD, sram_[i]);
    }
    for (const auto &[address, block] : elsewhere_) lay(address, block);
    return runs;
}

uint64_t Coverage::runs_at(uint32_t address) const {
    const auto runs = by_halfword();
    const auto found = runs.find(address);
    return found == runs.end() ? 0 : found->second;
}

// A line ran as often as the most-run of its instructions; a line with
// instructions in several places (inlined, or split by the optimiser) is
// one line.
void Coverage::write_lcov(std::ostream &out, const std::vector<LineRange> &lines) const {
    const auto runs = by_halfword();
    std::map<std::string, std::map<unsigned, uint64_t>> files;
    for (const LineRange &range : lines) {
        uint64_t &line = files[range.file][range.line];
        for (uint32_t address = range.begin; address < range.end; address += HALFWORD) {
            if (auto found = runs.find(address); found != runs.end()) line = std::max(line, found->second);
        }
    }
    out << "TN:vboard\n";
    for (const auto &[file, lines] : files) {
        out << "SF:" << file << "\n";
        unsigned hit = 0;
        for (const auto &[line, count] : lines) {
            out << "DA:" << line << "," << count << "\n";
            hit += count != 0;
        }
        out << "LF:" << lines.size() << "\nLH:" << hit << "\nend_of_record\n";
    }
}

}  // namespace vboard
