// BASEPRI and the stack pointers as a user's routine and a debugger meet
// them: BASEPRI keeps the chip's 4 priority bits (0xFF reads 0xF0), with
// BASEPRI_MAX raising the mask only, and bits 1:0 of MSP, PSP and sp read
// 0 whatever is written (ARMv7-M ARM, B1.4.1, B1.4.3, B5.2.3).
#include "routine_fixture.h"

namespace {

using testing_support::MonitorTest;
using testing_support::RoutineTest;
using vboard::Board;
using vboard::CoreRegister;

struct RegisterCase {
    const char *name;
    const char *code;  // leaves its answer in r0
    uint32_t result;
};

void PrintTo(const RegisterCase &c, std::ostream *os) {
    *os << c.name;
}

class SpecialRegisters : public RoutineTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(SpecialRegisters, KeepTheChipsBits) {
    const std::string code = std::string("    ldr r1, =0x1fff0800\n    mov r12, sp\n") + GetParam().code +
                             "    movs r2, #0\n    msr basepri, r2\n    mov sp, r12\n    str r0, [r1]\n    bx lr\n";
    ASSERT_EQ(call(code), Board::Stop::INPUT_WAIT) << board.lockup_reason();
    EXPECT_EQ(output, "g 1fff0101\r\nmonitor> ");
    EXPECT_EQ(result(0), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpecialRegisters,
    ::testing::Values(
        RegisterCase{"BasepriKeepsFourBits", "    movs r0, #0xff\n    msr basepri, r0\n    mrs r0, basepri\n", 0xF0},
        RegisterCase{"BasepriBelowItsBitsReadsZero", "    movs r0, #0x0f\n    msr basepri, r0\n    mrs r0, basepri\n", 0},
        RegisterCase{"BasepriMaxLowersTheValue",
                     "    movs r0, #0x40\n    msr basepri, r0\n    movs r0, #0x2f\n    msr basepri_max, r0\n"
                     "    mrs r0, basepri\n", 0x20},
        RegisterCase{"BasepriMaxLeavesAStricterMask",
                     "    movs r0, #0x20\n    msr basepri, r0\n    movs r0, #0x4f\n    msr basepri_max, r0\n"
                     "    mrs r0, basepri\n", 0x20},
        RegisterCase{"BasepriMaxOfZeroChangesNothing",
                     "    movs r0, #0x20\n    msr basepri, r0\n    movs r0, #0\n    msr basepri_max, r0\n"
                     "    mrs r0, basepri_max\n", 0x20},
        // 0x0f reads 0, which masks nothing: BASEPRI_MAX then takes any value.
        RegisterCase{"BasepriMaxOverAMaskOfNothing",
                     "    movs r0, #0x0f\n    msr basepri, r0\n    movs r0, #0x80\n    msr basepri_max, r0\n"
                     "    mrs r0, basepri\n", 0x80},
        RegisterCase{"SpWrittenUnaligned", "    mov r3, sp\n    adds r3, #3\n    mov sp, r3\n    mov r0, sp\n"
                                           "    subs r0, r3\n", static_cast<uint32_t>(-3)},
        RegisterCase{"WideSubtractFromSp", "    mov r3, sp\n    sub.w sp, sp, #1\n    mov r0, sp\n    subs r0, r3\n",
                     static_cast<uint32_t>(-4)},
        RegisterCase{"MspWrittenUnaligned", "    mov r3, sp\n    adds r3, #2\n    msr msp, r3\n    mrs r0, msp\n"
                                            "    subs r0, r3\n", static_cast<uint32_t>(-2)},
        RegisterCase{"PspWrittenUnaligned", "    ldr r3, =0x1fff7001\n    msr psp, r3\n    mrs r0, psp\n",
                     0x1FFF7000}),
    [](const auto &info) { return std::string(info.param.name); });

struct WrittenCase {
    CoreRegister which;
    uint32_t written, read;
};

// As a debugger (or the board's own call) writes them.
TEST_F(MonitorTest, RegistersWrittenFromOutsideKeepTheChipsBits) {
    for (const WrittenCase &c : {WrittenCase{CoreRegister::BASEPRI, 0xFF, 0xF0},
                                 WrittenCase{CoreRegister::BASEPRI, 0x1F, 0x10},
                                 WrittenCase{CoreRegister::SP, 0x1FFF7FFF, 0x1FFF7FFC},
                                 WrittenCase{CoreRegister::MSP, 0x1FFF7FF2, 0x1FFF7FF0},
                                 WrittenCase{CoreRegister::PSP, 0x1FFF6001, 0x1FFF6000}}) {
        board.set_reg(c.which, c.written);
        EXPECT_EQ(board.reg(c.which), c.read) << static_cast<unsigned>(c.which);
    }
}

}  // namespace
