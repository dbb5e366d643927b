// The link script's guards: the image's own objects link again into exactly
// the shipped image, and one variable or one byte too many stops the link
// with a message that says what is wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "build_files.h"
#include "program_run.h"
#include "temporary_directory.h"

using ::testing::HasSubstr;

namespace {

using testing_support::file_contents;
using testing_support::firmware_objects_dir;
using testing_support::run_command;

class LinkScript : public ::testing::Test {
protected:
    // Links the image's objects in the build's order, with the C source
    // extra after them when there is one.
    testing_support::ProgramRun link(const std::string &extra) {
        std::vector<std::string> argv = {ARM_GCC, "-mcpu=cortex-m3", "-mthumb", "-Os", "-nostdlib",
                                         "-nostartfiles", "-Wl,--no-warn-rwx-segments", "-T", LINK_SCRIPT};
        for (const char *unit : {"startup", "board_setup", "monitor", "serial", "lib", "main"}) {
            argv.push_back(firmware_objects_dir() + "/" + unit + ".o");
        }
        if (!extra.empty()) {
            std::ofstream(dir_ / "extra.c") << extra;
            argv.push_back(dir_ / "extra.c");
        }
        argv.insert(argv.end(), {"-o", dir_ / "image.elf"});
        return run_command(argv, "");
    }

    testing_support::TemporaryDirectory dir_;
};

TEST_F(LinkScript, ObjectsLinkAgainIntoTheShippedImage) {
    auto linked = link("");
    ASSERT_EQ(linked.status, 0) << linked.err;
    EXPECT_EQ(linked.err, "");
    auto copied = run_command({ARM_OBJCOPY, "-O", "binary", dir_ / "image.elf", dir_ / "image.bin"}, "");
    ASSERT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(file_contents(dir_ / "image.bin"), file_contents(testing_support::firmware_file("firmware.bin")));
}

struct OverBudget {
    const char *source;
    const char *message;
};

class LinkRefuses : public LinkScript, public ::testing::WithParamInterface<OverBudget> {};

TEST_P(LinkRefuses, WithAMessageSayingWhy) {
    auto linked = link(GetParam().source);
    EXPECT_NE(linked.status, 0);
    EXPECT_THAT(linked.err, HasSubstr(std::string("ld: ") + GetParam().message + "\n")) << linked.err;
}

INSTANTIATE_TEST_SUITE_P(
    Guards, LinkRefuses,
    ::testing::Values(
        OverBudget{"const char table[2048] __attribute__((used)) = {1};", "the flash image must fit in 2 KiB"},
        OverBudget{"int counter __attribute__((used)) = 1;",
                   "the monitor keeps no initialised data: .data must be empty"},
        OverBudget{"int counter __attribute__((used));",
                   "the monitor keeps no zero-initialised data: .bss must be empty"}));

}  // namespace
