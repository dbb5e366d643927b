// Bytes that a pty client writes all at once, on a realtime line: they cross
// the wire one character time apart, as from a real sender, however the host
// hands them over, so a routine that polls the receiver at 921,600 bit/s
// takes every one; a routine that does not read loses the second to an
// overrun, as on the chip.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "assemble.h"
#include "board_on_pty.h"
#include "pty_peers.h"
#include "temporary_directory.h"

namespace {

using testing_support::BoardOnPty;
using testing_support::PtyClient;

constexpr testing_support::PtyStart REALTIME{.realtime = true, .limit = std::chrono::seconds(10)};
constexpr uint32_t CODE = 0x1FFF1000;
constexpr const char *OVERRUN_NOTICE = "a byte arrived while the receive register was full (an overrun)";

// Both routines move channel 4 from the monitor's reload to 77 (72 MHz / 78:
// 923,077 bit/s, 0.2 % from 921,600), say '!' at the new rate once they
// listen, and put the monitor's reload back before they return. Status bits
// from the family's peripheral manual: TBI 0, TDRE 1, RDRF 2, ORE 3, FRE 4,
// PE 5; writing REC (bit 7) clears the errors.
constexpr const char *START = R"(
    .syntax unified
    .thumb
    .text
    .global start
    .thumb_func
start:
    push    {r4-r7, lr}
    ldr     r3, =0x40038400
    ldrh    r7, [r3, #12]
    movs    r1, #77
    strh    r1, [r3, #12]
    mov     r5, r0
    movs    r1, #'!'
    bl      say
)";

constexpr const char *HELPERS = R"(
    .thumb_func
say:                        @ r1: the byte
    ldrb    r2, [r3, #5]
    tst     r2, #2
    beq     say
    strb    r1, [r3, #8]
    bx      lr
    .thumb_func
finish:                     @ the line idle, then the monitor's rate again
    ldrb    r2, [r3, #5]
    tst     r2, #1
    beq     finish
    strh    r7, [r3, #12]
    pop     {r4-r7, pc}
    .ltorg
)";

// Takes r0 bytes into a buffer, polling, then sends them all back; stops
// at the first receive error without echoing anything.
constexpr const char *ECHOING = R"(
    ldr     r4, =0x1fff4000
    movs    r6, #0
take:
    ldrb    r2, [r3, #5]
    tst     r2, #0x38
    bne     failed
    tst     r2, #4
    beq     take
    ldrb    r1, [r3, #8]
    strb    r1, [r4, r6]
    adds    r6, #1
    cmp     r6, r5
    bne     take
    movs    r6, #0
give:
    ldrb    r1, [r4, r6]
    bl      say
    adds    r6, #1
    cmp     r6, r5
    bne     give
failed:
    movs    r2, #0x80
    strb    r2, [r3, #5]
    b       finish
)";

// Never reads the data register until the status shows an overrun.
constexpr const char *IGNORING = R"(
wait:
    ldrb    r2, [r3, #5]
    tst     r2, #8
    beq     wait
    ldrb    r1, [r3, #8]
    movs    r2, #0x80
    strb    r2, [r3, #5]
    b       finish
)";

std::string routine(const testing_support::TemporaryDirectory &dir, const std::string &body) {
    return testing_support::assemble(dir, "routine", std::string(START) + body + HELPERS, {CODE, "start"});
}

// Runs the routine from the prompt with r0 = `count`, writes `burst` in one
// piece once the routine listens, and returns what came back up to the
// monitor's next prompt.
std::string burst_to(BoardOnPty &board, uint32_t count, const std::string &burst) {
    PtyClient client(board.path());
    client.type("\r");
    client.expect("monitor> ");
    char go[32];
    std::snprintf(go, sizeof go, "g %x %x\r", CODE | 1, count);
    client.type(go);
    client.expect("!");
    client.type(burst);
    std::string back = client.expect("monitor> ");
    return back.substr(0, back.size() - std::string("monitor> ").size());
}

TEST(RealtimeBurst, ReachesAPollingRoutineWholeAt921600) {
    testing_support::TemporaryDirectory dir;
    BoardOnPty board({"--load", routine(dir, ECHOING)}, REALTIME);
    std::string burst(4000, '\0');
    std::mt19937 generator(921600);
    for (char &byte : burst) byte = static_cast<char>(generator());
    // The echo, then the monitor's own line end before its prompt.
    std::string back = burst_to(board, static_cast<uint32_t>(burst.size()), burst);
    ASSERT_GE(back.size(), burst.size());
    EXPECT_TRUE(back.substr(0, burst.size()) == burst) << "the echo differs from what was sent";
    EXPECT_EQ(board.messages().find(OVERRUN_NOTICE), std::string::npos) << board.messages();
}

TEST(RealtimeBurst, ARoutineThatDoesNotReadOverruns) {
    testing_support::TemporaryDirectory dir;
    BoardOnPty board({"--load", routine(dir, IGNORING)}, REALTIME);
    burst_to(board, 0, "ab");
    EXPECT_NE(board.messages(OVERRUN_NOTICE).find(OVERRUN_NOTICE), std::string::npos) << board.messages();
}

}  // namespace
