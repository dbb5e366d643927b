// Long runs, kept short enough for every test run: a dump streamed over
// external RAM, and a random mix of command lines that must never lock the
// board up.
#include <algorithm>
#include <random>

#include "board_fixture.h"

namespace {

using testing_support::MonitorTest;

constexpr uint32_t EXTERNAL_RAM_BYTES = 256 << 10;

class ExternalRamTest : public MonitorTest {
protected:
    ExternalRamTest() : MonitorTest({.external_ram_bytes = EXTERNAL_RAM_BYTES}) {}
};

TEST_F(ExternalRamTest, LongDumpStreamsToTheEnd) {
    board.write32(vboard::Board::EXTERNAL_RAM_BASE + EXTERNAL_RAM_BYTES - 4, 0x64636261);
    uint64_t bytes = 0;
    std::string last_line, current_line;
    size_t largest_piece = 0;
    board.on_output([&](std::string_view piece) {
        bytes += piece.size();
        largest_piece = std::max(largest_piece, piece.size());
        for (char byte : piece) {
            current_line.push_back(byte);
            if (byte == '\n') last_line = std::exchange(current_line, {});
        }
    });
    board.type("db 60000000 6003ffff\r");
    ASSERT_EQ(board.run(), vboard::Board::Stop::INPUT_WAIT);
    const std::string echo = "db 60000000 6003ffff\r\n";
    EXPECT_EQ(bytes, echo.size() + (EXTERNAL_RAM_BYTES / 16) * 78 + 9);
    EXPECT_EQ(last_line, "6003fff0: 00 00 00 00 00 00 00 00 00 00 00 00 61 62 63 64   ............abcd\r\n");
    EXPECT_EQ(current_line, "monitor> ");
    // streamed in pieces, not held until the end
    EXPECT_LE(largest_piece, 64u * 1024);
}

// Command lines of every kind, with addresses kept inside RAM well below the
// stack, plus over-long lines, NULs and stray line ends.
class LineGenerator {
public:
    explicit LineGenerator(uint32_t seed) : random_(seed) {}

    std::string next() {
        switch (pick(10)) {
        case 0: return junk();
        case 1: return std::string(80 + pick(200), static_cast<char>('!' + pick(90))) + "\r";
        case 2: return pick(2) ? "\n" : std::string(1, '\0');
        default: return command() + ending();
        }
    }

private:
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }

    std::string hex(uint32_t value) {
        char text[12];
        std::snprintf(text, sizeof text, pick(4) ? "%x" : "%08X", static_cast<unsigned>(value));
        return text;
    }

    uint32_t address() { return 0x1FFF0000 + pick(0x8000); }

    std::string command() {
        const char *letters = "dDmMiIoOqQ";
        const char *widths = "bBhHwWx ";
        std::string line(1, letters[pick(10)]);
        if (pick(8)) line += widths[pick(8)];
        std::string separator = pick(3) ? " " : ",";
        uint32_t start = address();
        switch (pick(4)) {
        case 0: break;  // numbers missing
        case 1: line += separator + hex(start); break;
        case 2: line += separator + hex(start) + separator + hex(start + pick(0x200) - 0x40); break;
        default: line += separator + hex(start) + separator + hex(pick(0x100)) + " " + hex(pick(0x1000)); break;
        }
        // Without an address, d and m would start from wherever the last
        // command left off; keep them on RAM.
        if ((line[0] | 0x20) == 'd' || (line[0] | 0x20) == 'm') {
            if (line.find_first_of("0123456789abcdefABCDEF", 2) == std::string::npos) line += " " + hex(start);
        }
        return line;
    }

    std::string ending() {
        switch (pick(6)) {
        case 0: return "\r\n";
        case 1: return "\n";
        default: return "\r";
        }
    }

    std::string junk() {
        std::string line(1, "xyz#!-+"[pick(7)]);
        for (uint32_t i = pick(20); i > 0; --i) line += static_cast<char>(pick(256));
        return line + "\r";
    }

    std::mt19937 random_;
};

TEST_F(MonitorTest, RandomCommandLinesNeverLockTheBoardUp) {
    LineGenerator lines(20261222);
    int dump_lines = 0, port_lines = 0, errors = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string line = lines.next();
        board.type(line);
        std::string output;
        // A modify walk asks for values until it gets "."; end every walk.
        for (int answers = 0;; ++answers) {
            ASSERT_EQ(board.run(), vboard::Board::Stop::INPUT_WAIT)
                << "after line " << i << " " << ::testing::PrintToString(line) << ": " << board.lockup_reason();
            output += board.take_output();
            if (output.size() < 4 || output.compare(output.size() - 4, 4, " -> ") != 0) break;
            ASSERT_LT(answers, 3);
            board.type(answers == 0 ? "1\r" : ".\r");
        }
        dump_lines += output.find(": ") != std::string::npos && output.find(" -> ") == std::string::npos;
        port_lines += output.find("Port ") != std::string::npos;
        errors += output.find("error.") != std::string::npos;
        // The line's text may still be open (no line end yet) after a NUL.
        bool line_open = line.back() != '\r' && line.back() != '\n' && line.back() != '\0';
        if (!line_open) {
            EXPECT_EQ(output.substr(output.size() - 9), "monitor> ") << "after line " << i << " "
                                                                     << ::testing::PrintToString(line);
        }
    }
    // The mix really reaches every kind of answer.
    EXPECT_GT(dump_lines, 100);
    EXPECT_GT(port_lines, 100);
    EXPECT_GT(errors, 100);
}

}  // namespace
