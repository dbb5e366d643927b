// `next` at gdb-multiarch over lines that end in front of a hint (WFI,
// WFE, SEV, YIELD) or hold one. The core carries hints out itself, not the
// engine, so the end of a range step has to be looked for there too: a
// range step stops before the hint with the count a run of single steps
// reaches, and one whose range holds a hint carries it out (a WFI sleeps
// and wakes) and goes on, to the count a run to a breakpoint there reaches.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "assemble.h"
#include "build_files.h"
#include "gdb_batch.h"
#include "running_program.h"
#include "temporary_directory.h"

namespace {

constexpr int LIMIT_MS = 20000 * testing_support::TIME_SCALE;

// Lines as a compiler's line table names them, so that `next` steps them:
// SysTick wraps every 501 cycles with its interrupt enabled and PRIMASK set,
// which wakes a WFI without taking the handler (ARMv7-M ARM B1.5.19), and
// FAULTMASK clear, as the monitor runs with it set and nothing would; its
// pending bit is cleared (ICSR.PENDSTCLR) before the second WFI, so that
// one sleeps too. The routine puts SysTick, the pending bit and the masks back
// before it returns.
constexpr const char *ROUTINE = R"(
    .syntax unified
    .thumb
    .text
    .file 1 "hints.c"
    .global start, before_wfi, lone_wfi, events, sleeps, done
    .thumb_func
    .type start, %function
start:
    .loc 1 10
    push {r4, r5, lr}
    mrs r4, primask
    mrs r5, faultmask
    cpsid i
    cpsie f
    ldr r3, =0xe000ed04
    ldr r2, =0x02000000
    ldr r0, =0xe000e010
    ldr r1, =500
    str r1, [r0, #4]
    movs r1, #0
    str r1, [r0, #8]
    movs r1, #7
    str r1, [r0]
before_wfi:
    .loc 1 11
    movs r1, #1
    adds r1, #2
lone_wfi:
    .loc 1 12
    wfi
events:
    .loc 1 13
    sev
    wfe
    str r2, [r3]
sleeps:
    .loc 1 14
    wfi
    adds r1, #1
done:
    .loc 1 15
    movs r1, #0
    str r1, [r0]
    str r2, [r3]
    msr faultmask, r5
    msr primask, r4
    pop {r4, r5, pc}
    .size start, .-start
)";

// Each line stepped, from the label it starts at to the next one's; steps:
// the instructions between them where no sleep passes time, 0 where a WFI
// sleeps on the way.
struct Line {
    const char *from, *to;
    uint64_t steps;
};
const Line LINES[] = {
    {"before_wfi", "lone_wfi", 2},  // ends in front of a WFI
    {"lone_wfi", "events", 0},      // a WFI alone, that sleeps, then in front of a SEV
    {"events", "sleeps", 3},        // SEV and the WFE that takes its event, then in front of a WFI
    {"sleeps", "done", 0},          // begins on a WFI that sleeps
};

struct Stop {
    uint64_t count;
    uint32_t pc, label;
};

// What one gdb session printed after each stop: the count `monitor stats`
// tells, the pc and the address of the label it should be at.
std::vector<Stop> stops_in(const std::string &out) {
    std::vector<uint64_t> counts;
    std::vector<Stop> stops;
    const std::regex count("instructions executed: ([0-9]+)"), at("at ([0-9a-f]+) ([0-9a-f]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), count); it != std::sregex_iterator(); ++it) {
        counts.push_back(std::stoull((*it)[1]));
    }
    for (auto it = std::sregex_iterator(out.begin(), out.end(), at); it != std::sregex_iterator(); ++it) {
        const auto hex = [](const std::string &text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 16)); };
        stops.push_back({counts.size() > stops.size() ? counts[stops.size()] : 0, hex((*it)[1]), hex((*it)[2])});
    }
    return stops;
}

std::vector<std::string> where(const char *label) {
    return {"monitor stats", std::string("printf \"at %x %x\\n\", $pc, &") + label};
}

// A board running the routine from the monitor's prompt, with gdb at it
// stopped at the first line's start and then brought to each line's end by
// to_end(line).
template <typename ToEnd>
std::vector<Stop> session(const std::string &routine, ToEnd to_end) {
    testing_support::RunningProgram board({testing_support::board_program(), "--gdb", "0", "--gdb-wait", "--load",
                                           routine, testing_support::firmware_path()});
    const std::string port = testing_support::debug_port_of(board, LIMIT_MS);
    EXPECT_FALSE(port.empty()) << board.err;
    board.write("g 1fff0101\r");
    std::vector<std::string> commands = {"break *before_wfi", "continue", "delete"};
    for (const std::string &command : where("before_wfi")) commands.push_back(command);
    for (const Line &line : LINES) {
        for (const std::string &command : to_end(line)) commands.push_back(command);
        for (const std::string &command : where(line.to)) commands.push_back(command);
    }
    commands.push_back("detach");
    auto gdb = testing_support::start_gdb_batch(port, commands, routine);
    EXPECT_EQ(gdb->wait(LIMIT_MS), 0) << gdb->out << gdb->err;
    const std::vector<Stop> stops = stops_in(gdb->out + gdb->err);
    EXPECT_EQ(stops.size(), std::size(LINES) + 1) << gdb->out << gdb->err;
    // The routine returns to the monitor, which ends at the input's end.
    board.close_input();
    EXPECT_EQ(board.wait(LIMIT_MS), 0) << board.err;
    return stops;
}

// Each `next` ends at its line's end: in front of a hint with the count
// that many steps reach, after a sleep with the count a run to a breakpoint
// there reaches, as the live run counts the sleep.
TEST(GdbHintSteps, NextStopsInFrontOfAHintAndGoesThroughTheHintsOfItsLine) {
    testing_support::TemporaryDirectory dir;
    const std::string routine = testing_support::assemble(dir, "hints", ROUTINE, {0x1FFF0100, "start"});
    const std::vector<Stop> stepped = session(routine, [](const Line &) { return std::vector<std::string>{"next"}; });
    const std::vector<Stop> ran = session(routine, [](const Line &line) {
        return std::vector<std::string>{std::string("tbreak *") + line.to, "continue"};
    });
    // Stepped back over each line and again, the step forwards replays the
    // recorded run, and ends where the live one did.
    const std::vector<Stop> replayed = session(
        routine, [](const Line &) { return std::vector<std::string>{"next", "reverse-next", "next"}; });
    ASSERT_EQ(stepped.size(), std::size(LINES) + 1);
    ASSERT_EQ(ran.size(), std::size(LINES) + 1);
    ASSERT_EQ(replayed.size(), std::size(LINES) + 1);
    for (size_t i = 0; i < std::size(LINES); ++i) {
        const Line &line = LINES[i];
        SCOPED_TRACE(std::string(line.from) + " to " + line.to);
        const uint64_t steps = stepped[i + 1].count - stepped[i].count;
        EXPECT_EQ(stepped[i + 1].pc, stepped[i + 1].label);
        EXPECT_EQ(ran[i + 1].pc, ran[i + 1].label);
        EXPECT_EQ(steps, ran[i + 1].count - ran[i].count);
        EXPECT_EQ(replayed[i + 1].pc, replayed[i + 1].label);
        EXPECT_EQ(replayed[i + 1].count - replayed[i].count, steps);
        if (line.steps != 0) {
            EXPECT_EQ(steps, line.steps);
        } else {
            EXPECT_GT(steps, 100u) << "a sleep to SysTick's wrap";
        }
    }
}

}  // namespace
