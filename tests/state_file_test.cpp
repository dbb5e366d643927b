// The board's state in a file, as a user meets it: saved when the board
// ends (or from GDB), restored in a new board that goes on from exactly
// there, and refused in one line where it is not this board's.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "board_fixture.h"
#include "build_files.h"
#include "gdb_batch.h"
#include "program_run.h"
#include "running_program.h"
#include "temporary_directory.h"

namespace {

using ::testing::HasSubstr;
using testing_support::firmware_path;
using testing_support::run_program;
using testing_support::TemporaryDirectory;

std::string count_in(const std::string &err) {
    std::smatch found;
    return std::regex_search(err, found, std::regex("instructions executed: ([0-9]+)")) ? found[1].str() : "";
}

std::vector<char> bytes_of(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string &path, const std::vector<char> &bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class StateFile : public ::testing::Test {
protected:
    // A board that ran one line and saved its state at the prompt after it.
    void SetUp() override {
        const auto saved = run_program({"--quiet", "--stats", "--save-state", state, firmware_path()},
                                       "mw 1fff2000 cafe\r");
        ASSERT_EQ(saved.status, 0) << saved.err;
        saved_count = count_in(saved.err);
        ASSERT_NE(saved_count, "") << saved.err;
    }
    TemporaryDirectory dir;
    const std::string state = dir / "booted.state";
    std::string saved_count;
};

TEST_F(StateFile, RestoredTheBoardGoesOnFromThePromptItWasSavedAt) {
    // Nothing typed: the count is the saved one, nothing more was run.
    const auto idle = run_program({"--quiet", "--stats", "--restore-state", state, firmware_path()}, "");
    ASSERT_EQ(idle.status, 0) << idle.err;
    EXPECT_EQ(count_in(idle.err), saved_count);
    EXPECT_EQ(idle.out, "") << "no boot: the board is at the prompt already";

    const auto shown = run_program({"--quiet", "--restore-state", state, firmware_path()}, "dw 1fff2000 1fff2003\r");
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, testing_support::crlf("dw 1fff2000 1fff2003\n1fff2000: 0000cafe                              "
                                               "....            \nmonitor> "));
}

// One line each, the board not started, and the file left as it was.
TEST_F(StateFile, AFileThatIsNotThisBoardsIsRefusedInOneLine) {
    const std::vector<char> good = bytes_of(state);
    struct Case {
        const char *name;
        std::function<void(std::vector<char> &)> change;
        const char *said;
    };
    const Case cases[] = {
        {"a byte changed", [](std::vector<char> &bytes) { bytes[bytes.size() / 2] ^= 0x40; }, "damaged"},
        {"cut short", [](std::vector<char> &bytes) { bytes.resize(bytes.size() - 100); }, "damaged"},
        {"another version", [](std::vector<char> &bytes) { bytes[8] = 9; }, "format version 9; this board reads version 1"},
        {"no state file", [](std::vector<char> &bytes) { bytes.assign(64, 'x'); }, "not a board state file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> bytes = good;
        c.change(bytes);
        const std::string path = dir / "changed.state";
        write_bytes(path, bytes);
        const auto run = run_program({"--quiet", "--restore-state", path, firmware_path()}, "dw 1fff2000 1fff2003\r");
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr(c.said)) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
    const auto other = run_program({"--quiet", "--restore-state", state, FLASH_ROUTINES_ELF}, "");
    EXPECT_EQ(other.status, 1);
    EXPECT_THAT(other.err, HasSubstr("of another firmware image")) << other.err;
    const auto bigger = run_program({"--quiet", "--external-ram", "64K", "--restore-state", state, firmware_path()}, "");
    EXPECT_EQ(bigger.status, 1);
    EXPECT_THAT(bigger.err, HasSubstr("another crystal or external RAM")) << bigger.err;
}

TEST_F(StateFile, NothingIsWrittenOverAFileThatIsThere) {
    const std::vector<char> before = bytes_of(state);
    const auto run = run_program({"--quiet", "--save-state", state, firmware_path()}, "mw 1fff2000 beef\r");
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(state + " exists; nothing is written over it")) << run.err;
    EXPECT_EQ(run.out, "") << "refused before the board ran";
    EXPECT_EQ(bytes_of(state), before);
}

// GDB's monitor command saves the moment the debugger stopped at: here
// the read of the first byte after the line, and a new board goes on from
// there with the line's work done and the same count.
TEST_F(StateFile, SavedFromGdbWhereItStoppedAndRestoredThere) {
    testing_support::RunningProgram board({VBOARD_PROGRAM, "--quiet", "--gdb", "0", "--gdb-wait", firmware_path()});
    board.write("mw 1fff2000 cafe\r");
    ASSERT_TRUE(board.wait_for_error_text("core held at reset", 20000)) << board.err;
    std::smatch port;
    ASSERT_TRUE(std::regex_search(board.err, port, std::regex("127\\.0\\.0\\.1:([0-9]+)")));
    const std::string from_gdb = dir / "at-the-break.state";
    // One read for each of the line's 17 bytes, then the next line's first.
    auto gdb = testing_support::start_gdb_batch(
        port[1], {"break serial_recv_byte", "ignore 1 17", "continue", "monitor save-state " + from_gdb,
                  "monitor save-state " + from_gdb, "monitor stats", "detach"},
        "", "remote");
    ASSERT_EQ(gdb->wait(20000), 0) << gdb->out << gdb->err;
    const std::string out = gdb->out + gdb->err;
    EXPECT_THAT(out, HasSubstr("state saved to " + from_gdb + "\n")) << out;
    EXPECT_THAT(out, HasSubstr("the file exists (nothing written over it)")) << out;
    board.close_input();
    board.wait(20000);

    const auto shown = run_program({"--quiet", "--restore-state", from_gdb, firmware_path()}, "dw 1fff2000 1fff2003\r");
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, testing_support::crlf("dw 1fff2000 1fff2003\n1fff2000: 0000cafe                              "
                                               "....            \nmonitor> "));
}

}  // namespace
