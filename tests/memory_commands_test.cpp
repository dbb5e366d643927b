// The memory commands at the prompt: dump, modify, port input and output.
// Each case checks the exact console bytes and, where it matters, the exact
// memory and register accesses that the command makes.
#include <algorithm>

#include "access_trace.h"
#include "board_fixture.h"
#include "board_memory.h"
#include "platform.h"
#include "trace_text.h"

namespace {

using testing_support::crlf;
using testing_support::addresses_in;
using testing_support::MonitorTest;
using testing_support::trace_text;

constexpr uint32_t RAM = 0x1FFF0000;
constexpr uint32_t WATCHED_END = 0x1FFF1000;  // well below the stack

// The first line's bytes, then bytes equal to their offset.
std::vector<uint8_t> ram_pattern() {
    std::vector<uint8_t> bytes = {0x61, 0x62, 0x63, 0x64, 0x00, 0x41, 0x20, 0x7F,
                                  0x0A, 0x7E, 0xFF, 0x00, 0x2E, 0x30, 0x31, 0x32};
    for (unsigned i = 16; i < 0x100; ++i) bytes.push_back(static_cast<uint8_t>(i));
    return bytes;
}

class MemoryCommandTest : public MonitorTest {
protected:
    void SetUp() override {
        MonitorTest::SetUp();
        vboard::write_memory(board, RAM, ram_pattern());
        board.watch_memory(RAM, WATCHED_END);
    }

    // The command's answer and the accesses it made to the watched RAM and to
    // the peripherals other than the console's own serial channel.
    std::pair<std::string, std::string> traced(std::string_view line) {
        vboard::AccessTrace access_trace(board);
        std::string answer = command(line);
        auto console = addresses_in(vboard::platform::SERIAL_CHANNEL_4.base,
                                    vboard::platform::SERIAL_CHANNEL_4.base + vboard::platform::SERIAL_CHANNEL_4.size);
        return {answer, trace_text(access_trace.take(), [&](const auto &access) { return !console(access); })};
    }

    // The address of the next bare "db", from the start of its first line.
    std::string next_dump_address() { return command("db").substr(0, 8); }
};

// One dump line as it must look: address, units (or blank units) each with a
// blank after it, two blanks, the text column filled to 16 characters.
std::string line(const std::string &address, const std::vector<std::string> &units, int unit_digits,
                 const std::string &text) {
    std::string out = address + ": ";
    int slots = 32 / unit_digits;
    for (int i = 0; i < slots; ++i) {
        out += i < static_cast<int>(units.size()) ? units[i] : std::string(unit_digits, ' ');
        out += ' ';
    }
    return out + "  " + text + std::string(16 - text.size(), ' ') + "\r\n";
}

struct DumpCase {
    const char *line;
    std::string answer;
};

class DumpOutput : public MemoryCommandTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(DumpOutput, PrintsExactlyThese) {
    EXPECT_EQ(command(GetParam().line), GetParam().answer + "monitor> ");
}

const std::string FIRST_TEXT = "abcd.A ..~...012";

INSTANTIATE_TEST_SUITE_P(
    Lines, DumpOutput,
    ::testing::Values(
        DumpCase{"db 1fff0000 1fff000f",
                 line("1fff0000", {"61", "62", "63", "64", "00", "41", "20", "7f", "0a", "7e", "ff", "00", "2e", "30",
                                   "31", "32"},
                      2, FIRST_TEXT)},
        // wider units print the number that the single read returns
        DumpCase{"dh 1fff0000 1fff000f",
                 line("1fff0000", {"6261", "6463", "4100", "7f20", "7e0a", "00ff", "302e", "3231"}, 4, FIRST_TEXT)},
        DumpCase{"DW 1FFF0000 1FFF000F", line("1fff0000", {"64636261", "7f204100", "00ff7e0a", "3231302e"}, 8,
                                              FIRST_TEXT)},
        // short last lines keep the full width
        DumpCase{"db 1fff0010 1fff0014", line("1fff0010", {"10", "11", "12", "13", "14"}, 2, ".....")},
        DumpCase{"dh 1fff0010 1fff0015", line("1fff0010", {"1110", "1312", "1514"}, 4, "......")},
        DumpCase{"dw 1fff0000 1fff0017",
                 line("1fff0000", {"64636261", "7f204100", "00ff7e0a", "3231302e"}, 8, FIRST_TEXT) +
                     line("1fff0010", {"13121110", "17161514"}, 8, "........")},
        // unaligned start: begins aligned, length from the start as typed
        DumpCase{"dw 1fff0002 1fff0005", line("1fff0000", {"64636261"}, 8, "abcd")},
        DumpCase{"dh 1fff0021 1fff0024", line("1fff0020", {"2120", "2322"}, 4, " !\"#")},
        // line addresses step by 16 from the start, not rounded
        DumpCase{"db 1fff0035 1fff0049",
                 line("1fff0035", {"35", "36", "37", "38", "39", "3a", "3b", "3c", "3d", "3e", "3f", "40", "41", "42",
                                   "43", "44"},
                      2, "56789:;<=>?@ABCD") +
                     line("1fff0045", {"45", "46", "47", "48", "49"}, 2, "EFGHI")},
        // numbers: a third is ignored, the first may follow the width letter
        DumpCase{"db1fff0010 1fff0011 1fff00ff", line("1fff0010", {"10", "11"}, 2, "..")},
        DumpCase{"db 1fff0010,1fff0011", line("1fff0010", {"10", "11"}, 2, "..")},
        // lengths of zero and below print nothing and are no error
        DumpCase{"db 105 104", ""}, DumpCase{"db 200 100", ""}, DumpCase{"dw 0 ffffffff", ""},
        DumpCase{"db 0 80000000", ""},
        // no or a wrong width letter
        DumpCase{"d", "error.\r\n"}, DumpCase{"dx 100", "error.\r\n"}, DumpCase{"d 100", "error.\r\n"},
        // one byte more than 16 MiB
        DumpCase{"db 0 1000000", "error.\r\n"}));

TEST_F(MemoryCommandTest, DumpWithoutEndPrints64BytesAndMovesTheCurrentAddress) {
    EXPECT_EQ(command("db").substr(0, 10), "00000000: ");  // from 0 after start-up
    EXPECT_EQ(next_dump_address(), "00000040");
    std::string four_lines = command("db 5");
    EXPECT_EQ(std::count(four_lines.begin(), four_lines.end(), '\n'), 4);
    EXPECT_EQ(four_lines.substr(3 * 78, 10), "00000035: ");
    EXPECT_EQ(next_dump_address(), "00000045");
    command("dw 5");
    EXPECT_EQ(next_dump_address(), "00000044");
    command("dbzz");  // no number: from the current address
    EXPECT_EQ(next_dump_address(), "000000c4");
}

TEST_F(MemoryCommandTest, EmptyAndNegativeRangesMoveTheCurrentAddressByTheirLength) {
    command("db 105 104");
    EXPECT_EQ(next_dump_address(), "00000105");
    command("db 200 100");
    EXPECT_EQ(next_dump_address(), "00000101");
    command("db 100 10f");
    EXPECT_EQ(next_dump_address(), "00000110");
}

TEST_F(MemoryCommandTest, TooLongRangeStillAlignsTheCurrentAddress) {
    EXPECT_EQ(command("dw 107 2000000"), "error.\r\nmonitor> ");
    EXPECT_EQ(next_dump_address(), "00000104");
}

TEST_F(MemoryCommandTest, SixteenMebibyteRangeIsAccepted) {
    board.type("db 0 ffffff\r");
    EXPECT_EQ(board.run(2'000'000), vboard::Board::Stop::LIMIT);
    std::string output = board.take_output();
    EXPECT_EQ(output.substr(0, 26), "db 0 ffffff\r\n00000000: 00 ");
}

TEST_F(MemoryCommandTest, QuitResetsTheCurrentAddress) {
    command("db 1fff0000");
    command("q");
    EXPECT_EQ(next_dump_address(), "00000000");
}

struct TracedCase {
    const char *line;
    std::string answer;
    std::string accesses;  // as the trace lists them
};

class TracedCommand : public MemoryCommandTest, public ::testing::WithParamInterface<TracedCase> {};

TEST_P(TracedCommand, MakesExactlyTheseAccesses) {
    auto [answer, accesses] = traced(GetParam().line);
    EXPECT_EQ(answer, GetParam().answer + "monitor> ");
    EXPECT_EQ(accesses, GetParam().accesses);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TracedCommand,
    ::testing::Values(
        // dump: each unit once at its width, then each byte of the text column
        TracedCase{"db 1fff0010 1fff0012", line("1fff0010", {"10", "11", "12"}, 2, "..."),
                   "r 1 0x1fff0010 0x10\n"
                   "r 1 0x1fff0011 0x11\n"
                   "r 1 0x1fff0012 0x12\n"
                   "r 1 0x1fff0010 0x10\n"
                   "r 1 0x1fff0011 0x11\n"
                   "r 1 0x1fff0012 0x12\n"},
        TracedCase{"dh 1fff0010 1fff0013", line("1fff0010", {"1110", "1312"}, 4, "...."),
                   "r 2 0x1fff0010 0x1110\n"
                   "r 2 0x1fff0012 0x1312\n"
                   "r 1 0x1fff0010 0x10\n"
                   "r 1 0x1fff0011 0x11\n"
                   "r 1 0x1fff0012 0x12\n"
                   "r 1 0x1fff0013 0x13\n"},
        TracedCase{"dw 1fff0013 1fff0016", line("1fff0010", {"13121110"}, 8, "...."),
                   "r 4 0x1fff0010 0x13121110\n"
                   "r 1 0x1fff0010 0x10\n"
                   "r 1 0x1fff0011 0x11\n"
                   "r 1 0x1fff0012 0x12\n"
                   "r 1 0x1fff0013 0x13\n"},
        // modify one unit: one write at the aligned address of the low bits
        TracedCase{"mw 1fff0021 12345678", "", "w 4 0x1fff0020 0x12345678\n"},
        TracedCase{"mh 1fff0023 abcde", "", "w 2 0x1fff0022 0xbcde\n"},
        TracedCase{"mb 1fff0020 123", "", "w 1 0x1fff0020 0x23\n"},
        TracedCase{"mb 1fff0020 55 66", "", "w 1 0x1fff0020 0x55\n"},
        TracedCase{"mb1fff0020 77", "", "w 1 0x1fff0020 0x77\n"},
        // port input: one read at the aligned address
        TracedCase{"ib 1fff0025", "Port 1fff0025 -> 25\r\n", "r 1 0x1fff0025 0x25\n"},
        TracedCase{"ih 1fff0025", "Port 1fff0024 -> 2524\r\n", "r 2 0x1fff0024 0x2524\n"},
        TracedCase{"iw1fff0027", "Port 1fff0024 -> 27262524\r\n", "r 4 0x1fff0024 0x27262524\n"},
        TracedCase{"iw 40010004 1fff0000", "Port 40010004 -> 00000052\r\n", "r 4 0x40010004 0x00000052\n"},
        // port output: echoes the value as typed, writes its low bits
        TracedCase{"ob 1fff0023 1ff", "Port 1fff0023 <- 1ff\r\n", "w 1 0x1fff0023 0xff\n"},
        TracedCase{"oh 1fff0023 12345", "Port 1fff0022 <- 12345\r\n", "w 2 0x1fff0022 0x2345\n"},
        TracedCase{"ow 1fff0020 5", "Port 1fff0020 <- 00000005\r\n", "w 4 0x1fff0020 0x00000005\n"},
        TracedCase{"ob 1fff0020 41 42", "Port 1fff0020 <- 41\r\n", "w 1 0x1fff0020 0x41\n"},
        TracedCase{"ob 4003343c 1ff", "Port 4003343c <- 1ff\r\n", "w 1 0x4003343c 0xff\n"},
        // no radix prefix: "0x1fff0000" is 0 and then 1fff0000
        TracedCase{"ob 0x1fff0020 5", "Port 00000000 <- 1fff0020\r\n", "w 1 0x00000000 0x20\n"},
        // errors touch nothing
        TracedCase{"m b 100", "error.\r\n", ""}, TracedCase{"i w 100", "error.\r\n", ""},
        TracedCase{"o b 100 1", "error.\r\n", ""}, TracedCase{"ib", "error.\r\n", ""},
        TracedCase{"ibzz", "error.\r\n", ""}, TracedCase{"i", "error.\r\n", ""},
        TracedCase{"ob 4003343c", "error.\r\n", ""}, TracedCase{"oq 1fff0020 1", "error.\r\n", ""},
        TracedCase{"m", "error.\r\n", ""}));

TEST_F(MemoryCommandTest, PortCommandsLeaveTheCurrentAddressAlone) {
    command("db 1fff0000");
    command("ib 0");
    command("ow 1fff0080 1");
    EXPECT_EQ(next_dump_address(), "1fff0040");
}

TEST_F(MemoryCommandTest, BadWidthOnModifyLeavesTheCurrentAddressAlone) {
    command("db 1fff0000");
    command("mx 100 5");
    EXPECT_EQ(next_dump_address(), "1fff0040");
}

TEST_F(MemoryCommandTest, ModifyWalkWritesSkipsAndEndsAtADot) {
    vboard::AccessTrace access_trace(board);
    EXPECT_EQ(type("mb 1fff0000\r"), "mb 1fff0000\r\n1fff0000: 61 -> ");
    EXPECT_EQ(type("41\r"), "41\r\n1fff0001: 62 -> ");
    EXPECT_EQ(type("\r"), "\r\n1fff0002: 63 -> ");
    EXPECT_EQ(type("xyz\r"), "xyz\r\n1fff0003: 64 -> ");
    EXPECT_EQ(type("5 6\r"), "5 6\r\n1fff0004: 00 -> ");
    EXPECT_EQ(type(" .\r"), " .\r\n1fff0005: 41 -> ");
    EXPECT_EQ(type("0x7\r"), "0x7\r\n1fff0006: 20 -> ");
    EXPECT_EQ(type(".1\r"), ".1\r\nmonitor> ");
    auto watched = addresses_in(RAM, WATCHED_END);
    EXPECT_EQ(trace_text(access_trace.take(), [&](const auto &access) { return access.write && watched(access); }),
              "w 1 0x1fff0000 0x41\n"
              "w 1 0x1fff0003 0x05\n"
              "w 1 0x1fff0005 0x00\n");
    // the walk leaves the current address at its start
    EXPECT_EQ(next_dump_address(), "1fff0000");
}

TEST_F(MemoryCommandTest, ModifyWalkReadsEachUnitOnceAtItsWidth) {
    vboard::AccessTrace access_trace(board);
    type("mw 1fff0013\r");
    type("abcdef01\r");
    type(".\r");
    EXPECT_EQ(trace_text(access_trace.take(), addresses_in(RAM, WATCHED_END)),
              "r 4 0x1fff0010 0x13121110\n"
              "w 4 0x1fff0010 0xabcdef01\n"
              "r 4 0x1fff0014 0x17161514\n");
}

TEST_F(MemoryCommandTest, ModifyWalkWithoutAddressStartsAtTheAlignedCurrentAddress) {
    command("db 1fff0005");
    EXPECT_EQ(type("mh\r"), "mh\r\n1fff0044: 4544 -> ");
    EXPECT_EQ(type("\r"), "\r\n1fff0046: 4746 -> ");
    type(".\r");
}

TEST_F(MemoryCommandTest, ModifyWalkOnACrLfTerminal) {
    // each LF is an empty answer; the one after "." reaches the prompt
    EXPECT_EQ(type("mb 1fff0000\r\n"), "mb 1fff0000\r\n1fff0000: 61 -> \r\n1fff0001: 62 -> ");
    EXPECT_EQ(type("7\r\n"), "7\r\n1fff0002: 63 -> \r\n1fff0003: 64 -> ");
    EXPECT_EQ(type(".\r\n"), ".\r\nmonitor> \r\nerror.\r\nmonitor> ");
    EXPECT_EQ(vboard::read_memory(board, RAM, 4), (std::vector<uint8_t>{0x61, 0x07, 0x63, 0x64}));
}

TEST_F(MemoryCommandTest, OverLongWalkAnswerWritesNothing) {
    type("mb 1fff0000\r");
    EXPECT_EQ(type(std::string(100, '4') + "\r"), std::string(100, '4') + "\r\n1fff0001: 62 -> ");
    type(".\r");
    EXPECT_EQ(vboard::read_memory(board, RAM, 1)[0], 0x61);
}

TEST_F(MemoryCommandTest, DumpOfPeripheralRegistersReadsUnitsThenBytes) {
    auto [answer, accesses] = traced("dw 40010030 40010033");
    EXPECT_EQ(answer, line("40010030", {"0000005c"}, 8, "\\...") + "monitor> ");
    EXPECT_EQ(accesses,
              "r 4 0x40010030 0x0000005c\n"
              "r 1 0x40010030 0x5c\n"
              "r 1 0x40010031 0x00\n"
              "r 1 0x40010032 0x00\n"
              "r 1 0x40010033 0x00\n");
}

}  // namespace
