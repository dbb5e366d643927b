// The host tool as users meet it: build/montool on the virtual board's
// pseudo-terminal with the line in realtime, loading, saving and running
// programs; on a line that loses bytes; and refusing bad files and bad
// ports with their exit statuses before it sends anything.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "hex_text.h"
#include "image_files.h"
#include "montool_session.h"
#include "memory_image.h"
#include "program_on_terminal.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

class MontoolRoundTrip : public RoundTripOnPty {};

// Loaded as raw binary, saved back in each format and read with the
// format's own reader.
TEST_P(MontoolRoundTrip, LoadedDataComesBackInEveryFormat) {
    const RoundTrip &trip = GetParam();
    auto loaded = load(std::string(trip.name) + ".bin");
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(loaded.out, "");
    EXPECT_THAT(loaded.err, HasSubstr("montool: loaded " + std::to_string(trip.size) + " bytes")) << loaded.err;
    for (const char *format : {"bin", "ihex", "srec"}) {
        SCOPED_TRACE(format);
        std::string output = temp_path(std::string(trip.name) + "." + format);
        auto saved = tool({"save", address(), size(), output, "--format", format});
        ASSERT_EQ(saved.status, 0) << saved.err;
        expect_saved_back(output, *montool::format_by_name(format));
    }
    expect_monitor_answers();
}

INSTANTIATE_TEST_SUITE_P(Sizes, MontoolRoundTrip,
                         ::testing::Values(RoundTrip{"OneByteOdd", 1, 0x1FFF0101},
                                           RoundTrip{"ThreeBytesAcrossAWord", 3, 0x1FFF2003},
                                           RoundTrip{"FourKiBAligned", 4096, 0x1FFF4000},
                                           RoundTrip{"FourKiBAndOneOdd", 4097, 0x2000A001}),
                         [](const auto &info) { return std::string(info.param.name); });

class MontoolAtTheUsualRate : public MontoolOnPty {
protected:
    MontoolAtTheUsualRate() : MontoolOnPty({}) {}
};

// A routine built for the board, loaded from its ELF file and started at
// its entry point; what it stored is read back with the monitor's dump.
TEST_F(MontoolAtTheUsualRate, ElfRoutineRunsWithGo) {
    auto loaded = tool({"load", STORE_ARGUMENT_ELF, "--verify", "--go", "1234"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    auto result = tool({"exec", "dw 1fff2100 1fff2107"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, word_dump_line(0x1FFF2100, {0x1234, 0x1235}));
}

// Code that never returns: the tool waits its time and says so.
TEST_F(MontoolAtTheUsualRate, CallThatNeverReturnsIsALockUp) {
    std::string spin = test_file("spin.bin", "\xfe\xe7");  // b .
    ASSERT_EQ(tool({"load", spin, "--at", "1fff3000"}).status, 0);
    auto run = tool({"run", "1fff3001", "--wait", "1"});
    EXPECT_EQ(run.status, 4);
    EXPECT_THAT(run.err, HasSubstr("montool: no prompt after the call at 0x1fff3001")) << run.err;
}

TEST_F(MontoolAtTheUsualRate, InterruptLeavesWith130) {
    // Long enough to be under way after 1.5 s even through the loader stub,
    // at the monitor's own rate.
    std::string input = test_file("interrupted.bin", as_string(random_bytes(16 * 1024, 7)));
    auto result = tool_interrupted_after(1500ms, {"load", input, "--at", "1fff0000", "--transfer-baud", "line"});
    EXPECT_EQ(result.status, 130) << result.err;
    EXPECT_THAT(result.err, HasSubstr("montool: interrupted")) << result.err;
}

// Each signal that asks the tool to stop gives the status a shell reports
// for it, the same as the board's for the same signal.
struct StopCase {
    int signal_number;
    int status;
    const char *message;
};

class MontoolStopped : public MontoolAtTheUsualRate, public ::testing::WithParamInterface<StopCase> {};


TEST_P(MontoolStopped, InTheMiddleOfALoadLeavesWithTheSignalsStatus) {
    const StopCase stop = GetParam();
    // Long enough to be under way after 1.5 s even through the loader stub,
    // at the monitor's own rate.
    std::string input = test_file("stopped.bin", as_string(random_bytes(16 * 1024, 9)));
    auto words = on_the_board({"load", input, "--at", "1fff0000", "--transfer-baud", "line"});
    words.insert(words.begin(), {MONTOOL_PROGRAM, "--stub", STUB_IMAGE});
    ChildProcess loading(words);
    std::this_thread::sleep_for(1500ms);
    loading.send_signal(stop.signal_number);
    EXPECT_EQ(loading.wait_until(std::chrono::steady_clock::now() + 10s), stop.status);
    std::string err;
    read_until(loading.errors(), "\n", err, 1s);
    EXPECT_EQ(err, std::string("montool: ") + stop.message + "\n");
    auto after = tool({"exec", "mw 1fff0000 cafe", "dw 1fff0000 1fff0003"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, word_dump_line(0x1FFF0000, {0xCAFE}));
}

INSTANTIATE_TEST_SUITE_P(Signals, MontoolStopped,
                         ::testing::Values(StopCase{SIGTERM, 143, "terminated"}, StopCase{SIGHUP, 129, "hung up"}),
                         [](const auto &info) { return std::to_string(info.param.status); });

// The product goes to a reader that went away: an output error with its
// message and status 1, not a silent death by SIGPIPE (141).
TEST_F(MontoolAtTheUsualRate, ExecIntoAClosedPipeIsAnOutputError) {
    std::string status_file = temp_path("exec-status");
    std::string command = std::string("(") + MONTOOL_PROGRAM;
    for (const auto &word : on_the_board({"exec", "dw 1fff0000 1fff03ff"})) command += " '" + word + "'";
    command += "; echo $? >" + status_file + ") | true";
    auto result = run_command({"/bin/sh", "-c", command}, "", within(60s));
    EXPECT_EQ(file_contents(status_file), "1\n") << result.err;
    EXPECT_EQ(result.err, "montool: cannot write standard output: Broken pipe\n");
}

// Whether a process is gone, or only a zombie waiting for its new parent.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t state = text.rfind(") ");
    return text.empty() || state == std::string::npos || text[state + 2] == 'Z';
}

// However the tool ends, SIGKILL included, the board it started ends too.
TEST(MontoolOwnBoard, EndsWhenTheToolIsKilled) {
    std::string input = test_file("killed.bin", as_string(random_bytes(4096, 11)));
    ChildProcess tool({MONTOOL_PROGRAM, "--stub", STUB_IMAGE, "--vboard", VBOARD_PROGRAM, "--image",
                       std::string(FIRMWARE_DIR) + "/firmware.elf", "--board", "load", input, "--at", "1fff0000",
                       "--", "--realtime"});
    pid_t board = -1;
    for (int i = 0; i < 100 && board < 0; ++i) {
        std::this_thread::sleep_for(50ms);
        std::ifstream children("/proc/" + std::to_string(tool.pid()) + "/task/" + std::to_string(tool.pid()) +
                               "/children");
        children >> board;
        if (!children) board = -1;
    }
    ASSERT_GT(board, 0) << "the tool started no board";
    std::this_thread::sleep_for(300ms);
    tool.kill();
    bool ended = false;
    for (int i = 0; i < 100 && !(ended = process_ended(board)); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ended) << "board " << board << " runs on";
    if (!ended) ::kill(board, SIGKILL);
}

// A line the monitor refuses fails the run where it came: what came back so
// far is printed, the lines after it are not sent.
TEST_F(MontoolAtTheUsualRate, ExecStopsAtALineTheMonitorRefuses) {
    auto result = tool({"exec", "mw 1fff0000 1", "x", "mw 1fff0000 2"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "error.\n");
    EXPECT_EQ(result.err, "montool: the monitor answered \"error.\" to \"x\"\n");
    auto after = tool({"exec", "dw 1fff0000 1fff0003"});
    EXPECT_EQ(after.out, word_dump_line(0x1FFF0000, {1}));
}

// With no retries allowed the tool gives up at the first damaged line, and
// says it tried once.
class MontoolOnABadLine : public MontoolOnPty {
protected:
    MontoolOnABadLine() : MontoolOnPty({"--crystal", FAST_CRYSTAL, "--garble-received", "40"}) {}
};

TEST_F(MontoolOnABadLine, WithoutRetriesGivesUpAfterOneTry) {
    std::string input = test_file("bad-line.bin", as_string(random_bytes(512, 5)));
    auto result = tool({"--retries", "0", "--method", "commands", "load", input, "--at", "1fff0000"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(std::regex_search(result.err, std::regex("failed once; giving up\n"))) << result.err;
}

// The stub the tool was given must be one: a missing file named by --stub,
// or a file that is not a stub, is refused before anything is sent; the
// default stub missing costs speed, and the tool says so.
TEST_F(MontoolAtTheUsualRate, AStubThatIsNotThereOrIsNoStubIsSaid) {
    std::string input = test_file("needs-stub.bin", as_string(random_bytes(1024, 13)));
    std::string text = test_file("notes.txt", std::string(600, 'x'));
    std::vector<std::string> load = {"load", input, "--at", "1fff1000"};
    for (const auto &[stub, said] : {std::pair{std::string("/no/such/stub.bin"),
                                               std::string("/no/such/stub.bin: no loader stub there")},
                                     std::pair{text, text + ": not a loader stub"}}) {
        auto words = on_the_board(load);
        words.insert(words.begin(), {MONTOOL_PROGRAM, "--stub", stub});
        auto refused = run_command(words, "", within(30s));
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_EQ(refused.err.rfind("montool: " + said, 0), 0u) << refused.err;
    }
    // A copy of the tool with no stub beside it.
    TemporaryDirectory alone;
    std::filesystem::copy_file(MONTOOL_PROGRAM, alone / "montool");
    auto words = on_the_board(load);
    words.insert(words.begin(), alone / "montool");
    auto slower = run_command(words, "", within(60s));
    EXPECT_EQ(slower.status, 0) << slower.err;
    EXPECT_EQ(slower.err.rfind("montool: no loader stub at " + alone / "stub.bin" + " (give --stub PATH); this "
                               "transfer uses the monitor's commands, about four times slower\n",
                               0),
              0u)
        << slower.err;
}

// A rate above what the line carries says the line is not what the tool
// was told: here the board runs at 38400 bit/s and the tool is told 9600.
TEST_F(MontoolAtTheUsualRate, ARateAboveTheLinesIsDoubted) {
    std::string input = test_file("fast.bin", as_string(random_bytes(4096, 17)));
    auto words = on_the_board({"--method", "stub", "--transfer-baud", "line", "load", input, "--at", "1fff1000"});
    words.insert(words.begin() + 4, {"--baud", "9600"});
    auto result = run_montool(words);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("\nmontool: that is more than a 9600 bit/s line carries: the line runs at another "
                              "rate (give --baud or --crystal)"),
              std::string::npos)
        << result.err;
}

// The command line as users write it: each fault named in one line, the
// tool's own options after the subcommand too, and a version.
TEST(MontoolCommandLine, FaultsAreNamedAndOptionsGoAnywhere) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string err;
    } cases[] = {
        {{"--foo"}, 2, "montool: The following argument was not expected: --foo; see montool --help\n"},
        {{"--port", "x", "bogus"}, 2, "montool: The following argument was not expected: bogus; see montool --help\n"},
        {{}, 2, "montool: a subcommand is required: console, load, save, verify, run or exec; see montool --help\n"},
        {{"exec", "db", "--port", "/dev/no-such-port"}, 3, "montool: /dev/no-such-port: no such port"},
        {{"--baud", "0", "--port", "/dev/no-such-port", "exec", "db"}, 2,
         "montool: --baud: 0 is out of range (300 to 4000000 bit/s); see montool --help\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {MONTOOL_PROGRAM};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        auto result = run_command(argv, "", within(30s));
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
    }
    auto version = run_command({MONTOOL_PROGRAM, "--version"}, "", within(10s));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "montool 1.0.0\n");
}

// A dump the tool was interrupted in runs on at the monitor, which cannot be
// stopped: the next run says the monitor is busy, instead of waiting the
// dump out and then calling it silent.
TEST_F(MontoolAtTheUsualRate, AMonitorStillDumpingIsBusyNotSilent) {
    auto interrupted = tool_interrupted_after(1000ms, {"exec", "db 0 ffff"});
    ASSERT_EQ(interrupted.status, 130) << interrupted.err;
    auto words = on_the_board({"exec", "dw 0 3"});
    words.insert(words.begin(), {MONTOOL_PROGRAM, "--stub", STUB_IMAGE});
    auto next = run_command(words, "", within(30s));
    EXPECT_EQ(next.status, 3) << next.err;
    EXPECT_EQ(next.err, "montool: " + board_.path() + ": the monitor is still sending (a long dump an earlier "
                        "command started?): wait until it is done, or reset the board\n");
}

// The tool's own board: one invocation, with the result for programs.
TEST(MontoolOwnBoard, LoadsVerifiesAndReportsInJson) {
    std::string input = test_file("json.bin", as_string(random_bytes(64, 3)));
    auto result = run_montool({"--json", "--vboard", VBOARD_PROGRAM, "--image", std::string(FIRMWARE_DIR) + "/firmware.elf",
                           "--board", "load", input, "--at", "1fff0003", "--verify", "--", "--realtime"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::regex_match(result.out, std::regex(R"(\{"command":"load","status":0,"method":"commands","bytes":64,.*"verified":true.*\}\n)")))
        << result.out;
}

TEST(MontoolOwnBoard, LockUpReportedByTheBoardIsStatus4) {
    montool::MemoryImage spin;
    spin.segments.push_back({0x1FFF3000, {0xFE, 0xE7}});
    spin.entry = 0x1FFF3001;
    std::string input = temp_path("spin.hex");
    montool::write_program(input, montool::FileFormat::IHEX, spin);
    auto result = run_montool({"--vboard", VBOARD_PROGRAM, "--image", std::string(FIRMWARE_DIR) + "/firmware.elf", "--board",
                           "load", input, "--go", "--wait", "2", "--", "--realtime", "--idle-limit", "1000000"});
    EXPECT_EQ(result.status, 4);
    EXPECT_THAT(result.err, HasSubstr("vboard: lockup")) << result.err;
}

// A line that loses bytes both ways: every damaged line is sent or asked
// for again, and the memory ends up exactly as the file.
class MontoolOnAFaultyLine : public MontoolOnPty {
protected:
    MontoolOnAFaultyLine()
        : MontoolOnPty({"--crystal", FAST_CRYSTAL, "--garble-received", "150", "--drop-sent", "700"}) {}
};

TEST_F(MontoolOnAFaultyLine, DamagedLinesAreSentAgainAndNothingIsCorrupted) {
    auto data = random_bytes(1024, 11);
    std::string input = test_file("faulty.bin", as_string(data)), output = temp_path("faulty_back.bin");
    auto loaded = tool({"--json", "--timeout", "1000", "load", input, "--at", "1fff5001"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_GT(json_number(loaded.out, "resends"), 0) << "the faults were not met";
    auto saved = tool({"--json", "--timeout", "1000", "save", "1fff5001", "400", output});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_GT(json_number(saved.out, "resends"), 0) << "the faults were not met";
    EXPECT_EQ(read_file(output), as_string(data));
}

// A line that loses one byte in ten the monitor sends: the target is
// alive and answers, so however it ends, it is no lockup (4) and no
// missing monitor (3).
class MontoolOnALossyLine : public MontoolOnPty {
protected:
    MontoolOnALossyLine() : MontoolOnPty({"--crystal", FAST_CRYSTAL, "--drop-sent", "10"}) {}
};

TEST_F(MontoolOnALossyLine, IsNotCalledALockedUpTarget) {
    std::string input = test_file("lossy.bin", as_string(random_bytes(4096, 9)));
    auto loaded = tool({"load", input, "--at", "1fff0000"});
    EXPECT_TRUE(loaded.status == 0 || loaded.status == 1) << loaded.status << " " << loaded.err;
    if (loaded.status == 1) {
        EXPECT_TRUE(std::regex_search(loaded.err, std::regex("^montool: .*(failed [0-9]+ times|the line loses or garbles bytes)")))
            << loaded.err;
    }
}

// One byte in fifty of the monitor's output lost, at the board's usual
// rate: the echoes of the walks that write the bootstrap, of its call, and
// the stub's hello and answers all fail now and then, and each is tried
// again until the load is in place, as the target's own CRCs show.
class MontoolOnAOneInFiftyLine : public MontoolOnPty {
protected:
    MontoolOnAOneInFiftyLine() : MontoolOnPty({"--crystal", "4000000", "--drop-sent", "50"}) {}
};

TEST_F(MontoolOnAOneInFiftyLine, LoadThroughTheStubCompletesIntact) {
    std::string input = test_file("one_in_fifty.bin", as_string(random_bytes(16 * 1024, 50)));
    auto loaded = tool({"--json", "--timeout", "300", "--method", "stub", "load", input, "--at", "1fff0000", "--verify"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_GT(json_number(loaded.out, "resends"), 0) << "the faults were not met";
}

class MontoolOnAHopelessLine : public MontoolOnPty {
protected:
    MontoolOnAHopelessLine() : MontoolOnPty({"--crystal", FAST_CRYSTAL, "--garble-received", "2"}) {}
};

TEST_F(MontoolOnAHopelessLine, FailsClearlyInsteadOfCorrupting) {
    std::string input = test_file("hopeless.bin", as_string(random_bytes(64, 5)));
    auto loaded = tool({"--timeout", "200", "--retries", "2", "load", input, "--at", "1fff0000"});
    EXPECT_TRUE(loaded.status == 1 || loaded.status == 3 || loaded.status == 4) << loaded.status;
    EXPECT_TRUE(std::regex_search(loaded.err, std::regex("^montool: .*(failed 3 times|does not answer|no monitor answers|loses or garbles bytes)")))
        << loaded.err;
    EXPECT_THAT(loaded.err, Not(HasSubstr("loaded")));
}

// A pseudo-terminal of the test's own, on which nobody answers: whatever
// the tool sends shows on its master side.
class SilentPort : public ::testing::Test {
protected:
    SilentPort() {
        char name[256];
        EXPECT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        path_ = name;
    }
    ~SilentPort() override {
        ::close(master_);
        ::close(slave_);
    }
    std::string sent() {
        std::string bytes;
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
        char buffer[1024];
        for (ssize_t got; (got = ::read(master_, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(got));
        return bytes;
    }
    int master_ = -1, slave_ = -1;
    std::string path_;
};

struct BadInput {
    const char *name;
    const char *file;      // written to a file of this name
    std::string contents;
    std::vector<std::string> arguments;  // after the subcommand's file
    int status;
    const char *message;
};

// A small ELF file at addr, its headers spoiled as a case needs, as text.
std::string elf_text(uint32_t addr, const std::function<void(Elf32_Ehdr &, std::vector<Elf32_Phdr> &)> &spoil) {
    const testing_support::Bytes file = testing_support::make_elf({{addr, testing_support::Bytes(16, 0xA5)}}, spoil);
    return {file.begin(), file.end()};
}

class MontoolBadInput : public SilentPort, public ::testing::WithParamInterface<BadInput> {};

TEST_P(MontoolBadInput, IsRefusedBeforeAnythingIsSent) {
    const BadInput &bad = GetParam();
    std::string path = bad.file[0] == '/' ? bad.file : temp_path(bad.file);
    if (!bad.contents.empty()) write_file(path, bad.contents);
    std::vector<std::string> words = {"--port", path_};
    for (const auto &word : bad.arguments) words.push_back(word == "FILE" ? path : word);
    auto result = run_montool(words, 30s);
    EXPECT_EQ(result.status, bad.status) << result.err;
    EXPECT_THAT(result.err, HasSubstr(bad.message)) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(sent(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, MontoolBadInput,
    ::testing::Values(
        BadInput{"TruncatedHex", "cut.hex", ":03000000010203F7\n", {"load", "FILE"}, 1, "no end-of-file record"},
        BadInput{"HexBadChecksum", "sum.hex", ":020000041FFFDC\n:03000000010203F8\n:00000001FF\n", {"load", "FILE"}, 1,
                 "sum.hex: line 2: checksum 0xf8 should be 0xf7"},
        BadInput{"SrecWrongCount", "count.srec", "S3081FFF0000010203D3\nS5030002FA\nS70500000000FA\n",
                 {"load", "FILE"}, 1, "count.srec: line 2: count record says 2 data records, the file has 1"},
        BadInput{"HexEndWithData", "end.hex", ":03000000010203F7\n:01000001AA54\n", {"load", "FILE"}, 1,
                 "end.hex: line 2: end-of-file record with data in it (1 byte)"},
        BadInput{"HexLinearBaseWithAnAddress", "base.hex", ":020010041FFFCC\n:03000000010203F7\n:00000001FF\n",
                 {"load", "FILE"}, 1,
                 "base.hex: line 1: extended linear address record with 0x0010 in its address field, where the format "
                 "has 0000"},
        BadInput{"ElfMemorySizeOf4GiB", "big.elf",
                 elf_text(0, [](Elf32_Ehdr &, std::vector<Elf32_Phdr> &p) { p[0].p_memsz = 0xFFFFFFFF; }),
                 {"load", "FILE"}, 1, "big.elf: segment 0 (4294967295 bytes in memory) is larger than any memory of the chip"},
        BadInput{"ElfPastTheAddressSpace", "top.elf",
                 elf_text(0xFFFFFFF8, [](Elf32_Ehdr &, std::vector<Elf32_Phdr> &) {}), {"load", "FILE"}, 2,
                 "top.elf: 16 bytes at 0xfffffff8 run past the end of the address space; nothing sent"},
        BadInput{"ElfProgramHeadersOfSevenBytes", "h7.elf",
                 elf_text(0x1FFF1000, [](Elf32_Ehdr &h, auto &) { h.e_phentsize = 7; }), {"load", "FILE"}, 1,
                 "h7.elf: program headers of 7 bytes each, not the 32 of a 32-bit ELF file"},
        BadInput{"ElfCoreDump", "core.elf", elf_text(0x1FFF1000, [](Elf32_Ehdr &h, auto &) { h.e_type = ET_CORE; }),
                 {"load", "FILE"}, 1, "core.elf: a core dump, not an executable"},
        BadInput{"ElfRelocatable", "o.elf", elf_text(0x1FFF1000, [](Elf32_Ehdr &h, auto &) { h.e_type = ET_REL; }),
                 {"verify", "FILE"}, 1, "o.elf: a relocatable object file, not an executable: link it first"},
        BadInput{"ElfSegmentInFlash", FLASH_ROUTINE_ELF, "", {"load", "FILE"}, 2,
                 "lies in flash, which load cannot write (montool flash programs it); nothing sent"},
        BadInput{"RangeOverTheStack", "stack.bin", std::string(32, 'x'), {"load", "FILE", "--at", "2000fbf0"}, 2,
                 "0x2000fbf0-0x2000fc0f runs over the monitor's stack"},
        BadInput{"Unmapped", "far.bin", "abcd", {"load", "FILE", "--at", "30000000"}, 2, "is not RAM of this board"},
        BadInput{"RawBinaryWithoutAddress", "plain.bin", "abcd", {"load", "FILE"}, 2, "a raw binary needs --at ADDR"},
        // A raw binary names no entry point, whichever command would start it.
        BadInput{"GoAfterLoadWithoutEntry", "go.bin", "abcd", {"load", "FILE", "--at", "1fff0000", "--go"}, 2,
                 "go.bin: no entry point for --go; use run ADDR"},
        BadInput{"GoAfterFlashWithoutEntry", "go.bin", "abcd", {"flash", "FILE", "--at", "4000", "--go"}, 2,
                 "go.bin: no entry point for --go; use run ADDR"},
        BadInput{"SaveOfRegisters", "regs.bin", "", {"save", "40038400", "10", "FILE"}, 2,
                 "is not memory of this board"},
        BadInput{"SaveWhereNothingCanBeWritten", "none", "", {"save", "1fff0000", "10", "/nonexistent/dir/x.bin"}, 1,
                 "/nonexistent/dir/x.bin: No such file or directory; nothing sent"},
        BadInput{"SaveIntoADirectory", "none", "", {"save", "1fff0000", "10", "/"}, 1, "/: Is a directory; nothing sent"},
        // One address outside the map is a usage error whatever the length.
        BadInput{"ShortRunAtTheTop", "top-short.bin", std::string(0x80, 'x'), {"load", "FILE", "--at", "ffffff00"}, 2,
                 "is not RAM of this board"},
        BadInput{"LongRunPastTheTop", "top-long.bin", std::string(0x200, 'x'), {"load", "FILE", "--at", "ffffff00"}, 2,
                 "top-long.bin: 512 bytes at 0xffffff00 run past the end of the address space; nothing sent"},
        BadInput{"VerifyPastTheTop", "top-verify.bin", std::string(0x200, 'x'), {"verify", "FILE", "--at", "ffffff00"},
                 2, "run past the end of the address space; nothing sent"},
        BadInput{"HexMovedPastTheTop", "moved.hex", ":020000041FFFDC\n:0100000001FE\n:020000042000DA\n:0100000002FD\n:00000001FF\n",
                 {"load", "FILE", "--at", "fffffff0"}, 2, "run past the end of the address space; nothing sent"},
        BadInput{"SavePastTheTop", "none", "", {"save", "ffffff00", "200", "x.bin"}, 2, "is not memory of this board"},
        BadInput{"EvenCallAddress", "none", "", {"run", "1fff0000"}, 2, "the address must be odd"},
        BadInput{"OverlongExecLine", "none", "", {"exec", std::string(80, 'd')}, 2, "line longer than the monitor's 79"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MontoolPorts, PortThatDoesNotExist) {
    auto result = run_montool({"--port", "/dev/no-such-port", "exec", "db"}, 30s);
    EXPECT_EQ(result.status, 3);
    EXPECT_THAT(result.err, HasSubstr("/dev/no-such-port: no such port")) << result.err;
}

TEST_F(SilentPort, PortWhereNothingAnswers) {
    auto result = run_montool({"--port", path_, "--timeout", "100", "--retries", "1", "exec", "db"}, 30s);
    EXPECT_EQ(result.status, 3);
    EXPECT_THAT(result.err, HasSubstr(path_ + ": no monitor answers at 38400 bit/s")) << result.err;
    // Only the harmless over-long lines that bring a monitor to its prompt.
    std::string bytes = sent();
    EXPECT_THAT(bytes, HasSubstr(std::string(160, 'x') + "\r"));
    EXPECT_THAT(bytes, Not(HasSubstr("db")));
}

// Ctrl-C while the tool still looks for the monitor is an interrupt, not
// a port without a monitor.
TEST_F(SilentPort, ASignalWhileConnectingIsAnInterrupt) {
    auto result = run_montool({"--port", path_, "--timeout", "2000", "exec", "db"}, 30s, 300ms);
    EXPECT_EQ(result.status, 130) << result.err;
    EXPECT_EQ(result.err, "montool: interrupted\n");
}

}  // namespace

namespace {

using testing_support::ProgramOnTerminal;

// "Keep one board across runs": the board started with & from an
// interactive shell runs on in the background (a board that touched the
// terminal's mode there would be stopped by SIGTTOU at once), and the tool
// reaches it through its pty.
TEST_F(ProgramOnTerminal, BoardInTheBackgroundOfAnInteractiveShellKeepsRunning) {
    testing_support::TemporaryDirectory folder;
    launch({"/bin/bash", "--norc", "--noprofile", "-i"});
    type("PS1='ready> '; cd " + folder / "" + "\r");
    expect("ready> ");
    type(board_program() + " --pty --pty-link board --realtime " + firmware_path() + " &\r");
    // The shell's next prompt and the board's first lines come in either order.
    expect("console output lost");
    type(std::string(MONTOOL_PROGRAM) + " --port board exec 'dw 0 3'; jobs\r");
    const std::string seen = expect("Running");
    EXPECT_NE(seen.find("00000000: 20010000"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Running"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Stopped"), std::string::npos) << seen;
    type("kill %1; wait; exit\r");
    EXPECT_EQ(wait_for_end(), 0);
    rest();
}

}  // namespace
