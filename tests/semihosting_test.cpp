// Semihosting as a program on the board meets it: each operation's result
// in r0 and what reaches the host, files only beneath the root directory,
// bad parameter blocks answered with an error, and the exit that ends the
// board program with the program's status.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>

#include "board_call.h"
#include "board_fixture.h"
#include "board_memory.h"
#include "gdb_batch.h"
#include "program_run.h"
#include "semihosting.h"
#include "temporary_directory.h"

namespace {

using namespace testing_support;
using vboard::Board;

// Operation numbers of Arm semihosting; call() passes one as the routine's first argument. The
// second is mostly the address of a block of words, but SYS_WRITEC and SYS_WRITE0 take the address
// of the text itself.
enum : uint32_t {
    SYS_OPEN = 0x01, SYS_CLOSE = 0x02, SYS_WRITEC = 0x03, SYS_WRITE0 = 0x04, SYS_WRITE = 0x05,
    SYS_READ = 0x06, SYS_READC = 0x07, SYS_ISTTY = 0x09, SYS_SEEK = 0x0A, SYS_FLEN = 0x0C,
    SYS_REMOVE = 0x0E, SYS_CLOCK = 0x10, SYS_ERRNO = 0x13, SYS_HEAPINFO = 0x16, SYS_EXIT_EXTENDED = 0x20,
    SYS_ELAPSED = 0x30, SYS_TICKFREQ = 0x31,
};
// Opening ":tt" gives a console stream chosen by the mode: read is the input, write the output,
// append the error output.
enum : uint32_t { MODE_READ = 0, MODE_WRITE = 4, MODE_APPEND = 8 };
// The -1 that a failed call returns. SYS_READ and SYS_WRITE instead return the count of bytes not
// transferred, so a failure there can give another value.
constexpr uint32_t FAILED = UINT32_MAX;
// Scratch RAM, past the routines, for parameter blocks and strings.
constexpr uint32_t BLOCKS = 0x1fff4000;
// Kept 0x1000 past BLOCKS so that a string and the block pointing to it can exist together. Tests
// also use it as the buffer that SYS_READ fills.
constexpr uint32_t STRINGS = 0x1fff5000;
constexpr uint32_t UNMAPPED = 0x30000000;
constexpr uint32_t PERIPHERAL = 0x40000000;

// Runs semihosting calls on a board in this process, with strings standing for the host's streams
// and a temporary directory for its files. The server is built on board_ and declared after it, so
// it is destroyed first.
class SemihostingCalls : public ::testing::Test {
protected:
    SemihostingCalls() : board_(firmware_image()), routines_(vboard::Image::load(SEMIHOSTING_ELF)) {
        board_.load(routines_);
        vboard::SemihostingOptions options;
        options.write_output = [this](std::string_view bytes) { output_ += bytes; };
        options.write_error = [this](std::string_view bytes) { errors_ += bytes; };
        // Hands over at most what input_ holds and removes it. An empty input_ returns 0, which
        // the server takes as the end of the input.
        options.read_input = [this](std::span<uint8_t> bytes) {
            const size_t got = std::min(bytes.size(), input_.size());
            std::copy_n(input_.begin(), got, bytes.begin());
            input_.erase(0, got);
            return got;
        };
        options.root = root_ / "";
        const vboard::Image *images[] = {&board_.image(), &routines_};
        // Both images count here: the heap must begin past the routines loaded into RAM as well as
        // past the firmware's own data.
        options.heap_base = vboard::Semihosting::free_ram_start(images);
        options.notice = [this](const std::string &text) { notices_.push_back(text); };
        server_.emplace(board_, std::move(options));
        server_->attach();
    }

    // Runs the loaded routine on the simulated core, so the call takes the path a real program's
    // would. It throws if the routine does not return, as after an exit.
    uint32_t call(uint32_t operation, uint32_t parameter) {
        const std::array<uint32_t, 2> args = {operation, parameter};
        return vboard::call(board_, *routines_.symbol("semihosting_call"), args);
    }
    // Writes the words one after another from BLOCKS. Each call overwrites the block before it, so
    // a block must be used before the next is made. A text() among the words has already run by
    // the time they are stored.
    uint32_t block(std::initializer_list<uint32_t> words) {
        uint32_t at = BLOCKS;
        for (uint32_t word : words) vboard::write32(board_, at, word), at += 4;
        return BLOCKS;
    }
    // The added NUL ends the string for SYS_WRITE0; calls that take a length ignore it. Like
    // block(), this reuses one place, so a second text() replaces the first.
    uint32_t text(const std::string &bytes) {
        std::vector<uint8_t> with_nul(bytes.begin(), bytes.end());
        with_nul.push_back(0);
        vboard::write_memory(board_, STRINGS, with_nul);
        return STRINGS;
    }
    // Opens by a copy of the name 0x800 past STRINGS, so a later text() for the data to write does
    // not touch it at once. No NUL is written after the copy: the block's third word carries the
    // length, 9 for "notes.txt".
    uint32_t open(const std::string &name, uint32_t mode) {
        const uint32_t at = text(name) + 0x800;
        std::vector<uint8_t> bytes(name.begin(), name.end());
        vboard::write_memory(board_, at, bytes);
        return call(SYS_OPEN, block({at, mode, static_cast<uint32_t>(name.size())}));
    }
    std::string memory(uint32_t address, uint32_t length) {
        auto bytes = vboard::read_memory(board_, address, length);
        return {bytes.begin(), bytes.end()};
    }

    // Two separate directories: names are resolved beneath root_, while outside_ holds what they
    // must not reach.
    TemporaryDirectory root_, outside_;
    Board board_;
    vboard::Image routines_;
    std::optional<vboard::Semihosting> server_;
    std::string output_, errors_, input_;
    std::vector<std::string> notices_;
};

TEST_F(SemihostingCalls, ConsoleStreamsReachTheHostInOrder) {
    // Only the character at the address is written, so the string's NUL does not show up in
    // output_.
    EXPECT_EQ(call(SYS_WRITEC, text("A")), 0u);
    EXPECT_EQ(call(SYS_WRITE0, text("bc\n")), 0u);
    const uint32_t out = open(":tt", MODE_WRITE), err = open(":tt", MODE_APPEND), in = open(":tt", MODE_READ);
    ASSERT_NE(out, FAILED);
    EXPECT_EQ(call(SYS_WRITE, block({out, text("de"), 2})), 0u);
    EXPECT_EQ(call(SYS_WRITE, block({err, text("oops"), 4})), 0u);
    EXPECT_EQ(output_, "Abc\nde");
    EXPECT_EQ(errors_, "oops");

    input_ = "xline\n";
    // Takes the 'x' alone, which leaves the five bytes of "line\n" for the read that follows.
    EXPECT_EQ(call(SYS_READC, 0), uint32_t{'x'});
    // Asked for 16, given the 5 there are: 11 not read.
    EXPECT_EQ(call(SYS_READ, block({in, STRINGS, 16})), 11u);
    EXPECT_EQ(memory(STRINGS, 5), "line\n");
    EXPECT_EQ(call(SYS_READC, 0), FAILED);  // at the end of the input
    EXPECT_EQ(call(SYS_ISTTY, block({out})), 0u);
}

TEST_F(SemihostingCalls, FilesBeneathTheRoot) {
    const uint32_t written = open("notes.txt", MODE_WRITE);
    ASSERT_NE(written, FAILED);
    // 0 means that none of the ten bytes was left unwritten.
    EXPECT_EQ(call(SYS_WRITE, block({written, text("0123456789"), 10})), 0u);
    EXPECT_EQ(call(SYS_CLOSE, block({written})), 0u);
    EXPECT_EQ(file_contents(root_ / "notes.txt"), "0123456789");

    const uint32_t read = open("notes.txt", MODE_READ);
    ASSERT_NE(read, FAILED);
    EXPECT_EQ(call(SYS_FLEN, block({read})), 10u);
    // The offset counts from the start of the file: from 4, three bytes give "456", and the next
    // read starts at 7 with three bytes left. Asking for 8 there leaves 5 not read.
    EXPECT_EQ(call(SYS_SEEK, block({read, 4})), 0u);
    EXPECT_EQ(call(SYS_READ, block({read, STRINGS, 3})), 0u);
    EXPECT_EQ(memory(STRINGS, 3), "456");
    EXPECT_EQ(call(SYS_READ, block({read, STRINGS, 8})), 5u);  // 3 left of 8 asked for
    EXPECT_EQ(call(SYS_CLOSE, block({read})), 0u);
    EXPECT_EQ(call(SYS_CLOSE, block({read})), FAILED);  // closed already
    // SYS_ERRNO reports the error of the failed call before it, so it has to be asked before
    // another call fails.
    EXPECT_EQ(call(SYS_ERRNO, 0), uint32_t{EBADF});

    const uint32_t name = text("notes.txt");
    EXPECT_EQ(call(SYS_REMOVE, block({name, 9})), 0u);
    EXPECT_FALSE(std::filesystem::exists(root_ / "notes.txt"));
}

// Each name leads out of the root; none is followed, the program hears
// EACCES, and the user a notice saying why.
TEST_F(SemihostingCalls, NamesLeadingOutAreRefusedNeverFollowed) {
    // The contents matter: an open for writing that got through would truncate the file, and the
    // check at the end would see it.
    std::ofstream(outside_ / "secret") << "keep";
    std::filesystem::create_directory(root_ / "sub");
    std::filesystem::create_symlink(outside_ / "", root_ / "out");
    std::filesystem::create_symlink(outside_ / "secret", root_ / "sub/secret");
    // Reaches outside_ from root_ by its real name, given that the two share a parent directory.
    // parent_path() drops the empty last component that the trailing slash leaves, so filename()
    // gives the directory's name.
    const std::string up = "../" + std::filesystem::path(outside_ / "").parent_path().filename().string();
    struct Case {
        std::string name;
        const char *why;
        // A link inside the root is itself removed, whatever it names.
        bool link_removed = false;
    };
    // The links differ in position: "out" is a directory on the way to the file, while
    // "sub/secret" is itself the last component. Removing the latter takes away just the link;
    // removing "out/secret" would have to go through one and is refused.
    const Case cases[] = {
        {outside_ / "secret", "an absolute name"},
        {up + "/secret", "\"..\""},
        {"sub/../../x", "\"..\""},
        {"out/secret", "symbolic link"},
        {"sub/secret", "symbolic link", true},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        // Without this, notices_[0] would still be the notice for an earlier name.
        notices_.clear();
        for (uint32_t mode : {MODE_READ, MODE_WRITE}) {
            EXPECT_EQ(open(each.name, mode), FAILED);
            EXPECT_EQ(call(SYS_ERRNO, 0), uint32_t{EACCES});
        }
        ASSERT_FALSE(notices_.empty());
        EXPECT_NE(notices_[0].find(each.why), std::string::npos) << notices_[0];
        const uint32_t name = text(each.name);
        EXPECT_EQ(call(SYS_REMOVE, block({name, static_cast<uint32_t>(each.name.size())})) == 0, each.link_removed);
    }
    EXPECT_EQ(file_contents(outside_ / "secret"), "keep");
    // symlink_status looks at the link itself, so the check does not depend on the target, which
    // still exists.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "sub/secret")));
}

// A wild pointer, a misaligned block or a huge length is an error for the
// program, and the board goes on serving.
TEST_F(SemihostingCalls, BadParameterBlocksGiveTheProgramAnError) {
    const uint32_t out = open(":tt", MODE_WRITE), in = open(":tt", MODE_READ);
    // Blocks are made as each case runs: they share one place in RAM.
    using Parameter = std::function<uint32_t()>;
    auto at = [](uint32_t address) -> Parameter { return [address] { return address; }; };
    // The values are copied into a vector because an initializer_list's array does not outlive the
    // expression that made it, and the returned function runs much later.
    auto words = [this](std::initializer_list<uint32_t> values) -> Parameter {
        std::vector<uint32_t> kept(values);
        return [this, kept] {
            for (size_t i = 0; i < kept.size(); ++i) vboard::write32(board_, BLOCKS + 4 * i, kept[i]);
            return BLOCKS;
        };
    };
    // Expected outcome of one call: `result` is what it returns, `error` what SYS_ERRNO gives
    // right after.
    struct Case {
        const char *what;
        uint32_t operation;
        Parameter parameter;
        uint32_t result;
        int error;
    };
    // A transfer that fails on its buffer returns the whole length as not transferred, hence 4 for
    // the reads and 0xFFFFFFFF for the huge write. A block that cannot be read has no length to
    // report and gives FAILED. The name past memory starts 16 bytes below 0x20010000 and would run
    // to 0x200100F0.
    const Case cases[] = {
        {"string unmapped", SYS_WRITE0, at(UNMAPPED), FAILED, EFAULT},
        {"string in a peripheral", SYS_WRITE0, at(PERIPHERAL), FAILED, EFAULT},
        {"block unmapped", SYS_WRITE, at(UNMAPPED), FAILED, EFAULT},
        {"block misaligned", SYS_WRITE, at(BLOCKS + 1), FAILED, EFAULT},
        {"length past memory", SYS_WRITE, words({out, STRINGS, 0xFFFFFFFF}), 0xFFFFFFFF, EFAULT},
        {"buffer unmapped", SYS_READ, words({in, UNMAPPED, 4}), 4, EFAULT},
        {"buffer in flash", SYS_READ, words({in, 0x100, 4}), 4, EFAULT},
        {"no such handle", SYS_FLEN, words({99}), FAILED, EBADF},
        {"heap block unmapped", SYS_HEAPINFO, at(UNMAPPED), FAILED, EFAULT},
        {"name past memory", SYS_OPEN, words({0x2000FFF0, MODE_READ, 0x100}), FAILED, EFAULT},
        {"no such operation", 0x7F, at(0), FAILED, ENOSYS},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        // parameter() writes the block here, just before its use; built with the table, the blocks
        // would have overwritten one another.
        EXPECT_EQ(call(each.operation, each.parameter()), each.result);
        EXPECT_EQ(call(SYS_ERRNO, 0), static_cast<uint32_t>(each.error));
    }
    // The failed writes must not have let any part of their data through.
    EXPECT_EQ(output_, "");
    EXPECT_EQ(call(SYS_WRITE0, text("still here")), 0u);
    EXPECT_EQ(output_, "still here");
}

TEST_F(SemihostingCalls, TimeAndHeapFromTheBoard) {
    EXPECT_EQ(call(SYS_TICKFREQ, 0), 1'000'000'000u);
    const uint64_t before = board_.now_ns();
    board_.run(2'000'000);
    const uint64_t after = board_.now_ns();
    ASSERT_GT(after, before);
    // SYS_CLOCK counts hundredths of a second, 10,000,000 ns each: 25,000,000 ns would read as 2.
    EXPECT_EQ(call(SYS_CLOCK, 0), static_cast<uint32_t>(after / 10'000'000));
    // The two zero words are room for the answer, a 64-bit tick count stored low word first. At
    // the tick rate checked above, one tick is one nanosecond.
    EXPECT_EQ(call(SYS_ELAPSED, block({0, 0})), 0u);
    // The call's own few instructions come after.
    const uint64_t elapsed = vboard::read32(board_, BLOCKS) | uint64_t{vboard::read32(board_, BLOCKS + 4)} << 32;
    EXPECT_GE(elapsed, after);
    EXPECT_LT(elapsed, after + 1000);

    // SYS_HEAPINFO takes the address of a word that points to the result, here four words from
    // BLOCKS + 0x10: heap base, heap limit, stack base, stack limit.
    vboard::write32(board_, BLOCKS, BLOCKS + 0x10);
    EXPECT_EQ(call(SYS_HEAPINFO, BLOCKS), 0u);
    const uint32_t end_of_routines = 0x1fff1000 + 0x30;  // past the last routine's string, on 8 bytes
    EXPECT_GE(vboard::read32(board_, BLOCKS + 0x10), end_of_routines);
    EXPECT_EQ(vboard::read32(board_, BLOCKS + 0x10) % 8, 0u);
    // An upper bound as well, so that a heap starting needlessly far past the routines fails too.
    EXPECT_LT(vboard::read32(board_, BLOCKS + 0x10), 0x1fff1100u);
    EXPECT_EQ(vboard::read32(board_, BLOCKS + 0x14), 0x2000C000u);  // up to the stack's painted area
    // The stack grows down from here to 0x2000C000, 16 KiB lower, where the heap's limit also
    // lies, so the two areas meet without overlapping.
    EXPECT_EQ(vboard::read32(board_, BLOCKS + 0x18), 0x20010000u);
    EXPECT_EQ(vboard::read32(board_, BLOCKS + 0x1C), 0x2000C000u);
}

TEST_F(SemihostingCalls, OtherBreakpointsAndTheExitAreNoReturn) {
    const std::array<uint32_t, 0> none{};
    // Caught by hand rather than with EXPECT_THROW, because the message must name the breakpoint
    // as the reason.
    try {
        vboard::call(board_, *routines_.symbol("other_breakpoint"), none);
        ADD_FAILURE() << "a BKPT 0x01 returned";
    } catch (const std::runtime_error &error) {
        EXPECT_NE(std::string(error.what()).find("breakpoint instruction"), std::string::npos) << error.what();
    }
    EXPECT_THROW(call(SYS_EXIT_EXTENDED, block({0x20026, 3})), std::runtime_error);
    // Neither is left behind for the next call.
    EXPECT_EQ(call(SYS_WRITE0, text("on")), 0u);
    // An exit status left set would make the board look ended to whoever runs it next.
    EXPECT_EQ(board_.exit_status(), std::nullopt);
}

// The board program as a CI job runs it: the routine's text on standard
// output after the console's, and vboard's status the routine's own.
TEST(SemihostingProgram, ExitsWithTheProgramsStatus) {
    // The routine lies at 0x1fff1000; the set low bit in the address selects Thumb state, as a
    // branch on this core requires.
    ProgramRun run = run_program({"--semihosting", "--load", SEMIHOSTING_ELF, firmware_path()}, "g 1fff1001\r");
    EXPECT_EQ(run.status, 7) << run.err;
    // No second prompt follows: the exit ends the board before the routine could return to the
    // monitor.
    EXPECT_EQ(run.out, "monitor> g 1fff1001\r\nhello from the board\n");
    EXPECT_EQ(run.err.find("lockup"), std::string::npos) << run.err;
}

TEST(SemihostingProgram, WithoutTheOptionABreakpointLocksUp) {
    // The same routine as in the test before, but with no server its breakpoint, four bytes in, is
    // a lockup: nothing is printed and the status is 3 instead of 7.
    ProgramRun run = run_program({"--load", SEMIHOSTING_ELF, firmware_path()}, "g 1fff1001\r");
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "monitor> g 1fff1001\r\n");
    EXPECT_NE(run.err.find("lockup: breakpoint instruction at pc 0x1fff1004 (hello+0x4)"), std::string::npos)
        << run.err;
}

TEST(SemihostingProgram, OutputToAFileApartFromTheConsole) {
    TemporaryDirectory dir;
    ProgramRun run = run_program({"--semihosting", "--semihosting-output", dir / "program.txt", "--load",
                                  SEMIHOSTING_ELF, firmware_path()},
                                 "g 1fff1001\r");
    EXPECT_EQ(run.status, 7) << run.err;
    // The console's own text stays on standard output; the routine's line goes to the file alone.
    EXPECT_EQ(run.out, "monitor> g 1fff1001\r\n");
    EXPECT_EQ(file_contents(dir / "program.txt"), "hello from the board\n");
}

// With a debugger attached the board still serves the calls itself; the
// exit reaches GDB as the program's exit, and ends the board.
TEST(SemihostingProgram, ADebuggerSeesTheProgramExit) {
    constexpr int LIMIT_MS = 20000 * TIME_SCALE;
    // Port 0 lets the host pick a free port, so that runs side by side do not collide; the number
    // is then read from the board's messages.
    RunningProgram board({VBOARD_PROGRAM, "--gdb", "0", "--gdb-wait", "--semihosting", "--load", SEMIHOSTING_ELF,
                          firmware_path()});
    // Sent while the core is still held at reset, so the command is already waiting when GDB's
    // `continue` lets the monitor run.
    board.write("g 1fff1001\r");
    ASSERT_TRUE(board.wait_for_error_text("core held at reset", LIMIT_MS)) << board.err;
    std::smatch port;
    ASSERT_TRUE(std::regex_search(board.err, port, std::regex("127\\.0\\.0\\.1:([0-9]+)")));
    // What the calls did on the host cannot be taken back: no going back.
    auto gdb = start_gdb_batch(port[1], {"stepi", "reverse-stepi", "continue"});
    EXPECT_EQ(gdb->wait(LIMIT_MS), 0) << gdb->err;
    EXPECT_NE((gdb->out + gdb->err).find("Target remote does not support this command."), std::string::npos)
        << gdb->out << gdb->err;
    // GDB prints the exit code in octal with a leading zero, so status 7 appears as 07.
    EXPECT_NE(gdb->out.find("exited with code 07"), std::string::npos) << gdb->out << gdb->err;
    EXPECT_EQ(board.wait(LIMIT_MS), 7) << board.err;
    EXPECT_NE(board.out.find("hello from the board\n"), std::string::npos) << board.out;
}

// The program's input from a file; a wait for input that never comes
// ends on Ctrl-C like any other wait of the board's.
TEST(SemihostingProgram, InputFromAFileAndAWaitThatCtrlCEnds) {
    TemporaryDirectory dir;
    std::ofstream(dir / "input.txt") << "A";
    ProgramRun run = run_program({"--semihosting", "--semihosting-input", dir / "input.txt", "--load", SEMIHOSTING_ELF,
                                  firmware_path()},
                                 "g 1fff101d\r");
    // This routine exits with the character it read, so the 'A' from the file comes back as status
    // 65.
    EXPECT_EQ(run.status, 'A') << run.err;

    constexpr int LIMIT_MS = 20000 * TIME_SCALE;
    // The console and the program's input now share one stream. Nothing follows the command line
    // and the stream stays open, so the routine's read waits.
    RunningProgram waiting({VBOARD_PROGRAM, "--semihosting", "--semihosting-input", "/dev/stdin", "--load",
                            SEMIHOSTING_ELF, firmware_path()});
    waiting.write("g 1fff101d\r");
    // The echo shows that the monitor has taken the command; an interrupt sent earlier could end
    // the board before the routine was started.
    ASSERT_TRUE(waiting.wait_for_output("g 1fff101d\r\n", LIMIT_MS)) << waiting.out;
    waiting.interrupt();
    // 128 plus 2, the number of SIGINT.
    EXPECT_EQ(waiting.wait(LIMIT_MS), 130) << waiting.err;
}

}  // namespace
