// The serial channel's frame settings as a user's routine sets them: bit
// order (SMR.BDS), stop bits (SMR.SBL with ESCR.ESBL), data length
// (ESCR.L) and parity (ESCR.PEN, ESCR.P) change each character's bits and
// its time on the wire, as sigrok's UART decoder reads them off the
// waveform; a byte that comes in garbled with parity on is a parity error
// that SSR.REC clears.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include "assemble.h"
#include "board_fixture.h"
#include "board_memory.h"
#include "board_waveforms.h"
#include "console_session.h"
#include "routine_fixture.h"
#include "temporary_directory.h"
#include "waveform_tools.h"

namespace {

using testing_support::decode_uart;
using testing_support::RoutineTest;
using vboard::Board;

constexpr uint32_t CODE = 0x1FFF0100;
constexpr uint64_t BIT_NS = 26'042;  // 38,400 bit/s

// Sets SMR and ESCR, sends 'A' and 0xDA, each once the transmit data
// register is empty, and puts the monitor's 8N1 back.
std::string sender(uint32_t smr, uint32_t escr) {
    return "    .syntax unified\n    .thumb\n    .text\n    .global start\nstart:\n"
           "    push {r4, lr}\n"
           "    ldr r0, =0x40038400\n"
           "    movs r1, #" + std::to_string(smr) + "\n    strb r1, [r0]\n"
           "    movs r1, #" + std::to_string(escr) + "\n    strb r1, [r0, #4]\n"
           "    movs r1, #0x41\n    bl send\n"
           "    movs r1, #0xda\n    bl send\n"
           "    movs r1, #1\n    strb r1, [r0]\n    movs r1, #0\n    strb r1, [r0, #4]\n"
           "    pop {r4, pc}\n"
           "send:\n"
           "1:  ldrb r2, [r0, #5]\n    lsls r2, r2, #30\n    bpl 1b\n"
           "    strh r1, [r0, #8]\n    bx lr\n";
}

struct FrameCase {
    const char *name;
    uint32_t smr, escr;
    const char *decoder;  // sigrok's options for the frame
    const char *bytes;    // what it reads
    unsigned bits;        // the frame's bits, start to last stop bit
};

void PrintTo(const FrameCase &c, std::ostream *os) {
    *os << c.name;
}

class FrameSettings : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameSettings, ShapeTheCharactersOnTheWire) {
    const FrameCase &c = GetParam();
    testing_support::TemporaryDirectory dir;
    Board board(testing_support::firmware_image());
    ASSERT_EQ(board.run(), Board::Stop::INPUT_WAIT);
    board.take_output();
    board.load(vboard::Image::load(testing_support::assemble(dir, "sender", sender(c.smr, c.escr), {CODE, "start"})));
    const std::string vcd = dir / "frames.vcd";
    {
        vboard::BoardWaveforms waveforms(board, vcd, 1 << 20);
        const Board::Return returned = board.run_routine(CODE | 1, {});
        ASSERT_EQ(returned.failure, "");
        waveforms.finish();
    }
    EXPECT_EQ(board.take_output().size(), 2u) << "the far end takes two characters";

    auto sent = decode_uart(vcd, "P06_SOT4", 38400, c.decoder);
    ASSERT_EQ(sent.failure, "");
    EXPECT_EQ(sent.bytes, std::string(c.bytes));
    EXPECT_TRUE(sent.warnings.empty()) << sent.warnings.front();
    ASSERT_EQ(sent.data_ns.size(), 2u);
    // Back to back: the second starts as the first's last stop bit ends.
    const uint64_t apart = sent.data_ns[1].first - sent.data_ns[0].first;
    EXPECT_NEAR(static_cast<double>(apart), static_cast<double>(c.bits * BIT_NS), 64.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameSettings,
    ::testing::Values(
        FrameCase{"EightNoneOne", 0x01, 0x00, "", "A\xda", 10},
        // 7 data bits: 0xDA goes out as 0x5A.
        FrameCase{"SevenEvenTwo", 0x09, 0x13, ":data_bits=7:parity=even", "AZ", 11},
        FrameCase{"EightOddMsbFirst", 0x05, 0x18, ":parity=odd:bit_order=msb-first", "A\xda", 11},
        // Four stop bits: ESBL and SBL.
        FrameCase{"FiveNoneFour", 0x09, 0x41, ":data_bits=5", "\x01\x1a", 10},
        FrameCase{"SixEvenThree", 0x01, 0x52, ":data_bits=6:parity=even", "\x01\x1a", 11}),
    [](const auto &info) { return std::string(info.param.name); });

// With parity on, a byte that comes with a parity error shows it
// beside the byte; writing SSR.REC clears it, as the other errors.
TEST_F(RoutineTest, AParityErrorShowsBesideTheByteAndRecClearsIt) {
    ASSERT_TRUE(place(R"(
    ldr r0, =0x40038400
    ldr r1, =0x1fff0800
    movs r2, #0x10
    strb r2, [r0, #4]
1:  ldrb r2, [r0, #5]
    tst r2, #0x3c
    beq 1b
    str r2, [r1]
    ldrh r3, [r0, #8]
    str r3, [r1, #4]
    movs r3, #0x80
    strb r3, [r0, #5]
    ldrb r2, [r0, #5]
    str r2, [r1, #8]
    movs r2, #0
    strb r2, [r0, #4]
    bx lr
)"));
    board.type("g 1fff0101\r");
    // The routine waits for the byte: the board stops for input.
    ASSERT_EQ(board.run(), Board::Stop::INPUT_WAIT);
    EXPECT_TRUE(board.serial().checks_parity());
    board.receive('q', vboard::SerialChannel::SSR_PE);
    ASSERT_EQ(board.run(), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    EXPECT_EQ(result(0) & 0x3C, 0x24u) << "data full with a parity error";
    EXPECT_EQ(result(1), uint32_t{'q'});
    EXPECT_EQ(result(2) & 0x38, 0u) << "REC cleared it";
    EXPECT_FALSE(board.serial().checks_parity()) << "8N1 again";
    EXPECT_EQ(board.take_output(), "g 1fff0101\r\nmonitor> ");
}

// The same from the console: the line's --garble-received fault spoils a
// byte, which the channel takes as failing its parity check.
TEST_F(RoutineTest, ALineThatGarblesBytesGivesParityErrorsWhileParityIsOn) {
    ASSERT_TRUE(place(R"(
    ldr r0, =0x40038400
    ldr r1, =0x1fff0800
    movs r2, #0x10
    strb r2, [r0, #4]
1:  ldrb r2, [r0, #5]
    tst r2, #0x3c
    beq 1b
    str r2, [r1]
    ldrh r3, [r0, #8]
    movs r3, #0x80
    strb r3, [r0, #5]
    movs r2, #0
    strb r2, [r0, #4]
    bx lr
)"));
    board.type("g 1fff0101\r");
    ASSERT_EQ(board.run(), Board::Stop::INPUT_WAIT);
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(write(input[1], "q", 1), 1);
    close(input[1]);
    const int output = open("/dev/null", O_WRONLY);
    vboard::SessionOptions options;
    options.quiet = true;
    options.faults.garble_received_every = 1;
    vboard::serve_console(board, {vboard::ConsoleKind::PIPE, input[0], output}, options, [](const std::string &) {});
    close(input[0]);
    close(output);
    EXPECT_EQ(result(0) & 0x3C, 0x24u) << "data full with a parity error, not a framing error";
    board.take_output();
}

}  // namespace
