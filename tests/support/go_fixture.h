// Code called with the go command from the monitor's prompt: a routine in
// SRAM that stores its argument in RESULT and returns, and a check that a
// line ends in a lockup with the reason the board gives.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <string>

#include "board_fixture.h"
#include "board_memory.h"

namespace testing_support {

inline constexpr uint32_t ROUTINE = 0x1FFF0100;
inline constexpr uint32_t RESULT = 0x1FFF0200;

class GoTest : public MonitorTest {
protected:
    void SetUp() override {
        MonitorTest::SetUp();
        // ldr r1, [pc, #4]; str r0, [r1]; bx lr; nop; .word RESULT
        vboard::write_memory(board, ROUTINE, {0x01, 0x49, 0x08, 0x60, 0x70, 0x47, 0x00, 0xBF});
        vboard::write32(board, ROUTINE + 8, RESULT);
        vboard::write32(board, RESULT, 0xDEADBEEF);
    }

    void expect_lockup(const std::string &line, const std::string &reason) {
        board.type(line + "\r");
        EXPECT_EQ(board.run(), vboard::Board::Stop::LOCKUP);
        EXPECT_EQ(board.take_output(), line + "\r\n");
        EXPECT_THAT(board.lockup_reason(), ::testing::HasSubstr(reason)) << board.lockup_reason();
    }
};

}  // namespace testing_support
