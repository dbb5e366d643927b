// A source faster than the realtime line (here /dev/zero) is taken at the
// line's bit rate: the board's memory stays flat however long it lasts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "build_files.h"
#include "child_process.h"

namespace {

using namespace std::chrono_literals;

long resident_after(testing_support::ChildProcess &board, std::chrono::milliseconds time) {
    auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
        board.sample_peak();
        std::this_thread::sleep_for(20ms);
    }
    return board.peak_kib();
}

TEST(InputFlood, OnARealtimeLineKeepsMemoryFlat) {
    if (testing_support::SANITIZED) GTEST_SKIP() << "the sanitizers' allocator keeps freed memory";
    testing_support::ChildProcess board({"/bin/sh", "-c",
                                         "exec \"$0\" --realtime \"$1\" </dev/zero >/dev/null",
                                         testing_support::board_program(), testing_support::firmware_path()});
    long settled = resident_after(board, 1s);
    long later = resident_after(board, 3s);
    // growing, it took 6 to 13 MiB a second
    EXPECT_LT(later - settled, 2048) << settled << " KiB after 1 s, " << later << " KiB after 4 s";
    board.send_signal(SIGTERM);
    EXPECT_TRUE(board.wait_until(std::chrono::steady_clock::now() + 5s).has_value());
}

}  // namespace
