// Boots the shipped firmware image on a fresh virtual board for each test
// and talks to it through the console, as a user at a terminal would. After
// each test nothing may be left over: no input the firmware never read, no
// output that the test did not look at.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "board.h"
#include "build_files.h"

namespace testing_support {

inline const vboard::Image &firmware_image() {
    static const vboard::Image image = vboard::Image::load(firmware_path());
    return image;
}

inline uint32_t symbol(std::string_view name) {
    auto value = firmware_image().symbol(name);
    if (!value) {
        ADD_FAILURE() << "no symbol " << name;
        return 0;
    }
    return *value;
}

// Bytes as the monitor echoes and prints them: every "\n" of a line that
// the monitor sends goes out as CR LF.
inline std::string crlf(std::string_view text) {
    std::string wire;
    for (char ch : text) {
        if (ch == '\n') wire += '\r';
        wire += ch;
    }
    return wire;
}

class BoardTest : public ::testing::Test {
protected:
    explicit BoardTest(vboard::Board::Options options = {}) : board(firmware_image(), options) {}

    void TearDown() override {
        EXPECT_FALSE(board.input_pending()) << "input left that the firmware never read";
        EXPECT_EQ(board.take_output(), "") << "output that the test never looked at";
    }

    // Runs until the firmware waits for input and returns what it sent.
    std::string run_to_input_wait() {
        vboard::Board::Stop stop = board.run();
        EXPECT_EQ(stop, vboard::Board::Stop::INPUT_WAIT) << board.lockup_reason();
        return board.take_output();
    }

    // Types bytes and returns everything the firmware sends until it waits
    // for more.
    std::string type(std::string_view bytes) {
        board.type(bytes);
        return run_to_input_wait();
    }

    // Types one command line ending in CR and returns the firmware's answer,
    // with the echo of the line itself removed.
    std::string command(std::string_view line) {
        std::string output = type(std::string(line) + "\r");
        std::string echo = std::string(line) + "\r\n";
        EXPECT_EQ(output.substr(0, echo.size()), echo);
        return output.size() >= echo.size() ? output.substr(echo.size()) : output;
    }

    vboard::Board board;
};

// Booted to the first prompt.
class MonitorTest : public BoardTest {
protected:
    explicit MonitorTest(vboard::Board::Options options = {}) : BoardTest(options) {}
    void SetUp() override { ASSERT_EQ(run_to_input_wait(), "monitor> "); }
};

}  // namespace testing_support
