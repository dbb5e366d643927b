// Long runs, kept short enough for every test run: a dump streamed over
// external RAM, and a random mix of command lines that must never lock the
// board up.
#include <algorithm>
#include <random>

#include "board_fixture.h"
#include "board_memory.h"
#include "random_command_lines.h"

namespace {

using testing_support::MonitorTest;

// 0x40000 bytes, so with the base at 0x60000000 the last address is 6003ffff, the end of the dump
// typed below.
constexpr uint32_t EXTERNAL_RAM_BYTES = 256 << 10;

class ExternalRamTest : public MonitorTest {
protected:
    ExternalRamTest() : MonitorTest({.external_ram_bytes = EXTERNAL_RAM_BYTES}) {}
};

TEST_F(ExternalRamTest, LongDumpStreamsToTheEnd) {
    // Stored little-endian, the word puts 61 62 63 64 in the last four bytes, which marks the
    // final dump line as "abcd".
    vboard::write32(board, vboard::Board::EXTERNAL_RAM_BASE + EXTERNAL_RAM_BYTES - 4, 0x64636261);
    uint64_t bytes = 0;
    std::string last_line, current_line;
    size_t largest_piece = 0;
    board.on_output([&](std::string_view piece) {
        bytes += piece.size();
        largest_piece = std::max(largest_piece, piece.size());
        for (char byte : piece) {
            current_line.push_back(byte);
            // The exchange empties current_line at each newline, so after the run it holds just
            // the unfinished text, the prompt.
            if (byte == '\n') last_line = std::exchange(current_line, {});
        }
    });
    board.type("db 60000000 6003ffff\r");
    ASSERT_EQ(board.run(), vboard::Board::Stop::INPUT_WAIT);
    const std::string echo = "db 60000000 6003ffff\r\n";
    // A full line is 10 characters of address, 48 of units, 2 blanks, 16 of text and CR LF: 78.
    // With 16384 lines, the 22-byte echo and the 9-byte prompt, that makes 1277983.
    EXPECT_EQ(bytes, echo.size() + (EXTERNAL_RAM_BYTES / 16) * 78 + 9);
    EXPECT_EQ(last_line, "6003fff0: 00 00 00 00 00 00 00 00 00 00 00 00 61 62 63 64   ............abcd\r\n");
    EXPECT_EQ(current_line, "monitor> ");
    // streamed in pieces, not held until the end
    EXPECT_LE(largest_piece, 64u * 1024);
}

TEST_F(MonitorTest, RandomCommandLinesNeverLockTheBoardUp) {
    testing_support::RandomCommandLines lines(20261222);
    int dump_lines = 0, port_lines = 0, errors = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string line = lines.next();
        auto output = testing_support::answer_line(board, line);
        // Must be an ASSERT: output is dereferenced below.
        ASSERT_TRUE(output) << "after line " << i << " " << ::testing::PrintToString(line) << ": "
                            << board.lockup_reason();
        if (testing_support::line_is_ended(line)) {
            EXPECT_TRUE(testing_support::ends_with_prompt(*output))
                << "after line " << i << " " << ::testing::PrintToString(line);
        }
        // A modify walk also prints ": ", as in "1fff0000: 61 -> ", so answers with an arrow are
        // left out. Each answer adds at most one, however many lines it dumps.
        dump_lines += output->find(": ") != std::string::npos && output->find(" -> ") == std::string::npos;
        port_lines += output->find("Port ") != std::string::npos;
        errors += output->find("error.") != std::string::npos;
    }
    // The mix really reaches every kind of answer.
    EXPECT_GT(dump_lines, 100);
    EXPECT_GT(port_lines, 100);
    EXPECT_GT(errors, 100);
}

}  // namespace
