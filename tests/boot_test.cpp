// From reset to the first prompt: the register accesses of the reset
// sequence, the clock and watchdog set-up, the port F pin and the serial
// set-up, and the watchdog that bites when it is not stopped.
#include <gmock/gmock.h>

#include <algorithm>

#include "access_trace.h"
#include "board_fixture.h"
#include "board_memory.h"
#include "trace_text.h"

using ::testing::StartsWith;

namespace {

using testing_support::BoardTest;
using testing_support::symbol;
using testing_support::trace_text;

// Reset to the first prompt, as `vboard --trace` writes it.
const char *const BOOT_TRACE =
    // watchdog: unlock twice, then off
    "w 4 0x40011c00 0x1acce551\n"
    "w 4 0x40011c00 0xe5331aae\n"
    "w 4 0x40011008 0x00000000\n"
    // prescalers and oscillator wait time
    "w 4 0x40010010 0x00000000\n"
    "w 4 0x40010014 0x00000001\n"
    "w 4 0x40010018 0x00000081\n"
    "w 4 0x4001001c 0x00000081\n"
    "w 4 0x40010020 0x00000083\n"
    "w 4 0x40010028 0x00000000\n"
    "w 4 0x40010030 0x0000005c\n"
    // main oscillator on, polled until ready
    "w 4 0x40010000 0x00000002\n"
    "r 4 0x40010004 0x00000000\n"
    "r 4 0x40010004 0x00000000\n"
    "r 4 0x40010004 0x00000002\n"
    // PLL set up and on, polled until ready
    "w 4 0x40010034 0x00000000\n"
    "w 4 0x40010038 0x00000001\n"
    "w 4 0x4001003c 0x00000023\n"
    "w 4 0x40010000 0x00000012\n"
    "r 4 0x40010004 0x00000002\n"
    "r 4 0x40010004 0x00000002\n"
    "r 4 0x40010004 0x00000012\n"
    // master clock from the PLL, no wait for the switch
    "w 4 0x40010000 0x00000052\n"
    // port F pin 3: plain port pin, pseudo open-drain, output, low
    "r 4 0x4003303c 0x00000000\n"
    "w 4 0x4003303c 0x00000000\n"
    "r 4 0x4003373c 0x00000000\n"
    "w 4 0x4003373c 0x00000008\n"
    "r 4 0x4003323c 0x00000000\n"
    "w 4 0x4003323c 0x00000008\n"
    "r 4 0x4003343c 0x00000000\n"
    "w 4 0x4003343c 0x00000000\n"
    // serial channel 4: pins, then configured while cleared, then on
    "r 4 0x40033620 0x00000000\n"
    "w 4 0x40033620 0x000000f0\n"
    "r 4 0x40033000 0x0000001f\n"
    "w 4 0x40033000 0x0000006f\n"
    "w 1 0x40038401 0x80\n"
    "w 1 0x40038400 0x01\n"
    "w 1 0x40038404 0x00\n"
    "w 2 0x4003840c 0x0752\n"
    "w 1 0x40038414 0x00\n"
    "w 1 0x40038401 0x03\n"
    // the prompt: each byte waits for an empty transmit register, then one
    // 16-bit write of the data register
    "r 1 0x40038405 0x03\n"
    "w 2 0x40038408 0x006d\n"  // 'm'
    "r 1 0x40038405 0x03\n"
    "w 2 0x40038408 0x006f\n"  // 'o'
    "r 1 0x40038405 0x03\n"
    "w 2 0x40038408 0x006e\n"  // 'n'
    "r 1 0x40038405 0x03\n"
    "w 2 0x40038408 0x0069\n"  // 'i'
    "r 1 0x40038405 0x03\n"
    "w 2 0x40038408 0x0074\n"  // 't'
    "r 1 0x40038405 0x03\n"
    "w 2 0x40038408 0x006f\n"  // 'o'
    "r 1 0x40038405 0x03\n"
    "w 2 0x40038408 0x0072\n"  // 'r'
    "r 1 0x40038405 0x03\n"
    "w 2 0x40038408 0x003e\n"  // '>'
    "r 1 0x40038405 0x03\n"
    "w 2 0x40038408 0x0020\n"  // ' '
    // then the receiver is polled for the first key
    "r 1 0x40038405 0x03\n"
    "r 1 0x40038405 0x03\n";

TEST_F(BoardTest, BootMakesExactlyTheSetUpAccessesBeforeThePrompt) {
    vboard::AccessTrace access_trace(board);
    EXPECT_EQ(run_to_input_wait(), "monitor> ");
    EXPECT_EQ(trace_text(access_trace.take()), BOOT_TRACE);
}

TEST_F(BoardTest, BootLeavesPortFPin3DrivenLow) {
    run_to_input_wait();
    EXPECT_EQ(board.gpio().pin_level(vboard::Gpio::PORT_F, 3), vboard::Gpio::Level::LOW);
    EXPECT_FALSE(board.watchdog().running());
}

TEST_F(BoardTest, BootTouchesNoRamBelowTheStack) {
    // .data and .bss are empty: the copy and fill loops write nothing.
    board.watch_memory(0x1FFF0000, 0x2000F000);
    vboard::AccessTrace access_trace(board);
    run_to_input_wait();
    EXPECT_EQ(trace_text(access_trace.take(), testing_support::addresses_in(0, 0x40000000)), "");
}

// The reset sequence reads the layout from its literal pool; pointing it at
// a non-empty .data image and .bss shows both loops at work.
TEST_F(BoardTest, ResetCopiesDataImageAndZeroesBss) {
    uint32_t pool = ((symbol("die") & ~1u) + 2 + 3) & ~3u;
    ASSERT_EQ(vboard::read32(board, pool), symbol("_data_org"));
    ASSERT_EQ(vboard::read32(board, pool + 4), symbol("_data_start"));
    ASSERT_EQ(vboard::read32(board, pool + 8), symbol("_data_end"));
    ASSERT_EQ(vboard::read32(board, pool + 12), symbol("_bss_start"));
    ASSERT_EQ(vboard::read32(board, pool + 16), symbol("_bss_end"));

    constexpr uint32_t data = 0x1FFF0101, data_end = 0x1FFF0114, bss_end = 0x1FFF0127;
    vboard::write32(board, pool, 0x00000003);  // unaligned load image: the vector table from byte 3
    vboard::write32(board, pool + 4, data);
    vboard::write32(board, pool + 8, data_end);
    vboard::write32(board, pool + 12, data_end);
    vboard::write32(board, pool + 16, bss_end);
    vboard::write_memory(board, 0x1FFF0100, std::vector<uint8_t>(0x40, 0xAA));
    board.reset();
    run_to_input_wait();

    auto ram = vboard::read_memory(board, 0x1FFF0100, 0x40);
    auto image = vboard::read_memory(board, 0x3, data_end - data);
    EXPECT_EQ(ram[0], 0xAA);
    EXPECT_EQ(std::vector<uint8_t>(ram.begin() + 1, ram.begin() + 1 + image.size()), image);
    EXPECT_EQ(std::vector<uint8_t>(ram.begin() + 0x14, ram.begin() + 0x27), std::vector<uint8_t>(0x13, 0x00));
    EXPECT_EQ(std::vector<uint8_t>(ram.begin() + 0x27, ram.end()), std::vector<uint8_t>(0x40 - 0x27, 0xAA));
}

// The core ignores the two low bits of the initial stack pointer: the
// stack is word-aligned from the first push.
TEST_F(BoardTest, ResetTakesTheStackPointerWordAligned) {
    vboard::write32(board, 0, 0x2000FFF3);
    board.reset();
    EXPECT_EQ(board.sp(), 0x2000FFF0u);
    EXPECT_EQ(run_to_input_wait(), "monitor> ");
}

struct BitRateCase {
    uint32_t crystal_hz;
    const char *notice;
    // The chip's master clock is 144 MHz at most: above a 4 MHz crystal the
    // firmware's PLL setting makes more, and the board says so after the rate.
    const char *clock_notice = nullptr;
};

class BitRateTest : public testing_support::BoardTest, public ::testing::WithParamInterface<BitRateCase> {
protected:
    BitRateTest() : BoardTest({.crystal_hz = GetParam().crystal_hz}) {}
};

TEST_P(BitRateTest, BoardReportsTheRateThatClockAndReloadGive) {
    run_to_input_wait();
    ASSERT_EQ(board.notices().size(), GetParam().clock_notice ? 2u : 1u);
    EXPECT_THAT(board.notices()[0], StartsWith(GetParam().notice)) << board.notices()[0];
    if (GetParam().clock_notice) {
        EXPECT_THAT(board.notices()[1], StartsWith(GetParam().clock_notice));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Crystals, BitRateTest,
    ::testing::Values(BitRateCase{4'000'000, "console at 38400 bit/s"},
                      BitRateCase{8'000'000, "console at 76800 bit/s",
                                  "the master clock, 288000000 Hz, is above the chip's 144000000 Hz"},
                      BitRateCase{12'500'000, "console at 120000 bit/s",
                                  "the master clock, 450000000 Hz, is above the chip's 144000000 Hz"}));

// A watchdog left running resets the chip 1.3 s of board time after reset
// (2 x 65,536 counts of the 100 kHz oscillator): the firmware starts over
// in the middle of a long dump. On a 1 MHz crystal the core runs at 36 MHz,
// so that is 47 million cycles, and the dump takes 80 million.
class SlowCrystalTest : public BoardTest {
protected:
    SlowCrystalTest() : BoardTest({.crystal_hz = 1'000'000}) {}
};

TEST_F(SlowCrystalTest, WatchdogLeftRunningResetsTheBoard) {
    uint32_t disable_wdt = symbol("disable_wdt");
    uint32_t setup_pll = symbol("setup_pll");
    int32_t offset = static_cast<int32_t>(setup_pll - (disable_wdt + 4));
    uint16_t branch = 0xE000 | ((offset >> 1) & 0x7FF);  // b setup_pll
    vboard::write_memory(board, disable_wdt, {static_cast<uint8_t>(branch), static_cast<uint8_t>(branch >> 8)});
    board.reset();
    ASSERT_EQ(run_to_input_wait(), "monitor> ");
    EXPECT_TRUE(board.watchdog().running());

    std::string output = type("db 0 7ffff\r");
    EXPECT_EQ(board.resets(), 2u);
    EXPECT_NE(std::find(board.notices().begin(), board.notices().end(), "reset: hardware watchdog timeout"),
              board.notices().end());
    // The dump is cut short and a fresh prompt follows what got out.
    EXPECT_LT(output.size(), 32768u * 78);
    EXPECT_EQ(output.substr(output.size() - 9), "monitor> ");
}

TEST_F(BoardTest, WatchdogStoppedByTheFirmwareNeverBites) {
    ASSERT_EQ(run_to_input_wait(), "monitor> ");
    std::string output = type("db 0 ffff\r");
    EXPECT_EQ(board.resets(), 0u);
    EXPECT_EQ(output.size(), 11 + 4096u * 78 + 9);
}

}  // namespace
