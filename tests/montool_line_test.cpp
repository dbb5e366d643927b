// Peers on the tool's port that are not a monitor: the tool gives up within
// seconds and says what it heard, instead of trying for most of a minute.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "montool_session.h"

namespace {

using namespace testing_support;

// A pseudo-terminal whose other side echoes what the tool sends and, all
// the while, sends random bytes of its own: a line full of noise, or a
// device that is not the board.
class NoisyPeer : public ::testing::Test {
protected:
    NoisyPeer() {
        char name[256];
        EXPECT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        path_ = name;
        peer_ = std::thread([this] { talk(); });
    }
    ~NoisyPeer() override {
        stop_ = true;
        peer_.join();
        ::close(master_);
        ::close(slave_);
    }

    void talk() {
        std::mt19937 noise(7);
        char buffer[256];
        while (!stop_) {
            pollfd ready = {master_, POLLIN, 0};
            if (::poll(&ready, 1, 2) > 0) {
                ssize_t got = ::read(master_, buffer, sizeof buffer);
                if (got > 0) (void)!::write(master_, buffer, static_cast<size_t>(got));
            }
            char byte = static_cast<char>(noise());
            (void)!::write(master_, &byte, 1);
        }
    }

    int master_ = -1, slave_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread peer_;
};

TEST_F(NoisyPeer, IsGivenUpWithinSecondsAsNoMonitor) {
    auto result = run_montool({"--port", path_, "exec", "db"}, 30s);
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(result.err, "montool: " + path_ + ": the line never falls quiet: bytes that are no monitor's answer keep "
                          "coming (noise, another program, or another bit rate?)\n");
    EXPECT_LT(result.seconds, 10.0);
}

}  // namespace
