// What the program tells the shell: one line and status 2 for a wrong
// command line, 1 when a file or the console output cannot be written, 3
// for a lockup, 128 + the signal when stopped; never 0 by accident.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>

#include <fstream>

#include "board_fixture.h"
#include "child_process.h"
#include "program_run.h"
#include "temporary_directory.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Splits an option string at its spaces.
std::vector<std::string> words(const std::string &text) {
    // Only a token of exactly two quotes is special: stream extraction cannot yield an empty word,
    // so '' stands for one. "--trace ''" becomes the two arguments "--trace" and "". No other
    // quoting is understood, so an option value with a space in it has to go to run_program
    // directly.
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) result.push_back(word == "''" ? "" : word);
    return result;
}

// The firmware path goes last, after the options, so a table row holds options alone. Tests that
// need no image, or a different one, call run_program themselves.
ProgramRun run(const std::string &options, std::string_view input) {
    std::vector<std::string> args = words(options);
    args.push_back(firmware_path());
    return run_program(args, input);
}

// A shell command line, for the redirections a test needs: a full device,
// a closed descriptor, a reader that has gone.
ProgramRun run_shell(const std::string &command, std::string_view input = "") {
    return run_command({"/bin/sh", "-c", command}, input);
}

// The parts are joined unquoted and split again by the shell, so neither path may hold spaces or
// characters the shell treats specially.
std::string board_command(const std::string &options) {
    return board_program() + " " + options + " " + firmware_path();
}

// GoogleTest builds a new fixture object for each test, so files made under dir_ are not shared
// between tests.
class PipedProgram : public ::testing::Test {
protected:
    TemporaryDirectory dir_;
};

// The message leaves out both the prefix and the closing "; see vboard --help", which the test
// adds to every row.
struct UsageCase {
    const char *options;
    const char *message;  // the one line on standard error, after "vboard: "
};

class UsageError : public ::testing::TestWithParam<UsageCase> {};

// The input is empty, so a command line accepted by mistake would meet end of input and exit 0,
// failing the status check. Empty standard output shows that the firmware never got as far as its
// prompt. Standard error is compared whole, so a second line or a stray notice fails too.
TEST_P(UsageError, ExitsTwoWithOneLineNamingTheOption) {
    ProgramRun result = run(GetParam().options, "");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string("vboard: ") + GetParam().message + "; see vboard --help\n");
}

// Many rows sit just past a limit: 18446744073709551616 is 2^64, one more than 64 bits hold, and
// must still be called out of range, not "not a number". 0x20001000 is one 4 KiB page above
// 536870912 (0x20000000), so it passes the page check and fails on range alone. Values are quoted
// as typed, 1T staying 1T. Rows about a dependent option's value also give the option it requires,
// with /dev/null as its file, so that the missing requirement is not what gets reported.
INSTANTIATE_TEST_SUITE_P(
    Options, UsageError,
    ::testing::Values(
        UsageCase{"--crystal abc", "--crystal: 'abc' is not a number"},
        UsageCase{"--crystal 999999", "--crystal: 999999 is out of range (1000000 to 48000000 Hz)"},
        UsageCase{"--idle-limit 0", "--idle-limit: 0 is out of range (1 to 281474976710656 instructions)"},
        UsageCase{"--idle-limit 18446744073709551616",
                  "--idle-limit: 18446744073709551616 is out of range (1 to 281474976710656 instructions)"},
        UsageCase{"--idle-limit -1", "--idle-limit: '-1' is not a number"},
        UsageCase{"--external-ram 1", "--external-ram: 1 is not a whole number of 4 KiB pages"},
        UsageCase{"--external-ram 0x20001000", "--external-ram: 0x20001000 is out of range (0 to 536870912 bytes)"},
        UsageCase{"--external-ram 1T", "--external-ram: 1T is out of range (0 to 536870912 bytes)"},
        UsageCase{"--external-ram 1P",
                  "--external-ram: '1P' is not a number (write it as 65536, 0x10000 or 64K)"},
        UsageCase{"--garble-received -1", "--garble-received: '-1' is not a number"},
        UsageCase{"--drop-sent 4294967296", "--drop-sent: 4294967296 is out of range (0 to 4294967295)"},
        UsageCase{"--gdb abc", "--gdb: 'abc' is not a number"},
        UsageCase{"--gdb 65536", "--gdb: 65536 is out of range (0 to 65535)"},
        UsageCase{"--vcd /dev/null --vcd-limit 2T", "--vcd-limit: 2T is out of range (4096 to 1099511627776 bytes)"},
        UsageCase{"--trace ''", "--trace: the file name is empty"},
        UsageCase{"--trace-polls collapse", "--trace-polls requires --trace"},
        UsageCase{"--trace /dev/null --trace-polls some", "--trace-polls: 'some' is neither all nor collapse"},
        UsageCase{"--vcd ''", "--vcd: the file name is empty"},
        UsageCase{"--vcd-limit 1M", "--vcd-limit requires --vcd"},
        UsageCase{"--vcd /dev/null --vcd-limit 4095", "--vcd-limit: 4095 is out of range (4096 to 1099511627776 bytes)"},
        UsageCase{"--on-lockup never", "--on-lockup: 'never' is none of exit, wait, reset"},
        UsageCase{"--pty-link /tmp/x", "--pty-link requires --pty"},
        UsageCase{"--pty --pty-link ''", "--pty-link: the path is empty"},
        UsageCase{"--flash ''", "--flash: the file name is empty"},
        UsageCase{"--coverage ''", "--coverage: the file name is empty"},
        UsageCase{"--semihosting --semihosting-input ''", "--semihosting-input: the file name is empty"},
        UsageCase{"--wait-client", "--wait-client requires --pty"},
        UsageCase{"--frobnicate", "The following argument was not expected: --frobnicate"}));

// The largest limit the help gives is written as the help writes it.
TEST_F(PipedProgram, VcdLimitTakesATebibyte) {
    // 1T is 2^40 = 1099511627776, the upper bound itself, so this shows that the range includes
    // its end; the usage table has 2T refused. With --quiet and empty input, a good run leaves
    // standard error empty.
    ProgramRun result = run_program({"--quiet", "--vcd", dir_ / "up-to-1T.vcd", "--vcd-limit", "1T", firmware_path()}, "");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

// A crystal the board takes but the chip could not run from is said.
TEST(ProgramOptions, CrystalAboveWhatTheChipRunsAtIsSaid) {
    // The expected clock is 36 times the crystal: 48000000 * 36 = 1728000000. The message is a
    // notice only, so the run still ends with 0.
    ProgramRun result = run_program({"--crystal", "48000000", firmware_path()}, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("vboard: the master clock, 1728000000 Hz, is above the chip's 144000000 Hz"),
              std::string::npos)
        << result.err;
    // The same run with the default crystal is the control: a notice printed every time would pass
    // the check above but fail here.
    ProgramRun usual = run_program({firmware_path()}, "");
    EXPECT_EQ(usual.err.find("above the chip's"), std::string::npos) << usual.err;
}

// Calls run_program because run() would add the firmware path, the very argument that has to be
// absent.
TEST(ProgramExit, MissingImageIsAUsageError) {
    ProgramRun result = run_program({}, "");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "vboard: image is required; see vboard --help\n");
}

// The command line is well formed and only the file is missing, hence status 1 and not 2. Just the
// start of the message is compared, leaving the reason after the path open.
TEST_F(PipedProgram, ImageThatCannotBeReadExitsOne) {
    ProgramRun result = run_program({dir_ / "none.elf"}, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, StartsWith("vboard: " + dir_ / "none.elf" + ": ")) << result.err;
}

// Exactly the pages asked for are mapped, in any of the ways to write a size.
TEST(ProgramOptions, ExternalRamSizeIsMappedToTheByte) {
    // All four spellings mean 8192 bytes, two 4 KiB pages at 0x60000000 to 0x60001FFF. The first
    // db reads up to the last mapped byte and must succeed; the second starts one byte later and
    // must fault, which ends the run with status 3.
    for (const char *size : {"8192", "0x2000", "8K", "8k"}) {
        ProgramRun result = run(std::string("--quiet --external-ram ") + size, "db 60001ff0 60001fff\rdb 60002000\r");
        EXPECT_EQ(result.status, 3) << size;
        // The last line breaks off after "60002000: " because the firmware has already sent the
        // address when its first read faults. Output sent before a lockup must therefore still
        // reach standard output.
        EXPECT_EQ(result.out, "monitor> db 60001ff0 60001fff\r\n"
                              "60001ff0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00   ................\r\n"
                              "monitor> db 60002000\r\n"
                              "60002000: ")
            << size;
        EXPECT_THAT(result.err, HasSubstr("bus fault reading 0x60002000")) << result.err;
    }
}

// The signal rows are 128 plus the signal number: 1 for SIGHUP, 2 for SIGINT, 15 for SIGTERM. The
// first four strings are only the beginnings of their lines, so the wording after them may change
// freely.
TEST(ProgramOptions, HelpListsEveryExitStatusAndVersionNamesTheProgram) {
    ProgramRun help = run_program({"--help"}, "");
    EXPECT_EQ(help.status, 0);
    for (const char *line : {"  0    done: end of input, quit", "  1    failed: a file cannot be read or written",
                             "  2    usage: a wrong option", "  3    vboard: the core is locked up;",
                             "  129  hung up (SIGHUP)\n", "  130  interrupted (SIGINT, Ctrl-C)\n",
                             "  143  terminated (SIGTERM)\n"}) {
        EXPECT_THAT(help.out, HasSubstr(line)) << line;
    }
    for (const char *option : {"--pty-link", "--wait-client", "--on-lockup", "--quiet", "--trace-polls"}) {
        EXPECT_THAT(help.out, HasSubstr(option)) << option;
    }
    ProgramRun version = run_program({"--version"}, "");
    EXPECT_EQ(version.status, 0);
    // The engine's version is asked for at run time, so a different engine needs no edit here; the
    // program's own 1.0.0 is spelled out and has to change together with the program.
    EXPECT_EQ(version.out, "vboard 1.0.0, engine " + vboard::Core::engine_version() + "\n");
}

// The redirections are shell text put after the firmware path. The message is the whole of
// standard error but for the "vboard: " prefix and the newline.
struct OutputCase {
    const char *options;
    const char *redirections;
    const char *message;
};

class OutputError : public ::testing::TestWithParam<OutputCase> {};

// With exec the board takes the shell's place, so the status is the board's own. The dump of 0 to
// 3fff gives it plenty to write, and the exact comparison of standard error means the failure may
// be reported only once.
TEST_P(OutputError, IsReportedAndFailsTheRun) {
    ProgramRun result = run_shell(
        "exec " + board_command(std::string("--quiet ") + GetParam().options) + " " + GetParam().redirections,
        "dw 0 3fff\r");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string("vboard: ") + GetParam().message + "\n");
}

// On Linux /dev/full refuses every write with "No space left on device", while >&- starts the
// board with no descriptor 1 at all. In the last row the console output can be written and only
// the trace fails, which must fail the run just the same.
INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputError,
    ::testing::Values(OutputCase{"", ">/dev/full", "cannot write the console output: No space left on device"},
                      OutputCase{"", ">&-", "standard output is closed; the console has nowhere to go"},
                      OutputCase{"--trace /dev/full", "",
                                 "cannot write the trace to /dev/full: No space left on device"}));

TEST_F(PipedProgram, ClosedPipeIsReportedWhateverSigpipeWasSetTo) {
    // The reader is gone before the dump is half out. Under the default
    // SIGPIPE the board would otherwise die silently with 141.
    for (const char *disposition : {"trap \"\" PIPE", "trap - PIPE"}) {
        // A pipeline's status is that of its last command, here true, so the board's own status is
        // saved to a file from inside the parentheses. An ignored signal stays ignored in programs
        // the shell starts, which is how each trap reaches the board. The dump covers 256 KiB of
        // memory, and its text is far more than a pipe holds, so the board is still writing after
        // true has gone.
        ProgramRun result = run_shell(std::string("(") + disposition + "; " + board_command("--quiet") +
                                          "; echo $? >" + dir_ / "status" + ") | true",
                                      "dw 0 3ffff\r");
        EXPECT_EQ(file_contents(dir_ / "status"), "1\n") << disposition;
        EXPECT_EQ(result.err, "vboard: cannot write the console output: Broken pipe\n") << disposition;
    }
}

// One prompt and status 0 show that the firmware ran and that the missing descriptor was not taken
// for a read error.
TEST(ProgramInput, ClosedStandardInputIsEndOfInput) {
    ProgramRun result = run_shell("exec " + board_command("") + " <&-");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "monitor> ");
}

// The first run shows that --quiet leaves nothing on standard error after a normal end. The second
// uses "g 100", the command these tests use to lock up the core, and its report must come through
// in spite of --quiet.
TEST(ProgramOptions, QuietLeavesOutNoticesButNotTheLockup) {
    ProgramRun clean = run("--quiet", "q\r");
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.err, "");
    ProgramRun locked = run("--quiet", "g 100\r");
    EXPECT_EQ(locked.status, 3);
    EXPECT_THAT(locked.err, StartsWith("vboard: lockup: usage fault: invalid state")) << locked.err;
}

// The input is "g 100", a spare CR, then "q". The reset takes one byte, and the spare CR is there
// so that this byte is not the q. Had it survived, the new prompt would have answered it with an
// empty line before "q"; the exact output rules that out.
TEST(ProgramLockup, LockupResetOnAPipeGoesOnWithTheRestOfTheInput) {
    // The byte already in the receiver when the core locked up goes with
    // the reset, as on the chip: here the spare CR.
    // The loss is said, and counted apart from overruns.
    ProgramRun result = run("--quiet --stats --on-lockup reset", "g 100\r\rq\r");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "monitor> g 100\r\nmonitor> q\r\nmonitor> ");
    EXPECT_THAT(result.err,
                HasSubstr("\nvboard: console input lost: the reset cleared a byte the firmware had not read from "
                          "the receive register; said once, --stats counts every loss\n"))
        << result.err;
    EXPECT_THAT(result.err, HasSubstr("\nvboard: console bytes lost to overrun: 0, to a reset: 1, dropped"))
        << result.err;
}

// Firmware that locks up on its way to the prompt would only do so again.
TEST(ProgramLockup, LockupBeforeAnyInputIsNotResetForEver) {
    // A limit of 20 instructions is too low for the firmware's start-up, so the lockup comes
    // before the prompt and would come again after every reset. The board has to give up with
    // status 3 although reset was asked for. The pc and function name belong to the built
    // firmware, so a change to its start-up code can alter this line.
    ProgramRun result = run("--on-lockup reset --idle-limit 20", "q\r");
    EXPECT_EQ(result.status, 3);
    EXPECT_THAT(result.err, StartsWith("vboard: lockup: no peripheral access for 20 instructions at pc 0x00000150 "
                                       "(board_setup)\n"))
        << result.err;
    EXPECT_TRUE(result.err.ends_with(
        "\nvboard: the lockup came before any console input since the reset; resetting would only repeat it\n"))
        << result.err;
}

// Stopped while it waits for input that is still to come on an open pipe.
class StopSignal : public ::testing::TestWithParam<std::pair<int, int>> {};

// The child's input pipe is left open, so the board cannot end by itself. Waiting for the prompt
// makes sure that the signal finds the firmware running and not the program still starting. The
// five seconds are only an upper limit for a board that does not stop.
TEST_P(StopSignal, EndsTheBoardWithItsStatus) {
    const auto [signal_number, expected] = GetParam();
    ChildProcess board({board_program(), firmware_path()});
    std::string seen;
    EXPECT_TRUE(read_until(board.output(), "monitor> ", seen));
    board.send_signal(signal_number);
    EXPECT_EQ(board.wait_until(std::chrono::steady_clock::now() + 5s), expected);
}

// Each pair is a signal and 128 plus its number: 2 gives 130, 15 gives 143, 1 gives 129.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}));

// Asked to wait, a board on a pipe stays locked up past the end of its
// input, until it is stopped.
TEST(ProgramLockup, WaitOnAPipeLastsUntilASignal) {
    ChildProcess board({board_program(), "--on-lockup", "wait", firmware_path()});
    const std::string typed = "g 100\r";
    // This is an assertion because without the whole command there is no lockup, and the rest
    // would test nothing.
    ASSERT_EQ(::write(board.input(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    board.close_input();
    std::string messages;
    EXPECT_TRUE(read_until(board.errors(), "vboard: lockup: ", messages));
    // No status after 300 ms means the board is still running, although it has locked up and its
    // input has ended. The lockup message is awaited first, so this time is not spent on start-up.
    EXPECT_EQ(board.wait_until(std::chrono::steady_clock::now() + 300ms), std::nullopt);
    board.send_signal(SIGTERM);
    // The signal decides the status: 143, not the 3 that a lockup gives when the board exits by
    // itself.
    EXPECT_EQ(board.wait_until(std::chrono::steady_clock::now() + 5s), 143);
}

}  // namespace
