// The waveforms of a real run, read back the way a developer reads a logic
// analyser capture: sigrok's UART decoder on the serial lines, GTKWave's
// converter on the whole file, and port F pin 3 at the time it goes low.
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "board_fixture.h"
#include "board_waveforms.h"
#include "build_files.h"
#include "program_run.h"
#include "temporary_directory.h"
#include "waveform_tools.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using testing_support::decode_uart;
using testing_support::file_contents;
using testing_support::ProgramRun;

class Waveforms : public ::testing::Test {
protected:
    ProgramRun run(const std::string &options, const std::string &input) {
        std::vector<std::string> args = {"--vcd", vcd_};
        std::istringstream words(options);
        for (std::string word; words >> word;) args.push_back(word);
        args.push_back(testing_support::firmware_path());
        return testing_support::run_program(args, input);
    }

    testing_support::TemporaryDirectory dir_;
    std::string vcd_ = dir_ / "run.vcd";
};

class BothPacings : public Waveforms, public ::testing::WithParamInterface<const char *> {};

// The boot prompt, a short dump and the prompt after it: what the decoder
// reads off the transmit line is what the console showed, and the receive
// line carries what was typed.
TEST_P(BothPacings, LinesDecodeToTheConsoleBytesBothWays) {
    const std::string typed = "db 0\r";
    ProgramRun result = run(GetParam(), typed);
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_THAT(result.out, HasSubstr("00000000: ")) << result.out;

    auto sent = decode_uart(vcd_, "P06_SOT4", 38400);
    ASSERT_EQ(sent.failure, "");
    EXPECT_EQ(sent.bytes, result.out);
    EXPECT_TRUE(sent.warnings.empty()) << sent.warnings.front();
    auto received = decode_uart(vcd_, "P05_SIN4", 38400);
    EXPECT_EQ(received.bytes, typed);
    EXPECT_TRUE(received.warnings.empty()) << received.warnings.front();
    testing_support::expect_gtkwave_reads(vcd_);
}

INSTANTIATE_TEST_SUITE_P(Pacing, BothPacings, ::testing::Values("", "--realtime"),
                         [](const auto &info) { return std::string(*info.param ? "Realtime" : "AsFastAsItRuns"); });

// In realtime the monitor echoes a character typed at the prompt once the
// receiver has all of it: on the wire the echo starts after its stop bit.
TEST_F(Waveforms, RealtimeEchoStartsAfterTheTypedCharacterEnds) {
    constexpr uint64_t BIT_NS = 26'042;
    vboard::Board board(testing_support::firmware_image(), {.realtime = true});
    vboard::BoardWaveforms waveforms(board, vcd_, 1 << 20);
    ASSERT_EQ(board.run(), vboard::Board::Stop::INPUT_WAIT);
    // Typed once the prompt's last character has left the line, so that
    // nothing holds the echo back but the receiver.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    board.type("d");
    ASSERT_EQ(board.run(), vboard::Board::Stop::INPUT_WAIT);
    waveforms.finish();
    ASSERT_EQ(board.take_output(), "monitor> d");

    auto sent = decode_uart(vcd_, "P06_SOT4", 38400);
    auto received = decode_uart(vcd_, "P05_SIN4", 38400);
    ASSERT_EQ(sent.bytes, "monitor> d");
    ASSERT_EQ(received.bytes, "d");
    uint64_t stop_bit_ends = received.data_ns[0].second + BIT_NS;
    uint64_t echo_starts = sent.data_ns.back().first - BIT_NS;
    EXPECT_GE(echo_starts + 100, stop_bit_ends);
    EXPECT_LT(echo_starts, stop_bit_ends + 10 * BIT_NS);
}

// A line typed ahead while the monitor prints comes in at the line's rate
// and is partly lost to an overrun; the receive line still carries every
// byte, as a logic analyser on the pin would see it.
TEST_F(Waveforms, BytesLostToAnOverrunStillShowOnTheReceiveLine) {
    const std::string typed = "db 0\rx\r";
    ProgramRun result = run("--realtime --stats", typed);
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(std::regex_search(result.err, std::regex("lost to overrun: [1-9]"))) << result.err;
    EXPECT_THAT(result.out, Not(HasSubstr("monitor> x"))) << result.out;
    EXPECT_EQ(decode_uart(vcd_, "P05_SIN4", 38400).bytes, typed);
    EXPECT_EQ(decode_uart(vcd_, "P06_SOT4", 38400).bytes, result.out);
}

// Twice the crystal, twice the bit rate with the same reload: the line's
// timing comes from the clock set-up.
TEST_F(Waveforms, TwiceTheCrystalTwiceTheBitRate) {
    ProgramRun result = run("--crystal 8000000", "db 0\r");
    ASSERT_EQ(result.status, 0) << result.err;
    auto fast = decode_uart(vcd_, "P06_SOT4", 76800);
    EXPECT_EQ(fast.bytes, result.out);
    EXPECT_TRUE(fast.warnings.empty()) << fast.warnings.front();
    auto slow = decode_uart(vcd_, "P06_SOT4", 38400);
    EXPECT_NE(slow.bytes, result.out);
    EXPECT_FALSE(slow.warnings.empty());
}

TEST_F(Waveforms, LimitEndsTheFileWithANoticeToTheUserToo) {
    ProgramRun result = run("--quiet --vcd-limit 4096", "db 0\r");
    ASSERT_EQ(result.status, 0) << result.err;
    std::string text = file_contents(vcd_);
    EXPECT_LE(text.size(), 4096u);
    EXPECT_THAT(text, HasSubstr("$comment recording stopped at "));
    EXPECT_THAT(result.err, HasSubstr("vboard: waveform file reached its limit at ")) << result.err;
    testing_support::expect_gtkwave_reads(vcd_);
}

TEST_F(Waveforms, UnwritableFileIsNamedWithStatus1) {
    vcd_ = dir_ / "no/such/dir/run.vcd";
    ProgramRun result = run("", "");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "vboard: cannot write " + vcd_ + ": No such file or directory\n");
}

// A file that opens but cannot take the dump (a full disk) fails the run
// at the end, after the session itself went as usual.
TEST_F(Waveforms, FileThatFillsUpFailsTheRunAtTheEnd) {
    vcd_ = "/dev/full";
    ProgramRun result = run("", "x\r");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "monitor> x\r\nerror.\r\nmonitor> ");
    EXPECT_TRUE(result.err.ends_with("vboard: cannot write /dev/full: No space left on device\n")) << result.err;
}

// Scratch space that fills up (TMPDIR on a small file system) cuts the
// waveforms short: the run fails with a message instead of leaving a
// short file that passes for the whole run. The board runs in a mount
// namespace of its own, with a 64 KiB tmpfs as its TMPDIR.
TEST_F(Waveforms, ScratchSpaceThatFillsUpFailsTheRun) {
    const std::string scratch = dir_ / "scratch";
    std::filesystem::create_directory(scratch);
    std::string script = "mount -t tmpfs -o size=64k tmpfs " + scratch + " || exit 77; TMPDIR=" + scratch +
                         " exec " + testing_support::board_program() + " --quiet --vcd " + vcd_ + " " +
                         testing_support::firmware_path();
    ProgramRun result =
        testing_support::run_command({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script}, "dw 0 ffff\r");
    if (result.status == 77 || result.err.find("unshare:") != std::string::npos) {
        GTEST_SKIP() << "no mount namespace here: " << result.err;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with("vboard: cannot keep the waveforms for " + vcd_ +
                                     " in the temporary directory: No space left on device\n"))
        << result.err;
}

// The one write that makes port F pin 3 an output drives it low (its data
// register is 0 from reset); the file shows it at that write's board time,
// and no other change of the pin.
TEST_F(Waveforms, PortFPin3GoesLowAtTheBoardTimeOfTheWrite) {
    constexpr uint32_t DDRF = 0x4003323C;
    vboard::Board board(testing_support::firmware_image());
    uint64_t written_at = 0;
    board.on_peripheral_access([&](const vboard::BusAccess &access) {
        if (access.write && access.address == DDRF) written_at = board.now_ns();
    });
    vboard::BoardWaveforms waveforms(board, vcd_, 1 << 20);
    ASSERT_EQ(board.run(), vboard::Board::Stop::INPUT_WAIT);
    waveforms.finish();

    ASSERT_NE(written_at, 0u);
    std::vector<std::string> pf3;
    for (const auto &value : testing_support::vcd_values(file_contents(vcd_))) {
        if (value.find(" PF3 ") != std::string::npos) pf3.push_back(value);
    }
    EXPECT_EQ(pf3, (std::vector<std::string>{"0 PF3 z", std::to_string(written_at) + " PF3 0"}));
}

}  // namespace
