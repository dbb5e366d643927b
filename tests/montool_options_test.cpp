// The tool's options for the board: the values the board takes are read
// by the same code in both programs.
#include <gtest/gtest.h>

#include "montool_session.h"

namespace {

using namespace testing_support;

// The board's values are refused by the tool as by the board, in the same
// words and before any port is opened or board started.
TEST(MontoolCommandLine, BoardValuesAreRefusedAsTheBoardRefusesThem) {
    const std::vector<std::string> bad[] = {
        {"--external-ram", "4095"}, {"--external-ram", "1G"}, {"--crystal", "0"}, {"--crystal", "48000001"}};
    for (const auto &option : bad) {
        std::vector<std::string> board = {VBOARD_PROGRAM};
        board.insert(board.end(), option.begin(), option.end());
        board.push_back(std::string(FIRMWARE_DIR) + "/firmware.elf");
        auto refused_by_board = run_command(board, "", within(10s));
        std::vector<std::string> tool = {MONTOOL_PROGRAM, "--board", "--vboard", "/no/such/vboard"};
        tool.insert(tool.end(), option.begin(), option.end());
        tool.insert(tool.end(), {"exec", "db"});
        auto refused_by_tool = run_command(tool, "", within(10s));
        EXPECT_EQ(refused_by_board.status, 2) << refused_by_board.err;
        EXPECT_EQ(refused_by_tool.status, 2) << refused_by_tool.err;
        const std::string board_said = refused_by_board.err, tool_said = refused_by_tool.err;
        ASSERT_TRUE(board_said.starts_with("vboard: ") && board_said.ends_with("; see vboard --help\n")) << board_said;
        EXPECT_EQ(tool_said, "montool: " + board_said.substr(8, board_said.size() - 8 - 20) + "; see montool --help\n");
    }
}

}  // namespace
