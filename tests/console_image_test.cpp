// The console's registers read from an image (console_page.h) against the
// same session with every access on the engine's I/O path: the same bytes,
// the same whole board state (instruction count, poll counts, accesses,
// line counters) at every stop, and a watcher that starts mid-run sees
// every status read and data write from then on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "access_trace.h"
#include "assemble.h"
#include "board_fixture.h"
#include "board_waveforms.h"
#include "platform.h"
#include "state_visitor.h"
#include "temporary_directory.h"

namespace {

using vboard::Board;

// Short enough that a long dump stops in the middle many times, while the
// image is served.
constexpr uint64_t SLICE = 150'000;

std::vector<uint8_t> board_state(Board &board) {
    vboard::StateWriter writer;
    board.state(writer);
    return writer.take();
}

// One board run in slices: what it sent, its state at each input wait, and
// whether the image was served when a slice ended.
struct Session {
    explicit Session(bool image, Board::Options options = {})
        : board(testing_support::firmware_image(), with_image(options, image)) {}
    static Board::Options with_image(Board::Options options, bool image) {
        options.console_image = image;
        return options;
    }
    // Runs until the firmware waits for input.
    Board::Stop run() {
        for (;;) {
            const Board::Stop stop = board.run(SLICE);
            served |= board.console_served();
            if (stop != Board::Stop::LIMIT) return stop;
        }
    }
    Board board;
    bool served = false;
};

class EitherWay : public ::testing::TestWithParam<const char *> {};

TEST_P(EitherWay, TheSessionSendsTheSameAndLeavesTheBoardTheSame) {
    Session fast(true), exact(false);
    ASSERT_EQ(fast.run(), Board::Stop::INPUT_WAIT);
    ASSERT_EQ(exact.run(), Board::Stop::INPUT_WAIT);
    std::string lines = GetParam();
    for (size_t at = 0; at < lines.size();) {
        const size_t end = lines.find('\r', at);
        const std::string line = lines.substr(at, end - at + 1);
        at = end + 1;
        fast.board.type(line);
        exact.board.type(line);
        const Board::Stop stop = fast.run();
        ASSERT_EQ(stop, exact.run()) << line;
        ASSERT_EQ(fast.board.take_output(), exact.board.take_output()) << line;
        ASSERT_EQ(fast.board.instructions(), exact.board.instructions()) << line;
        ASSERT_EQ(board_state(fast.board), board_state(exact.board)) << line;
        const vboard::Statistics a = fast.board.statistics(), b = exact.board.statistics();
        EXPECT_EQ(a.console.sent, b.console.sent);
        EXPECT_EQ(a.unhandled_accesses, b.unhandled_accesses);
    }
    EXPECT_FALSE(exact.served);
}

INSTANTIATE_TEST_SUITE_P(
    MonitorCommands, EitherWay,
    ::testing::Values(
        // long dumps, whose output is served from the image
        "db 1fff8000 1fffbfff\r", "dh 1fff8000 1fffbfff\r", "dw 1fff8000 1fffbfff\r",
        // short replies and errors, which never are
        "x\r\r", "db 0 f\r", "db 1fff8000\r",
        // writes, then a dump of what they wrote
        "mw 1fff8000 12345678\rmh 1fff8004 abcd\rmb 1fff8006 ef\rdb 1fff8000 1fff9fff\r",
        // the channel's own registers, and a dump of the unmodelled channels
        // around it that counts each read no register answers
        "db 40038400 4003841f\rdb 40038000 400383ff\r",
        // quit, and a dump right after the monitor starts again
        "q\rdb 1fff8000 1fff9fff\r"));

TEST(ConsoleImage, ALongDumpIsServedAndTheNextPromptWaitsOnTheIOPath) {
    Session fast(true);
    ASSERT_EQ(fast.run(), Board::Stop::INPUT_WAIT);
    fast.board.take_output();
    fast.board.type("db 1fff8000 1fffbfff\r");
    ASSERT_EQ(fast.run(), Board::Stop::INPUT_WAIT);
    EXPECT_TRUE(fast.served);
    EXPECT_FALSE(fast.board.console_served());
    EXPECT_TRUE(fast.board.take_output().ends_with("monitor> "));
}

// The far end takes only some of the output at a time: the firmware waits
// for it, at the same instruction either way.
TEST(ConsoleImage, OutputHeldByTheFarEndStopsBothAtTheSameInstruction) {
    Session fast(true), exact(false);
    std::string out_fast, out_exact;
    auto partial = [](std::string &out) {
        return [&out](std::string_view bytes) {
            const size_t taken = std::min<size_t>(bytes.size(), 700);
            out.append(bytes.substr(0, taken));
            return taken;
        };
    };
    fast.board.on_output_partial(partial(out_fast));
    exact.board.on_output_partial(partial(out_exact));
    fast.board.type("db 1fff8000 1fffbfff\r");
    exact.board.type("db 1fff8000 1fffbfff\r");
    unsigned waits = 0;
    for (;;) {
        const Board::Stop stop = fast.run();
        ASSERT_EQ(stop, exact.run());
        ASSERT_EQ(fast.board.instructions(), exact.board.instructions());
        ASSERT_EQ(board_state(fast.board), board_state(exact.board));
        if (stop != Board::Stop::OUTPUT_WAIT) break;
        ++waits;
        fast.board.line().flush();
        exact.board.line().flush();
    }
    EXPECT_GT(waits, 0u);
    EXPECT_TRUE(fast.served);
    EXPECT_EQ(out_fast, out_exact);
}

// Runs both boards to the middle of a long dump, the fast one served there.
void to_the_middle_of_a_dump(Session &fast, Session &exact) {
    for (Session *session : {&fast, &exact}) {
        ASSERT_EQ(session->run(), Board::Stop::INPUT_WAIT);
        session->board.type("db 1fff8000 1fffffff\r");
        for (int slice = 0; slice < 5; ++slice) ASSERT_EQ(session->board.run(SLICE), Board::Stop::LIMIT);
        session->board.take_output();
    }
    ASSERT_TRUE(fast.board.console_served());
    ASSERT_EQ(fast.board.instructions(), exact.board.instructions());
}

TEST(ConsoleImage, ATraceStartedMidRunSeesEveryStatusReadAndDataWrite) {
    Session fast(true), exact(false);
    to_the_middle_of_a_dump(fast, exact);
    vboard::AccessTrace fast_trace(fast.board), exact_trace(exact.board);
    ASSERT_EQ(fast.run(), Board::Stop::INPUT_WAIT);
    ASSERT_EQ(exact.run(), Board::Stop::INPUT_WAIT);
    EXPECT_FALSE(fast.board.console_served());
    const std::vector<vboard::BusAccess> seen = fast_trace.take();
    EXPECT_EQ(seen, exact_trace.take());
    const uint32_t ssr = vboard::platform::SERIAL_CHANNEL_4.base + vboard::SerialChannel::SSR;
    size_t status_reads = 0;
    for (const vboard::BusAccess &access : seen) status_reads += !access.write && access.address == ssr;
    // Every byte sent from the trace's start has its status read before it.
    EXPECT_GE(status_reads, fast.board.take_output().size());
    exact.board.take_output();
}

TEST(ConsoleImage, WaveformsStartedMidRunDrawEveryByteSentFromThen) {
    testing_support::TemporaryDirectory dir;
    Session fast(true), exact(false);
    to_the_middle_of_a_dump(fast, exact);
    const std::string fast_vcd = dir / "fast.vcd", exact_vcd = dir / "exact.vcd";
    {
        vboard::BoardWaveforms fast_waves(fast.board, fast_vcd, 1 << 26);
        vboard::BoardWaveforms exact_waves(exact.board, exact_vcd, 1 << 26);
        const Board::Stop stop = fast.board.run(SLICE);
        EXPECT_FALSE(fast.board.console_served());
        ASSERT_EQ(stop, exact.board.run(SLICE));
    }
    auto text = [](const std::string &path) {
        std::ifstream file(path);
        std::stringstream all;
        all << file.rdbuf();
        return all.str();
    };
    const std::string drawn = text(fast_vcd);
    EXPECT_GT(drawn.size(), 1000u);
    EXPECT_EQ(drawn, text(exact_vcd));
    EXPECT_EQ(fast.board.take_output(), exact.board.take_output());
}

// What both programs below begin and end with: the channel turned on, a
// wait for input to end on, and a byte sent after a status poll of its own
// as the monitor's putc makes it.
constexpr std::string_view CHANNEL_ON = R"(
    .syntax unified
    .thumb
    .text
    .word 0x20010000
    .word reset
    .equ CHANNEL, 0x40038400
    .equ SCR, 1
    .equ SSR, 5
    .equ TDR, 8
    .global reset
    .thumb_func
reset:
    ldr r3, =CHANNEL
    movs r0, #3            @ transmitter and receiver on
    strb r0, [r3, #SCR]
    movs r4, #0
)";

constexpr std::string_view WAIT_AND_PUT_BYTE = R"(
    ldr r3, =CHANNEL
wait:
    ldrb r2, [r3, #SSR]
    tst r2, #4             @ something received
    beq wait
    b wait

    .thumb_func
put_byte:
    ldr r3, =CHANNEL
1:  ldrb r2, [r3, #SSR]
    lsls r2, r2, #30
    bpl 1b
    strb r0, [r3, #TDR]
    bx lr

)";

// A program in flash that sends every byte value, 0x00 and 0xFF included,
// by byte, again by byte (the same value twice) and by half-word, and now
// and then by word, each after a status poll of its own as the monitor's
// putc makes it, then waits for input.
std::string store_widths() {
    return std::string(CHANNEL_ON) + R"(
next:
    uxtb r0, r4
    bl put_byte
    uxtb r0, r4
    bl put_byte
    uxtb r0, r4
    bl put_half
    tst r4, #255
    bne 1f
    uxtb r0, r4
    bl put_word
1:  adds r4, #1
    cmp.w r4, #2048
    bne next
)" + std::string(WAIT_AND_PUT_BYTE) + R"(
    .thumb_func
put_half:
    ldr r3, =CHANNEL
1:  ldrb r2, [r3, #SSR]
    lsls r2, r2, #30
    bpl 1b
    strh r0, [r3, #TDR]
    bx lr

    .thumb_func
put_word:
    ldr r3, =CHANNEL
1:  ldrb r2, [r3, #SSR]
    lsls r2, r2, #30
    bpl 1b
    str r0, [r3, #TDR]
    bx lr
)";
}

// A program in flash that sends 2,048 bytes, each after its own status
// poll, and reads the status after every byte in ways a block's start
// cannot make for it: under a condition, and twice in one block.
std::string odd_reads() {
    return std::string(CHANNEL_ON) + R"(
next:
    uxtb r0, r4
    bl put_byte
    bl peek
    adds r4, #1
    cmp.w r4, #2048
    bne next
)" + std::string(WAIT_AND_PUT_BYTE) + R"(
    .thumb_func
peek:
    ldr r3, =CHANNEL
    tst r4, #1
    ite eq
    ldrbeq r2, [r3, #SSR]
    ldrbne r2, [r3, #SCR]
    ldrb r1, [r3, #SSR]
    bx lr
)";
}

// Runs both boards in the same slices of a few instructions, so that runs
// end right after a data write, between a status read and its write, and
// everywhere else: both hold the same state at every stop and send the
// same bytes. Returns what was sent.
std::string same_at_every_stop(const vboard::Image &program) {
    Board::Options with, without;
    without.console_image = false;
    Board fast(program, with), exact(program, without);
    std::string sent;
    bool served = false;
    const uint64_t slices[] = {1, 7, 97, 1009, 20011};
    for (unsigned turn = 0;; ++turn) {
        const uint64_t slice = slices[turn % std::size(slices)];
        const Board::Stop stop = fast.run(slice);
        EXPECT_EQ(stop, exact.run(slice)) << "turn " << turn;
        served |= fast.console_served();
        const std::string out = fast.take_output();
        EXPECT_EQ(out, exact.take_output()) << "turn " << turn;
        sent += out;
        EXPECT_EQ(fast.instructions(), exact.instructions()) << "turn " << turn;
        EXPECT_EQ(board_state(fast), board_state(exact)) << "turn " << turn;
        if (::testing::Test::HasFailure()) return sent;
        if (stop != Board::Stop::LIMIT) {
            EXPECT_EQ(stop, Board::Stop::INPUT_WAIT);
            break;
        }
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(fast.statistics().console.sent, exact.statistics().console.sent);
    EXPECT_EQ(fast.statistics().unhandled_accesses, exact.statistics().unhandled_accesses);
    return sent;
}

vboard::Image assembled(const testing_support::TemporaryDirectory &dir, const char *name, std::string_view text) {
    return vboard::Image::load(testing_support::assemble(dir, name, text, {.text = 0, .entry = "reset"}));
}

TEST(ConsoleImage, StoresOfEveryWidthAndValueFromFlashMatchTheIOPathAtEveryStop) {
    testing_support::TemporaryDirectory dir;
    const std::string sent = same_at_every_stop(assembled(dir, "widths", store_widths()));
    std::string expected;
    for (unsigned i = 0; i < 2048; ++i) {
        const char byte = static_cast<char>(i & 0xFF);
        expected.append(3, byte);
        if (i % 256 == 0) expected += byte;
    }
    EXPECT_EQ(sent, expected);
}

// Such reads are counted as the device's, as on the I/O path.
TEST(ConsoleImage, ConditionalAndRepeatedStatusReadsAreCountedAtEveryStop) {
    testing_support::TemporaryDirectory dir;
    const std::string sent = same_at_every_stop(assembled(dir, "odd_reads", odd_reads()));
    std::string expected;
    for (unsigned i = 0; i < 2048; ++i) expected += static_cast<char>(i & 0xFF);
    EXPECT_EQ(sent, expected);
}

}  // namespace
