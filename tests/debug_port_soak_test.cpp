// One board through a long, rough life on its debug port and console:
// random debugger sessions (each left with a detach, or by vanishing, or
// in the middle of a run), console floods, reconnects in a hurry. After
// each round the board still answers its console, holds less than the
// memory ceiling, and ends within a second of SIGTERM, which comes while a
// debugger has it going back over the round. The draws come
// from a fixed seed, so a failure can be run again as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <thread>

#include "build_files.h"
#include "gdb_client.h"
#include "packet.h"
#include "running_program.h"

namespace {

using testing_support::RawGdbClient;
using testing_support::RunningProgram;

constexpr int LIMIT_MS = 20000;
constexpr long MEMORY_CEILING_KIB = 128 * 1024;
constexpr int ROUNDS = 3;
constexpr int SESSIONS_PER_ROUND = 12;
constexpr int PACKETS_PER_SESSION = 25;

std::string hex(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

// Packets of every kind the stub knows, with addresses where things are
// (flash, RAM, the console's registers, the bit-band alias) and anywhere.
// Writes stay in a scratch area of RAM, so that the firmware lives on.
class RandomPackets {
public:
    explicit RandomPackets(uint32_t seed) : draw_(seed) {}

    std::string next() {
        switch (pick(16)) {
        case 0: return "?";
        case 1: return "g";
        case 2: return "m" + hex(address()) + "," + hex(pick(0x2000));
        case 3: return "M" + hex(0x1fff8000 + pick(0x100)) + ",4:" + std::string(8, "0123456789abcdef"[pick(16)]);
        case 4: return "Z" + hex(pick(2)) + "," + hex(address() & ~1u) + ",2";
        case 5: return "z" + hex(pick(2)) + "," + hex(address() & ~1u) + ",2";
        case 6: return "Z" + hex(2 + pick(3)) + "," + hex(address()) + "," + hex(length());
        case 7: return "z" + hex(2 + pick(3)) + "," + hex(address()) + "," + hex(length());
        case 8: return "vCont;s";
        case 9: return "vCont;c";
        case 10: {
            uint32_t begin = pick(0x800);
            return "vCont;r" + hex(begin) + "," + hex(begin + pick(0x40));
        }
        case 11: return pick(2) ? "bs" : "bc";
        case 12: return "p" + hex(pick(0x20));
        case 13: return "qRcmd," + vboard::gdb::to_hex(std::string_view(pick(2) ? "stats" : "halt"));
        case 14: return "qXfer:memory-map:read::" + hex(pick(0x200)) + "," + hex(pick(0x400));
        default: return std::string(1, "Hq!TR"[pick(5)]);
        }
    }
    uint32_t pick(uint32_t below) { return std::uniform_int_distribution<uint32_t>(0, below - 1)(draw_); }

private:
    uint32_t address() {
        static constexpr uint32_t PLACES[] = {0x0, 0x34a, 0x1fff0000, 0x1fff8000, 0x2000fff0, 0x40038400, 0x22000000};
        return pick(4) == 0 ? static_cast<uint32_t>(draw_()) : PLACES[pick(7)] + pick(0x100);
    }
    uint32_t length() { return pick(4) == 0 ? static_cast<uint32_t>(draw_()) : 1 + pick(0x400); }

    std::mt19937 draw_;
};

class DebugPortSoak : public ::testing::Test {
protected:
    void start_board() {
        board_ = std::make_unique<RunningProgram>(std::vector<std::string>{
            VBOARD_PROGRAM, "--gdb", "0", "--on-lockup", "reset", testing_support::firmware_path()});
        ASSERT_TRUE(board_->wait_for_error_text("debug port on", LIMIT_MS)) << board_->err;
        ASSERT_TRUE(board_->wait_for_error_text("\n", LIMIT_MS)) << board_->err;
        std::smatch port;
        ASSERT_TRUE(std::regex_search(board_->err, port, std::regex("127\\.0\\.0\\.1:([0-9]+)")));
        port_ = static_cast<uint16_t>(std::stoi(port[1]));
    }

    // Packets sent without waiting for all the answers (a debugger in a
    // hurry), the replies read as they come; then a way out.
    void session(RandomPackets &packets) {
        RawGdbClient client(port_, [] {});
        ASSERT_TRUE(client.connected());
        for (int i = 0; i < PACKETS_PER_SESSION; ++i) {
            client.write(vboard::gdb::frame(packets.next()));
            if (packets.pick(3) == 0) client.write("\x03");
            client.read_some(packets.pick(3) == 0 ? 20 : 2);
        }
        switch (packets.pick(3)) {
        case 0: client.write(vboard::gdb::frame("D")); break;
        case 1: client.write(vboard::gdb::frame("vCont;c")); break;  // gone while it runs
        default: break;                                               // gone without a word
        }
        client.read_some(5);
    }

    void flood_console(RandomPackets &draws) {
        std::string junk;
        // Short dumps, unknown commands, lines cut short: nothing that
        // writes memory or jumps, which would end the firmware, not test it.
        for (int line = 0; line < 2000; ++line) {
            const uint32_t from = draws.pick(0x800);
            switch (draws.pick(3)) {
            case 0: junk += "db " + hex(from) + " " + hex(from + draws.pick(0x40)) + "\r"; break;
            case 1: junk += "xyzzy " + hex(from) + "\r"; break;
            default: junk += std::string(draws.pick(80), 'q') + "\x7f\r"; break;
            }
        }
        // The board's answers are taken meanwhile, or it would wait for
        // room to write them and never read the rest.
        std::atomic<bool> written{false};
        std::thread writer([&] {
            board_->write(junk);
            written = true;
        });
        while (!written) board_->collect_for(10);
        writer.join();
    }

    // The console still answers whatever the debugger left behind: a
    // debugger that holds the core is told to let go first.
    void expect_console_answer() {
        RawGdbClient client(port_, [] {});
        client.write(vboard::gdb::frame("D"));
        client.read_some(20);
        client.close();
        const std::string marker = "Port e000ed03 -> 41";
        const size_t seen = board_->out.size();
        board_->write(".\r\rib e000ed03\r");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LIMIT_MS);
        while (board_->out.find(marker, seen) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            board_->wait_for_output(marker, 100);
        }
        EXPECT_NE(board_->out.find(marker, seen), std::string::npos) << board_->err;
    }

    std::unique_ptr<RunningProgram> board_;
    uint16_t port_ = 0;
};

TEST_F(DebugPortSoak, RandomSessionsFloodsAndReconnectsLeaveTheBoardSmallAndStoppable) {
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RandomPackets packets(1000 + static_cast<uint32_t>(round));
        start_board();
        for (int i = 0; i < SESSIONS_PER_ROUND; ++i) {
            session(packets);
            if (i % 4 == 0) flood_console(packets);
            board_->collect_for(1);
        }
        expect_console_answer();
        board_->process().sample_peak();
        // Not in the sanitized build, whose allocator keeps freed memory.
        if (!testing_support::SANITIZED) {
            EXPECT_LT(board_->process().peak_kib(), MEMORY_CEILING_KIB);
        }
        // The signal comes while a debugger has the board going back over
        // the whole round, a replay from power-on.
        RawGdbClient going_back(port_, [] {});
        going_back.write(vboard::gdb::frame("bc"));
        going_back.read_some(50);
        board_->process().send_signal(SIGTERM);
        EXPECT_EQ(board_->wait(1000), 143) << board_->err.substr(board_->err.size() > 2000 ? board_->err.size() - 2000 : 0);
    }
}

}  // namespace
