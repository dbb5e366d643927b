// Where a save puts its bytes: the file is written whole or not at all, an
// output that fails is an error with the system's reason, and a save is
// never reported as saved when its file was not written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "montool_session.h"

namespace {

using namespace testing_support;

class MontoolSave : public MontoolOnPty {};

// The device takes the open and fails the write: the transfer ran, but no
// "saved" line follows, only the reason.
TEST_F(MontoolSave, AFullDeviceIsAFailureNotASave) {
    auto result = tool({"save", "1fff0000", "100", "/dev/full"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err, "montool: /dev/full: No space left on device\n");
}

// A save stopped half-way leaves the file as it was, with nothing beside it;
// one that completes replaces the contents and keeps the file's mode.
TEST_F(MontoolSave, AFileIsReplacedOnlyWhenTheSaveIsWhole) {
    TemporaryDirectory folder;
    const std::string file = folder / "kept.bin";
    write_file(file, "what was there");
    ::chmod(file.c_str(), 0640);
    // At the monitor's rate, so that the save is still under way.
    auto stopped = tool_interrupted_after(1500ms, {"--method", "stub", "--transfer-baud", "line", "save", "1fff0000", "10000", file});
    ASSERT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_EQ(read_file(file), "what was there");
    auto names = [&] {
        std::vector<std::string> found;
        for (const auto &entry : std::filesystem::directory_iterator(folder / "")) {
            found.push_back(entry.path().filename().string());
        }
        return found;
    };
    EXPECT_EQ(names(), std::vector<std::string>{"kept.bin"});

    auto saved = tool({"save", "1fff0000", "100", file});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(read_file(file).size(), 0x100u);
    struct stat status{};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(names(), std::vector<std::string>{"kept.bin"});
}

}  // namespace
