// The board's state as snapshots take it: a run that is snapshotted at a
// point, disturbed (run on, typed into) or moved to a fresh board, and
// restored, goes on exactly as the run that was never interrupted: the
// same console bytes, instruction count, notices and access trace. The
// points sit inside the models' operations, where a forgotten member shows.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assemble.h"
#include "board_fixture.h"
#include "board_memory.h"
#include "board_snapshot.h"
#include "systick_routine.h"
#include "trace_text.h"

namespace {

using testing_support::firmware_image;
using testing_support::TemporaryDirectory;
using vboard::Board;
using vboard::BoardSnapshot;
using vboard::BusAccess;

constexpr uint32_t CODE = 0x1FFF0100;

// Watchdog on (load 0x100 ticks, reset enabled), never fed: the chip
// resets some 740,000 cycles later, in the middle of a long delay.
const char *const WATCHDOG_BITES = R"(
    ldr r0, =0x40011000
    ldr r1, =0x1acce551
    str r1, [r0, #0xc00]
    ldr r4, =0x100
    str r4, [r0]
    str r1, [r0, #0xc00]
    mvns r2, r1
    str r2, [r0, #0xc00]
    movs r5, #3
    strb r5, [r0, #8]
    ldr r2, =2000000
1:  subs r2, #1
    bne 1b
    bx lr
)";

// A sector erased, toggle polled, then a half-word programmed there and
// data polled, as a flash driver does it from RAM.
const char *const FLASH_ERASE_AND_PROGRAM = R"(
    ldr r0, =0x40000000
    movs r1, #1
    str r1, [r0]
    ldr r1, [r0]
    ldr r3, =0x40000
    ldr r4, =0x1550
    ldr r5, =0x0aa8
    movs r6, #0xaa
    movs r7, #0x55
    strh r6, [r4]
    strh r7, [r5]
    movs r1, #0x80
    strh r1, [r4]
    strh r6, [r4]
    strh r7, [r5]
    movs r1, #0x30
    strh r1, [r3]
1:  ldrh r1, [r3]
    ldrh r2, [r3]
    eors r1, r2
    lsls r1, r1, #25
    bmi 1b
    strh r6, [r4]
    strh r7, [r5]
    movs r1, #0xa0
    strh r1, [r4]
    ldr r2, =0x1234
    strh r2, [r3]
2:  ldrh r1, [r3]
    cmp r1, r2
    bne 2b
    movs r1, #2
    str r1, [r0]
    ldr r1, [r0]
    bx lr
)";

// SysTick counting from 0xfff on the core clock: three wraps waited for
// by COUNTFLAG, then the count left behind in RAM.
const char *const SYSTICK_COUNTS = R"(
    ldr r0, =0xe000e010
    ldr r1, =0xfff
    str r1, [r0, #4]
    movs r1, #0
    str r1, [r0, #8]
    movs r1, #5
    str r1, [r0]
    movs r3, #3
    ldr r2, =0x10000
1:  ldr r1, [r0]
    tst r1, r2
    beq 1b
    subs r3, #1
    bne 1b
    ldr r1, [r0, #8]
    ldr r2, =0x1fff0800
    str r1, [r2]
    bx lr
)";

// What a run shows, in the order it showed it.
struct Recording {
    std::string console;
    std::vector<BusAccess> accesses;
    std::vector<uint64_t> access_counts;
    std::vector<std::string> notices;
    std::vector<uint64_t> notice_counts;
    uint64_t instructions = 0;
    std::string lockup;
    uint64_t last_input_at = 0;
};

struct Case {
    const char *name;
    const char *routine;  // placed at CODE, or null
    std::vector<std::string> inputs;
    // The count the points are offsets from, found in the uninterrupted run.
    std::function<uint64_t(const Recording &)> anchor;
    std::vector<int64_t> offsets;
    // The flash shown busy while it works, which some engines cannot do.
    bool busy_flash = false;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

enum class Disturbance { RUN_ON_AND_TYPE, FRESH_BOARD };

// The count of the first access to address, of value where one is given.
std::function<uint64_t(const Recording &)> first_write(uint32_t address, std::optional<uint32_t> value = {}) {
    return [=](const Recording &run) {
        for (size_t i = 0; i < run.accesses.size(); ++i) {
            const BusAccess &access = run.accesses[i];
            if (access.write && access.address == address && (!value || access.value == *value)) {
                return run.access_counts[i];
            }
        }
        ADD_FAILURE() << "the anchor's access never came";
        return uint64_t{0};
    };
}

// The count of the first notice that begins with text.
std::function<uint64_t(const Recording &)> notice(std::string text) {
    return [=](const Recording &run) {
        for (size_t i = 0; i < run.notices.size(); ++i) {
            if (run.notices[i].starts_with(text)) return run.notice_counts[i];
        }
        ADD_FAILURE() << "no notice " << text;
        return uint64_t{0};
    };
}

uint64_t last_input(const Recording &run) { return run.last_input_at; }

class Runner {
public:
    static constexpr uint64_t BUDGET = 20'000'000;

    explicit Runner(const Case &c) : case_(c) {
        board_ = std::make_unique<Board>(firmware_image());
        if (c.routine) {
            const std::string preamble = "    .syntax unified\n    .thumb\n    .text\n    .global start\nstart:\n";
            board_->load(vboard::Image::load(
                testing_support::assemble(dir_, "routine", preamble + c.routine + "\n", {CODE, "start"})));
        }
        attach();
    }

    // The whole case, interrupted once at count if one is given.
    Recording run(std::optional<uint64_t> interrupt_at, Disturbance disturbance) {
        for (const std::string &input : case_.inputs) {
            run_.last_input_at = board_->instructions();
            board_->type(input);
            for (;;) {
                const uint64_t now = board_->instructions();
                const bool due = interrupt_at && *interrupt_at > now;
                Board::Stop stop = board_->run(due ? *interrupt_at - now : BUDGET);
                run_.console += board_->take_output();
                if (stop == Board::Stop::LIMIT && due) {
                    interrupt(disturbance);
                    interrupt_at.reset();
                    continue;
                }
                // A state restored wrong may leave the firmware waiting
                // for ever (a clock that never settles).
                EXPECT_NE(stop, Board::Stop::LIMIT) << "no prompt after " << BUDGET << " instructions";
                break;
            }
        }
        run_.instructions = board_->instructions();
        run_.lockup = board_->lockup_reason();
        return run_;
    }

private:
    void attach() {
        board_->on_peripheral_access([this](const BusAccess &access) {
            run_.accesses.push_back(access);
            run_.access_counts.push_back(board_->instructions());
        });
        board_->on_notice([this](const std::string &text) {
            run_.notices.push_back(text);
            run_.notice_counts.push_back(board_->instructions());
        });
    }

    void interrupt(Disturbance disturbance) {
        const BoardSnapshot snapshot(*board_);
        const Recording kept = run_;
        if (disturbance == Disturbance::RUN_ON_AND_TYPE) {
            board_->type("zz\r");
            board_->run(60'000);
            board_->take_output();
        } else {
            board_ = std::make_unique<Board>(firmware_image());
            attach();
        }
        snapshot.restore(*board_);
        run_ = kept;
    }

    const Case &case_;
    TemporaryDirectory dir_;
    std::unique_ptr<Board> board_;
    Recording run_;
};

class StateRestored : public ::testing::TestWithParam<Case> {};

TEST_P(StateRestored, GoesOnAsTheRunThatWasNeverInterrupted) {
    const Case &c = GetParam();
    if (c.busy_flash && !vboard::Core::can_divert_reads()) GTEST_SKIP() << "this engine cannot show the flash busy";
    const Recording whole = Runner(c).run(std::nullopt, Disturbance::RUN_ON_AND_TYPE);
    ASSERT_EQ(whole.lockup, "");
    const uint64_t anchor = c.anchor(whole);
    for (int64_t offset : c.offsets) {
        const uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(anchor) + offset);
        ASSERT_LT(at, whole.instructions) << "a point past the run's end";
        for (Disturbance disturbance : {Disturbance::RUN_ON_AND_TYPE, Disturbance::FRESH_BOARD}) {
            SCOPED_TRACE("at " + std::to_string(at) +
                         (disturbance == Disturbance::FRESH_BOARD ? " into a fresh board" : " after running on"));
            const Recording interrupted = Runner(c).run(at, disturbance);
            EXPECT_EQ(interrupted.console, whole.console);
            EXPECT_EQ(interrupted.instructions, whole.instructions);
            EXPECT_EQ(interrupted.notices, whole.notices);
            EXPECT_EQ(interrupted.lockup, "");
            EXPECT_EQ(testing_support::trace_text(interrupted.accesses), testing_support::trace_text(whole.accesses));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, StateRestored,
    ::testing::Values(
        // The clock's oscillator and PLL settling while the boot polls them.
        Case{"MainOscillatorSettling", nullptr, {""}, first_write(0x40010000, 0x02), {2, 5, 9}},
        Case{"PllSettling", nullptr, {""}, first_write(0x40010000, 0x12), {2, 5, 9}},
        // Bytes still on the line and in the receive register.
        Case{"ABytesOnTheLine", nullptr, {"", "db 0 3f\r"}, last_input, {50, 400, 3'000}},
        // Before its second underflow resets the chip, and during the boot after.
        Case{"AWatchdogAboutToBite", WATCHDOG_BITES, {"", "g 1fff0101\r"}, notice("reset: hardware watchdog"),
             {-400'000, -2'000, -3, 100}},
        // The flash busy erasing, then programming.
        Case{"AFlashEraseRunning", FLASH_ERASE_AND_PROGRAM, {"", "g 1fff0101\r", "db 40000 4000f\r"},
             first_write(0x40000, 0x30), {1, 200, 8'000, 17'512}, true},
        // SysTick part-way through its count.
        Case{"SysTickCounting", SYSTICK_COUNTS, {"", "g 1fff0101\r", "db 1fff0800 1fff0803\r"},
             first_write(0xE000E010), {10, 3'000, 9'000}},
        // Inside SysTick's handler, at its first store and in its spin, and
        // on through the interrupts after.
        Case{"InsideAnInterruptHandler", testing_support::SYSTICK_INTERRUPTS, {"", "g 1fff0101\r", "db 1fff0800 1fff0803\r"},
             first_write(0xE000ED04), {0, 1, 4, 250, 2'500}}),
    [](const auto &info) { return std::string(info.param.name); });

// Every model on the bus has its state in the board's: a model restored
// from another moment reads as it did then, register by register.
TEST(BoardState, EveryModelOnTheBusTakesPart) {
    Board board(firmware_image());
    const BoardSnapshot at_power_on(board);
    auto peeks = [&] {
        std::vector<std::pair<std::string, std::vector<uint32_t>>> all;
        board.peripheral_bus().for_each_model([&](const char *name, vboard::Peripheral &model) {
            std::vector<uint32_t> values;
            for (uint32_t offset = 0; offset < 0x1000; offset += 4) {
                if (model.handles(offset, 4)) values.push_back(model.peek(offset, 4));
            }
            all.emplace_back(name, std::move(values));
        });
        return all;
    };
    const auto before = peeks();
    board.type("mw 1fff2000 cafe\r");
    ASSERT_EQ(board.run(), Board::Stop::INPUT_WAIT);
    board.take_output();
    ASSERT_NE(peeks(), before) << "booting changed no model: the check below shows nothing";
    at_power_on.restore(board);
    const auto after = peeks();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]) << "the model " << after[i].first;
}

// A state cut short or with bytes to spare is refused.
TEST(BoardState, ADamagedStateIsRefused) {
    Board board(firmware_image());
    const BoardSnapshot snapshot(board);
    std::vector<uint8_t> shorter(snapshot.state().begin(), snapshot.state().end() - 1);
    std::vector<uint8_t> longer = snapshot.state();
    longer.push_back(0);
    for (auto &bytes : {shorter, longer}) {
        const BoardSnapshot damaged(bytes, snapshot.memories(), snapshot.instructions());
        EXPECT_THROW(damaged.restore(board), vboard::StateError);
    }
}

}  // namespace
