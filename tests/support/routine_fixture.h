// A small routine assembled for the chip, placed in SRAM and called from
// the monitor's prompt with the go command, as a user runs their own code:
// the test asserts what it leaves in memory or what the board reports.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "assemble.h"
#include "board_fixture.h"
#include "board_memory.h"
#include "image.h"
#include "temporary_directory.h"

namespace testing_support {

class RoutineTest : public MonitorTest {
protected:
    static constexpr uint32_t CODE = 0x1FFF0100;
    // Where routines leave their results: r0 in the first word, and so on.
    static constexpr uint32_t RESULTS = 0x1FFF0800;

    // Builds the routine and places it as --load would; the results are
    // marked as not yet written.
    bool place(const std::string &source) {
        TemporaryDirectory dir;
        const std::string preamble = "    .syntax unified\n    .thumb\n    .text\n    .global start\nstart:\n";
        placed_routine = vboard::Image::load(assemble(dir, "routine", preamble + source + "\n", {CODE, "start"}));
        board.load(*placed_routine);
        for (uint32_t at = RESULTS; at < RESULTS + 64; at += 4) vboard::write32(board, at, 0xDEADBEEF);
        return true;
    }

    // Calls the routine and runs until the board stops: the prompt back
    // (INPUT_WAIT) or a lockup, whose reason the caller looks at.
    vboard::Board::Stop call(const std::string &source, uint64_t budget = 200'000'000) {
        if (!place(source)) return vboard::Board::Stop::LOCKUP;
        board.type("g 1fff0101\r");
        vboard::Board::Stop stop = board.run(budget);
        output = board.take_output();
        return stop;
    }

    uint32_t result(unsigned index) { return vboard::read32(board, RESULTS + 4 * index); }
    // Where a label of the routine placed last is.
    uint32_t label(std::string_view name) const { return placed_routine ? placed_routine->symbol(name).value_or(0) & ~1u : 0; }

    std::optional<vboard::Image> placed_routine;

    std::string output;
};

}  // namespace testing_support
