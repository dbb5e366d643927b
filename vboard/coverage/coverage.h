// Line coverage of the code the board runs: every block the core runs is
// counted by its address, and at the end the counts are laid over the
// line tables of the ELF files given, as an lcov tracefile (the "DA" lines
// that genhtml and lcov --summary read).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "board.h"
#include "line_table.h"

namespace vboard {

class Coverage : public Core::BlockObserver {
public:
    // Counts from now on the blocks the board's core runs; the board must
    // not run once the coverage is gone.
    explicit Coverage(Board &board);

    void ran(uint32_t address, uint32_t size) override;

    // How often the instruction at address ran: the count of the
    // most-run block that holds it, 0 if none did.
    uint64_t runs_at(uint32_t address) const;
    // The tracefile (test name "vboard") for the lines of the programs'
    // line tables (read_line_table()).
    void write_lcov(std::ostream &out, const std::vector<LineRange> &lines) const;

private:
    struct Block {
        uint32_t size;
        uint64_t runs;
    };
    // The runs of each halfword that some block covered.
    std::unordered_map<uint32_t, uint64_t> by_halfword() const;
    Block &block_at(uint32_t address);

    // Flash and SRAM, the usual places of code, in arrays by halfword;
    // anything else by address.
    std::vector<Block> flash_;
    std::vector<Block> sram_;
    std::unordered_map<uint32_t, Block> elsewhere_;
};

}  // namespace vboard
