// Exceptions as a user's routine meets them: a vector table in RAM, the
// masks cleared, and handlers that leave in memory what they saw (their
// EXC_RETURN, IPSR, the stacked registers, the fault status). Each routine
// is called with the monitor's go command and must come back to the prompt.
#include <gmock/gmock.h>

#include <map>
#include <regex>

#include "gdb_batch.h"
#include "routine_fixture.h"
#include "systick_routine.h"

namespace {

using testing_support::RoutineTest;
using vboard::Board;

// Shared by the routines: the vector table at 0x1FFF0400 (VTOR takes it),
// results from 0x1FFF0800, a log of what ran in order from 0x1FFF0880 with
// its write pointer at 0x1FFF08FC.
const char *const PRELUDE = R"(
    .equ VT, 0x1fff0400
    .equ RES, 0x1fff0800
    .equ LOG, 0x1fff0880
    .equ LOGP, 0x1fff08fc
    .macro vector number, handler
    ldr r0, =VT
    ldr r1, =\handler
    str r1, [r0, #4*\number]
    .endm
    .macro log code
    ldr r0, =LOGP
    ldr r1, [r0]
    movs r2, #\code
    str r2, [r1], #4
    str r1, [r0]
    .endm
    push {r4-r7, lr}
    ldr r0, =VT
    ldr r1, =0xe000ed08
    str r0, [r1]
    ldr r0, =LOGP
    ldr r1, =LOG
    str r1, [r0]
)";

// Back to the monitor with its masks as it keeps them.
const char *const EPILOGUE = R"(
    cpsid if
    pop {r4-r7, pc}
    .ltorg
)";

// An expected result that is the address the routine stored at another
// index: where code was placed is the linker's business.
constexpr uint32_t same_as(unsigned index) {
    return 0xAAAA0000 | index;
}

struct RoutineCase {
    const char *name;
    const char *body;  // after PRELUDE, before EPILOGUE, then the handlers
    const char *handlers;
    std::vector<uint32_t> results;  // from RES on
    std::vector<uint32_t> log;      // from LOG on
};

class Exceptions : public RoutineTest, public ::testing::WithParamInterface<RoutineCase> {};

TEST_P(Exceptions, RunAsOnTheChip) {
    const RoutineCase &c = GetParam();
    const std::string source = std::string(PRELUDE) + c.body + EPILOGUE + c.handlers;
    ASSERT_EQ(call(source), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    EXPECT_EQ(output, "g 1fff0101\r\nmonitor> ");
    for (unsigned i = 0; i < c.results.size(); ++i) {
        const uint32_t expected = (c.results[i] >> 16) == 0xAAAA ? result(c.results[i] & 0xFFFF) : c.results[i];
        EXPECT_EQ(result(i), expected) << "result " << i;
    }
    for (unsigned i = 0; i < c.log.size(); ++i) {
        EXPECT_EQ(vboard::read32(board, 0x1FFF0880 + 4 * i), c.log[i]) << "log entry " << i;
    }
    EXPECT_EQ(vboard::read32(board, 0x1FFF08FC), 0x1FFF0880 + 4 * c.log.size()) << "log length";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Exceptions,
    ::testing::Values(
        // Five wraps of a 1,000-cycle period, each taken to the handler,
        // which sees thread mode's EXC_RETURN and its own number in IPSR.
        RoutineCase{"SysTickByInterrupt", R"(
    vector 15, systick
    ldr r4, =RES
    movs r1, #0
    str r1, [r4]
    ldr r2, =0xe000e010
    ldr r1, =999
    str r1, [r2, #4]
    str r1, [r2, #8]
    cpsie if
    movs r1, #7
    str r1, [r2]
1:  ldr r1, [r4]
    cmp r1, #5
    blo 1b
    movs r1, #0
    str r1, [r2]
)", R"(
    .thumb_func
systick:
    ldr r0, =RES
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    str lr, [r0, #4]
    mrs r1, ipsr
    str r1, [r0, #8]
    bx lr
)", {5, 0xFFFFFFF9, 15}, {}},
        // The handler finds the SVC's number through the stacked pc, and the
        // caller's r0 in the frame.
        RoutineCase{"SvcWithFaultsUnmasked", R"(
    vector 11, svc_handler
    cpsie if
    movs r0, #0x42
    svc #0x2a
after_svc:
    ldr r4, =RES
    ldr r1, =after_svc
    str r1, [r4, #12]
    str r0, [r4, #16]
)", R"(
    .thumb_func
svc_handler:
    ldr r0, [sp, #24]
    ldr r2, =RES
    str r0, [r2]
    ldrb r1, [r0, #-2]
    str r1, [r2, #4]
    ldr r1, [sp]
    str r1, [r2, #8]
    movs r1, #0x99
    str r1, [sp]
    bx lr
)", {same_as(3), 0x2A, 0x42, same_as(3), 0x99}, {}},
        // PENDSVSET takes the handler at once; ICSR shows it active, with
        // nothing else to return to.
        RoutineCase{"PendSvFromIcsr", R"(
    vector 14, pendsv
    cpsie if
    log 1
    ldr r0, =0xe000ed04
    ldr r1, =0x10000000
    str r1, [r0]
    dsb
    isb
    log 3
    ldr r0, =0xe000ed04
    ldr r1, [r0]
    ldr r4, =RES
    str r1, [r4, #4]
)", R"(
    .thumb_func
pendsv:
    log 2
    ldr r0, =0xe000ed04
    ldr r1, [r0]
    ldr r0, =RES
    str r1, [r0]
    bx lr
)", {0x0000080E, 0}, {1, 2, 3}},
        // Line 0 at priority 0x80 pends line 1 at 0x40, which preempts it,
        // and line 2 at 0x80, which waits until line 0's handler is done.
        RoutineCase{"NestedByPriority", R"(
    vector 16, line0
    vector 17, line1
    vector 18, line2
    ldr r0, =0xe000e400
    ldr r1, =0x00804080
    str r1, [r0]
    ldr r0, =0xe000e100
    movs r1, #7
    str r1, [r0]
    cpsie if
    ldr r0, =0xe000e200
    movs r1, #1
    str r1, [r0]
    dsb
    isb
    log 9
    ldr r0, =0xe000e180
    movs r1, #7
    str r1, [r0]
)", R"(
    .thumb_func
line0:
    push {lr}
    log 1
    ldr r0, =0xe000ef00
    movs r1, #1
    str r1, [r0]
    dsb
    isb
    log 3
    ldr r0, =0xe000ef00
    movs r1, #2
    str r1, [r0]
    dsb
    isb
    log 4
    ldr r0, =0xe000e300
    ldr r1, [r0]
    ldr r0, =RES
    str r1, [r0, #4]
    pop {pc}
    .thumb_func
line1:
    log 2
    ldr r0, =RES
    str lr, [r0]
    ldr r0, =0xe000e300
    ldr r1, [r0]
    ldr r0, =RES
    str r1, [r0, #8]
    bx lr
    .thumb_func
line2:
    log 5
    bx lr
)", {0xFFFFFFF1, 0x1, 0x3}, {1, 2, 3, 4, 5, 9}},
        // BASEPRI 0x40 holds back a line at 0x40, 0x80 lets it in; PRIMASK
        // holds it back until CPSIE.
        RoutineCase{"BasepriAndPrimaskMask", R"(
    vector 16, line0
    ldr r0, =0xe000e400
    movs r1, #0x40
    str r1, [r0]
    ldr r0, =0xe000e100
    movs r1, #1
    str r1, [r0]
    movs r1, #0x40
    msr basepri, r1
    cpsie if
    ldr r0, =0xe000e200
    movs r1, #1
    str r1, [r0]
    dsb
    isb
    log 1
    movs r1, #0x80
    msr basepri, r1
    isb
    log 2
    cpsid i
    ldr r0, =0xe000e200
    movs r1, #1
    str r1, [r0]
    dsb
    isb
    log 3
    cpsie i
    isb
    log 4
    movs r1, #0
    msr basepri, r1
)", R"(
    .thumb_func
line0:
    log 7
    bx lr
)", {}, {1, 7, 2, 3, 7, 4}},
        // With BUSFAULTENA the load from nothing goes to the bus fault
        // handler with CFSR and BFAR set, which steps over it. Its base
        // register is loaded again later in the block, for another load
        // through it: the stacked pc is still the load that failed.
        RoutineCase{"BusFaultToItsHandler", R"(
    vector 5, bus_fault
    ldr r0, =0xe000ed24
    ldr r1, =0x20000
    str r1, [r0]
    cpsie if
    ldr r0, =0x30000000
faulting_load:
    ldr r1, [r0]
    ldr r4, =RES
    ldr r1, =faulting_load
    str r1, [r4, #12]
    ldr r0, =0xe000ed2c
    ldr r1, [r0]
    str r1, [r4, #16]
)", R"(
    .thumb_func
bus_fault:
    ldr r2, =RES
    ldr r0, =0xe000ed28
    ldr r1, [r0]
    str r1, [r2]
    str r1, [r0]
    ldr r0, =0xe000ed38
    ldr r1, [r0]
    str r1, [r2, #4]
    ldr r1, [sp, #24]
    str r1, [r2, #8]
    adds r1, #2
    str r1, [sp, #24]
    bx lr
)", {0x8200, 0x30000000, same_as(3), same_as(3), 0}, {}},
        // With DIV_0_TRP and USGFAULTENA a divide by zero goes to the usage
        // fault handler with DIVBYZERO in CFSR and the divide as the stacked
        // pc; the handler clears the status, steps over the 32-bit divide
        // and the routine goes on to its end.
        RoutineCase{"DivideByZeroTrapToItsHandler", R"(
    vector 6, usage_fault
    ldr r0, =0xe000ed14
    ldr r1, [r0]
    orr r1, r1, #0x10
    str r1, [r0]
    ldr r0, =0xe000ed24
    ldr r1, =0x40000
    str r1, [r0]
    cpsie if
    movs r2, #7
    movs r3, #0
faulting_divide:
    udiv r1, r2, r3
    log 2
    ldr r4, =RES
    ldr r1, =faulting_divide
    str r1, [r4, #12]
    ldr r0, =0xe000ed28
    ldr r1, [r0]
    str r1, [r4, #16]
    ldr r0, =0xe000ed14
    ldr r1, [r0]
    bic r1, r1, #0x10
    str r1, [r0]
)", R"(
    .thumb_func
usage_fault:
    ldr r2, =RES
    ldr r0, =0xe000ed28
    ldr r1, [r0]
    str r1, [r2]
    str r1, [r0]
    mrs r1, ipsr
    str r1, [r2, #4]
    ldr r1, [sp, #24]
    str r1, [r2, #8]
    adds r1, #4
    str r1, [sp, #24]
    log 1
    bx lr
)", {0x02000000, 6, same_as(3), same_as(3), 0}, {1, 2}},
        // UsageFault not enabled: an undefined instruction escalates to
        // HardFault, with FORCED and UNDEFINSTR.
        RoutineCase{"UsageFaultEscalatedToHardFault", R"(
    vector 3, hard_fault
    vector 6, usage_fault
    cpsie if
    udf #0
    log 2
)", R"(
    .thumb_func
hard_fault:
    ldr r2, =RES
    ldr r0, =0xe000ed2c
    ldr r1, [r0]
    str r1, [r2]
    str r1, [r0]
    ldr r0, =0xe000ed28
    ldr r1, [r0]
    str r1, [r2, #4]
    str r1, [r0]
    mrs r1, ipsr
    str r1, [r2, #8]
    ldr r1, [sp, #24]
    adds r1, #2
    str r1, [sp, #24]
    log 1
    bx lr
    .thumb_func
usage_fault:
    log 6
    bx lr
)", {0x40000000, 0x10000, 3}, {1, 2}},
        // A thread on the process stack: the frame goes there, the handler
        // is told so by EXC_RETURN, and the return puts thread mode back on
        // it.
        RoutineCase{"ExcReturnToThreadModeOnPsp", R"(
    vector 11, svc_handler
    ldr r0, =0x1fff0b00
    msr psp, r0
    movs r0, #2
    msr control, r0
    isb
    cpsie if
    movs r0, #0x17
    svc #1
    mov r5, sp
    mrs r6, psp
    mrs r7, control
    movs r0, #0
    msr control, r0
    isb
    ldr r4, =RES
    str r5, [r4, #12]
    str r6, [r4, #16]
    str r7, [r4, #20]
)", R"(
    .thumb_func
svc_handler:
    ldr r2, =RES
    str lr, [r2]
    mrs r0, psp
    str r0, [r2, #4]
    ldr r1, [r0]
    str r1, [r2, #8]
    bx lr
)", {0xFFFFFFFD, 0x1FFF0AE0, 0x17, 0x1FFF0B00, 0x1FFF0B00, 2}, {}},
        // A stack 4 bytes off 8-byte alignment: the frame moves down to
        // align, bit 9 of the stacked xPSR says so, and the return takes
        // the 4 bytes back.
        RoutineCase{"StackRealignedByStkalign", R"(
    vector 11, svc_handler
    ldr r0, =0x1fff0b04
    mov r5, sp
    mov sp, r0
    cpsie if
    svc #0
    mov r6, sp
    mov sp, r5
    ldr r4, =RES
    str r6, [r4, #12]
)", R"(
    .thumb_func
svc_handler:
    ldr r2, =RES
    mov r0, sp
    str r0, [r2]
    ldr r1, [sp, #28]
    lsrs r1, #9
    ands r1, #1
    str r1, [r2, #4]
    bx lr
)", {0x1FFF0AE0, 1, 0xDEADBEEF, 0x1FFF0B04}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// --- faults that cannot be taken ---------------------------------------------------------

// A fault in the HardFault handler locks up as a fault always did, named at
// the handler's instruction; so does an SVC with FAULTMASK set again.
TEST_F(RoutineTest, FaultsThatNoHandlerCanTakeLockUpAsBefore) {
    const std::string handler = R"(
    .global hard_fault
    .thumb_func
hard_fault:
    udf #1
)";
    ASSERT_EQ(call(std::string(PRELUDE) + "    vector 3, hard_fault\n    cpsie if\n    udf #0\n" + EPILOGUE + handler),
              Board::Stop::LOCKUP);
    EXPECT_THAT(board.lockup_reason(), ::testing::MatchesRegex("usage fault: undefined instruction at pc 0x1fff0[0-9a-f]+ \\(hard_fault\\)"));
    EXPECT_EQ(board.reg(vboard::CoreRegister::XPSR) & 0x1FF, 3u) << "in the HardFault handler";
    board.reset();
    ASSERT_EQ(run_to_input_wait(), "monitor> ");
    ASSERT_EQ(call(std::string(PRELUDE) + "    vector 11, hard_fault\n    svc #0\n" + EPILOGUE + handler), Board::Stop::LOCKUP);
    EXPECT_THAT(board.lockup_reason(), ::testing::StartsWith("SVC instruction at pc 0x1fff01")) << board.lockup_reason();
}

// --- spins and sleeps ---------------------------------------------------------------------

// SysTick's interrupt on, but held back by the monitor's masks: a spin can
// never end, and is the lockup it always was. With FAULTMASK cleared, WFI
// wakes on it all the same, PRIMASK aside, and goes on past it.
TEST_F(RoutineTest, ASpinThatAMaskedInterruptCannotEndIsALockup) {
    const std::string setup = R"(
    ldr r2, =0xe000e010
    ldr r1, =999
    str r1, [r2, #4]
    movs r1, #7
    str r1, [r2]
)";
    ASSERT_EQ(call(setup + "1:  b 1b\n"), Board::Stop::LOCKUP);
    EXPECT_THAT(board.lockup_reason(), ::testing::StartsWith("endless loop at pc 0x1fff01")) << board.lockup_reason();
    board.reset();
    ASSERT_EQ(run_to_input_wait(), "monitor> ");
    ASSERT_EQ(call(setup + "    cpsie f\n    wfi\n    cpsid f\n    movs r1, #0\n    str r1, [r2]\n    ldr r0, =0xe000ed04\n    str r1, [r0]\n"
                           "    ldr r1, =0x02000000\n    str r1, [r0]\n    bx lr\n"),
              Board::Stop::INPUT_WAIT)
        << board.lockup_reason();
    EXPECT_EQ(output, "g 1fff0101\r\nmonitor> ");
}

// --- the console channel's interrupt lines ----------------------------------------------

// RIE on, line 15 enabled, the core asleep in WFI: the board waits for input,
// and the byte typed goes to the handler, which takes it from RDR.
const char *const RECEIVE_BY_INTERRUPT = R"(
    vector 31, receive
    ldr r4, =RES
    movs r1, #0
    str r1, [r4, #4]
    ldr r0, =0xe000e100
    ldr r1, =0x8000
    str r1, [r0]
    ldr r5, =0x40038400
    ldrb r6, [r5, #1]
    orr r1, r6, #0x10
    strb r1, [r5, #1]
    cpsie if
1:  wfi
    ldr r1, [r4, #4]
    cmp r1, #0
    beq 1b
    strb r6, [r5, #1]
    ldr r0, =0xe000e180
    ldr r1, =0x8000
    str r1, [r0]
)";

const char *const RECEIVE_HANDLER = R"(
    .thumb_func
receive:
    ldr r0, =0x40038400
    ldrb r1, [r0, #8]
    ldr r2, =RES
    str r1, [r2]
    ldr r1, [r2, #4]
    adds r1, #1
    str r1, [r2, #4]
    bx lr
)";

TEST_F(RoutineTest, AByteTypedGoesToTheReceiveInterrupt) {
    ASSERT_EQ(call(std::string(PRELUDE) + RECEIVE_BY_INTERRUPT + EPILOGUE + RECEIVE_HANDLER), Board::Stop::INPUT_WAIT)
        << board.lockup_reason();
    EXPECT_EQ(output, "g 1fff0101\r\n") << "asleep in the routine, not back at the prompt";
    board.type("x");
    ASSERT_EQ(board.run(200'000'000), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    EXPECT_EQ(board.take_output(), "monitor> ");
    EXPECT_EQ(result(0), uint32_t{'x'});
    EXPECT_EQ(result(1), 1u) << "taken once";
}

// TIE on with the transmitter empty: the transmit line is raised at once,
// and the handler sends a byte and turns TIE off again.
const char *const TRANSMIT_BY_INTERRUPT = R"(
    vector 32, transmit
    ldr r0, =0xe000e100
    ldr r1, =0x10000
    str r1, [r0]
    cpsie if
    ldr r5, =0x40038400
    ldrb r6, [r5, #1]
    orr r1, r6, #0x08
    strb r1, [r5, #1]
    dsb
    isb
    log 2
    ldr r0, =0xe000e180
    ldr r1, =0x10000
    str r1, [r0]
)";

const char *const TRANSMIT_HANDLER = R"(
    .thumb_func
transmit:
    log 1
    ldr r0, =0x40038400
    movs r1, #'!'
    strb r1, [r0, #8]
    ldrb r1, [r0, #1]
    bic r1, r1, #0x08
    strb r1, [r0, #1]
    bx lr
)";

TEST_F(RoutineTest, TheTransmitInterruptComesWhileTheRegisterIsEmpty) {
    ASSERT_EQ(call(std::string(PRELUDE) + TRANSMIT_BY_INTERRUPT + EPILOGUE + TRANSMIT_HANDLER),
              Board::Stop::INPUT_WAIT)
        << board.lockup_reason();
    EXPECT_EQ(output, "g 1fff0101\r\n!monitor> ");
    EXPECT_EQ(vboard::read32(board, 0x1FFF0880), 1u);
    EXPECT_EQ(vboard::read32(board, 0x1FFF0884), 2u);
    EXPECT_EQ(vboard::read32(board, 0x1FFF08FC), 0x1FFF0888u) << "the handler ran once";
}

// --- what a debugger sees -----------------------------------------------------------------

// gdb-multiarch stops at a breakpoint in the SVC handler: xPSR holds the
// exception's number, lr the EXC_RETURN back to thread mode; the handler
// returns when the session goes on.
// gdb-multiarch at SysTick's second interrupt: a step back lands on the
// waiting loop's instruction before the one the frame returns to, and
// reverse-continue stops at the handler's previous entry, whose frame
// returns where the live run's first one did.
TEST(ExceptionsUnderTheDebugger, StepsBackOutOfAnInterruptHandlerAsTheLiveRunCame) {
    constexpr int LIMIT_MS = 20000 * testing_support::TIME_SCALE;
    testing_support::TemporaryDirectory dir;
    const std::string routine = testing_support::assemble(
        dir, "systick",
        std::string("    .syntax unified\n    .thumb\n    .text\n    .global start\nstart:\n") +
            testing_support::SYSTICK_INTERRUPTS + "    .global handler\n",
        {0x1FFF0100, "start"});
    testing_support::RunningProgram board(
        {testing_support::board_program(), "--gdb", "0", "--gdb-wait", "--load", routine, testing_support::firmware_path()});
    board.write("g 1fff0101\r");
    const std::string port = testing_support::debug_port_of(board, LIMIT_MS);
    ASSERT_FALSE(port.empty()) << board.err;
    const char *const stacked_pc = "p/x *(unsigned *)($sp + 24)";
    auto gdb = testing_support::start_gdb_batch(port,
                                                {"break *handler", "continue", stacked_pc, "continue", stacked_pc,
                                                 "reverse-stepi", "p/x $pc", "reverse-continue", "p/x $pc", stacked_pc,
                                                 "p/x (unsigned) &handler", "detach"},
                                                routine);
    EXPECT_EQ(gdb->wait(LIMIT_MS), 0) << gdb->err;
    std::map<int, uint32_t> printed;
    const std::regex value("\\$([0-9]+) = (0x[0-9a-f]+)");
    for (auto it = std::sregex_iterator(gdb->out.begin(), gdb->out.end(), value); it != std::sregex_iterator(); ++it) {
        printed[std::stoi((*it)[1])] = static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16));
    }
    ASSERT_EQ(printed.size(), 6u) << gdb->out << gdb->err;
    const uint32_t first = printed[1], second = printed[2], back = printed[3], handler = printed[6] & ~1u;
    // The loop is three 16-bit instructions: the one before the interrupted
    // one is the one below it, or the loop's branch where that is its head.
    EXPECT_TRUE(back == second - 2 || back == second + 4) << std::hex << back << " before " << second;
    EXPECT_EQ(printed[4], handler);
    EXPECT_EQ(printed[5], first);
    board.close_input();
    board.wait(LIMIT_MS);
}

TEST(ExceptionsUnderTheDebugger, ABreakpointInAHandlerShowsHandlerMode) {
    constexpr int LIMIT_MS = 20000 * testing_support::TIME_SCALE;
    testing_support::TemporaryDirectory dir;
    const std::string routine = testing_support::assemble(
        dir, "svc", std::string("    .syntax unified\n    .thumb\n    .text\n    .global start\nstart:\n") + PRELUDE + R"(
    vector 11, svc_handler
    cpsie if
    svc #5
)" + EPILOGUE + R"(
    .global svc_handler
    .thumb_func
svc_handler:
    nop
    bx lr
)",
        {0x1FFF0100, "start"});
    testing_support::RunningProgram board(
        {testing_support::board_program(), "--gdb", "0", "--gdb-wait", "--load", routine, testing_support::firmware_path()});
    board.write("g 1fff0101\r");
    const std::string port = testing_support::debug_port_of(board, LIMIT_MS);
    ASSERT_FALSE(port.empty()) << board.err;
    auto gdb = testing_support::start_gdb_batch(
        port, {"break svc_handler", "continue", "p $xpsr & 0x1ff", "p/x $lr", "p/x $pc", "detach"}, routine);
    EXPECT_EQ(gdb->wait(LIMIT_MS), 0) << gdb->err;
    EXPECT_NE(gdb->out.find("$1 = 11\n"), std::string::npos) << gdb->out << gdb->err;
    EXPECT_NE(gdb->out.find("$2 = 0xfffffff9\n"), std::string::npos) << gdb->out;
    EXPECT_TRUE(board.wait_for_output("g 1fff0101\r\nmonitor> ", LIMIT_MS)) << board.out << board.err;
    board.close_input();
    EXPECT_EQ(board.wait(LIMIT_MS), 0) << board.err;
}
