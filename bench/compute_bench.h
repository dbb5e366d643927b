// Compute on the board: loops of the board's own code (compute_loops.S),
// called with the monitor's go command from flash and from RAM, the board
// program timed as a whole beside QEMU running the same loops.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench_table.h"
#include "board.h"

namespace bench {

// The assembled loops, placed at a base address of the caller's choice (the
// code is position-independent).
class ComputeLoops {
public:
    explicit ComputeLoops(const std::string &elf_path) : image_(vboard::Image::load(elf_path)) {}

    // Through the board's back door.
    void place(vboard::Board &board, uint32_t base) const;
    // As a user would: "mw" command lines that write the code word by word.
    std::string typed(uint32_t base) const;
    // The code as one block of bytes from address 0 of the loops' image.
    std::vector<uint8_t> bytes() const;
    // Where the go command calls a routine, with the Thumb bit.
    uint32_t entry(std::string_view routine, uint32_t base) const;

private:
    vboard::Image image_;
};

void compute_rows(std::vector<Row> &rows, const std::string &firmware_elf, const ComputeLoops &loops);

}  // namespace bench
