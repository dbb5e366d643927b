// The progress bar as a user sees it on a terminal: it runs over what the
// transfer sends, so a resumed load's bar neither starts part-way full nor
// shows a rate above what the line carries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "montool_session.h"
#include "program_on_terminal.h"

namespace {

using namespace testing_support;

class MontoolProgressOnTerminal : public ProgramOnTerminal {
protected:
    MontoolProgressOnTerminal() : board_({}, REALTIME_BOARD) {}

    std::vector<std::string> tool_words(std::vector<std::string> words) const {
        words.insert(words.begin(), {MONTOOL_PROGRAM, "--stub", STUB_IMAGE, "--port", board_.path()});
        return words;
    }

    BoardOnPty board_;
};

struct Bar {
    std::string done, total;
    long percent_of_line;
};

std::vector<Bar> bars_in(const std::string &screen) {
    std::vector<Bar> bars;
    const std::regex drawn(R"(\rload \[[#.]{24}\] ([0-9.]+ K?i?B) / ([0-9.]+ K?i?B)  [0-9]+ B/s \(([0-9]+)% of the line\))");
    for (std::sregex_iterator it(screen.begin(), screen.end(), drawn), end; it != end; ++it) {
        bars.push_back({(*it)[1], (*it)[2], std::stol((*it)[3])});
    }
    return bars;
}

// 8 KiB on the target, 3 KiB of it changed in the file: the bar counts
// those 3 KiB from nothing, at no more than the line's rate.
TEST_F(MontoolProgressOnTerminal, AResumedLoadsBarCountsWhatItSends) {
    auto data = random_bytes(8192, 61);
    std::string input = test_file("progress_resume.bin", as_string(data));
    auto first = run_command(tool_words({"--method", "stub", "load", input, "--at", "1fff2000"}), "", within(60s));
    ASSERT_EQ(first.status, 0) << first.err;
    for (size_t at : {1024u, 4096u, 7000u}) data[at] ^= 0xFF;
    write_file(input, as_string(data));

    launch(tool_words({"load", input, "--at", "1fff2000", "--resume"}));
    std::string screen = expect("montool: loaded 8192 bytes");
    screen += expect("\n");
    EXPECT_EQ(wait_for_end(), 0) << screen;
    auto bars = bars_in(screen);
    ASSERT_FALSE(bars.empty()) << screen;
    for (const auto &bar : bars) {
        EXPECT_EQ(bar.total, "3072 B") << screen;
        EXPECT_LE(std::stol(bar.done), 3072) << screen;
        EXPECT_LE(bar.percent_of_line, 100) << screen;
    }
    EXPECT_THAT(screen, ::testing::HasSubstr(": 3072 sent (the rest was in place)")) << screen;
}

}  // namespace
