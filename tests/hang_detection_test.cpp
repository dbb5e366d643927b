// Firmware that can never go on is reported as locked up instead of
// keeping the board busy for ever; a mere look at the serial status
// register is not taken for the firmware waiting for input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "assemble.h"
#include "build_files.h"
#include "program_run.h"
#include "temporary_directory.h"

using ::testing::HasSubstr;

namespace {

using namespace std::chrono_literals;
using testing_support::run_program;

testing_support::RunOptions within(std::chrono::milliseconds limit) {
    testing_support::RunOptions options;
    options.time_limit = limit * testing_support::TIME_SCALE;
    return options;
}

std::string firmware() {
    return testing_support::firmware_path();
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct StatusLook {
    const char *command;
    const char *answer;
};

class StatusRegisterRead : public ::testing::TestWithParam<StatusLook> {};

// Nothing typed after the command: the status shows both registers empty,
// and the data register still holds the command's last byte.
TEST_P(StatusRegisterRead, IsAnsweredAndThePromptFollows) {
    auto run = run_program({firmware()}, std::string(GetParam().command) + "\r");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string("monitor> ") + GetParam().command + "\r\n" + GetParam().answer + "monitor> ");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, StatusRegisterRead,
    ::testing::Values(
        StatusLook{"ib 40038405", "Port 40038405 -> 03\r\n"},
        StatusLook{"ih 40038404", "Port 40038404 -> 0300\r\n"},
        StatusLook{"db 40038400 4003840f",
                   "40038400: 01 03 00 00 00 03 00 00 0d 00 00 00 52 07 00 00   ............R...\r\n"}));

struct DisabledWait {
    const char *input;
    const char *output;
    const char *lockup;
    const char *in;  // the routine that polls, as the report names its place
};

class WaitForADisabledPart : public ::testing::TestWithParam<DisabledWait> {};

TEST_P(WaitForADisabledPart, IsALockupEvenWithInputLeft) {
    auto run = run_program({firmware()}, GetParam().input, within(10s));
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.out, GetParam().output);
    const std::regex report(std::string("vboard: lockup: ") + GetParam().lockup + " at pc 0x([0-9a-f]{8}) \\(" +
                            GetParam().in + "\\+0x[0-9a-f]+\\)\n(.*\n)*vboard: .* pc  0x([0-9a-f]{8})\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(run.err, found, report)) << run.err;
    EXPECT_EQ(found[1], found[3]) << "the report's pc and the register's";
}

INSTANTIATE_TEST_SUITE_P(
    Serial, WaitForADisabledPart,
    ::testing::Values(
        // Both off once the answer is printed: the line end's first byte
        // stays in the transmit register, and the next one waits for ever.
        DisabledWait{"ob 40038401 0\rdb 0 f\r", "monitor> ob 40038401 0\r\nPort 40038401 <- 00",
                     "waits for the serial transmitter, which is disabled", "serial_send_byte"},
        // The transmitter alone: the prompt goes out, the byte that came in
        // before the receiver went off is read, and no other can follow.
        DisabledWait{"ob 40038401 1\rdb 0 f\r", "monitor> ob 40038401 1\r\nPort 40038401 <- 01\r\nmonitor> d",
                     "waits for serial input, and the receiver is disabled", "serial_recv_byte"}));

TEST(Lockup, EndlessLoopInRam) {
    // nop; b back to the nop: no branch to itself, found by the idle limit,
    // a quarter of the usual one here; the benchmark times the full one
    auto run = run_program({"--idle-limit", "268435456", firmware()},
                           "mh 1fff1000 bf00\rmh 1fff1002 e7fd\rg 1fff1001\r", within(8s));
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_THAT(run.err, HasSubstr("vboard: lockup: no peripheral access for 268435456 instructions at pc 0x1fff100"))
        << run.err;
}

// A firmware of its own that never stops the watchdog and never speaks on
// the console: it polls a port for ever, and the watchdog resets it.
class WatchdogResets : public ::testing::Test {
protected:
    void SetUp() override {
        spin_ = testing_support::assemble(dir_, "spin", R"(
    .syntax unified
    .thumb
    .text
    .word 0x20010000
    .word reset
    .word reset  @ NMI, the watchdog's interrupt: spins as well
    .global reset
    .thumb_func
reset:
    ldr r0, =0x40033000
1:  ldr r1, [r0]
    b 1b
)",
                                          {.text = 0, .entry = "reset"});
    }
    testing_support::TemporaryDirectory dir_;
    std::string spin_;
};

TEST_F(WatchdogResets, AgainAndAgainWithoutConsoleTrafficAreALockup) {
    auto run = run_program({spin_}, "", within(10s));
    EXPECT_EQ(run.status, 3) << run.err.substr(0, 400);
    EXPECT_THAT(run.err, HasSubstr("vboard: lockup: ")) << run.err.substr(run.err.size() - 400);
    EXPECT_THAT(run.err, HasSubstr("watchdog"));
    EXPECT_LT(count(run.err, "reset: hardware watchdog timeout"), 100u);
}

}  // namespace
