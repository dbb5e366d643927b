// The README and the pages in docs/ say what the programs do: every option
// that --help lists is on its page, the exit statuses are the table both
// programs print, and the shell examples shown with their output print
// that output when run as shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>

#include "build_files.h"
#include "doc_examples.h"
#include "program_run.h"
#include "temporary_directory.h"

namespace {

using namespace testing_support;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string doc(const std::string &name) {
    return file_contents(std::string(SOURCE_DIR) + "/" + name);
}

std::string help_of(const std::vector<std::string> &argv) {
    ProgramRun run = run_command(argv, "", within(std::chrono::seconds(10)));
    EXPECT_EQ(run.status, 0) << argv[0] << " --help: " << run.err;
    return run.out;
}

std::set<std::string> options_in(const std::string &help) {
    std::set<std::string> options;
    static const std::regex option("(^|[^a-z0-9-])(--[a-z][a-z0-9-]*)");
    for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it) {
        options.insert((*it)[2]);
    }
    return options;
}

bool page_names(const std::string &page, const std::string &option) {
    const std::regex named("(^|[^a-z0-9-])" + option + "([^a-z0-9-]|$)");
    return std::regex_search(page, named);
}

void expect_every_option_on_page(const std::string &help, const std::string &page_name) {
    const std::string page = doc(page_name);
    ASSERT_FALSE(page.empty()) << page_name;
    for (const auto &option : options_in(help)) {
        EXPECT_TRUE(page_names(page, option)) << option << " is in --help but not in " << page_name;
    }
}

const std::vector<std::string> MONTOOL_SUBCOMMANDS = {"load", "save", "verify", "run", "exec", "console", "flash", "erase"};

TEST(Documentation, EveryOptionInHelpIsOnTheToolsPage) {
    expect_every_option_on_page(help_of({board_program(), "--help"}), "docs/vboard.md");
    std::string help = help_of({MONTOOL_PROGRAM, "--help"});
    for (const auto &subcommand : MONTOOL_SUBCOMMANDS) help += help_of({MONTOOL_PROGRAM, subcommand, "--help"});
    expect_every_option_on_page(help, "docs/montool.md");
}

TEST(Documentation, BothProgramsPrintTheExitStatusTableOfTheirPage) {
    const std::string table = block_after(doc("docs/exit-statuses.md"), "<!-- exit statuses -->");
    ASSERT_THAT(table, HasSubstr("130"));
    EXPECT_THAT(help_of({board_program(), "--help"}), HasSubstr(table));
    EXPECT_THAT(help_of({MONTOOL_PROGRAM, "--help"}), HasSubstr(table));
    EXPECT_THAT(help_of({MONTOOL_PROGRAM, "load", "--help"}), HasSubstr(table));
}

// A folder laid out as the examples expect it: build/ holds the programs
// and the firmware. montool looks for its board, firmware and stub beside
// its own executable, so it is copied in; the rest are links.
void lay_out_build(const fs::path &build) {
    fs::create_directory(build);
    fs::copy_file(MONTOOL_PROGRAM, build / "montool");
    fs::create_symlink(board_program(), build / "vboard");
    for (const char *name : {"firmware.elf", "firmware.hex", "firmware.bin", "stub.bin", "stub.elf"}) {
        fs::create_symlink(firmware_file(name), build / name);
    }
}

// The commands in one shell on a terminal of its own, as a user types them;
// a command sent to the background gets a moment before the next is typed.
std::string as_script(const DocExample &example) {
    std::string script;
    for (const auto &command : example.commands) {
        script += command + "\n";
        if (!command.empty() && command.back() == '&') script += "sleep 1\n";
    }
    return script;
}

// What the terminal shows until the shell ends; everything the shell
// started is killed then, or at the time limit.
std::string run_on_terminal(const std::string &script, const fs::path &folder, std::chrono::seconds limit) {
    int terminal = -1;
    pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        ::execl("/bin/bash", "bash", "--norc", "--noprofile", "-c", script.c_str(), nullptr);
        ::_exit(127);
    }
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + limit * TIME_SCALE;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {terminal, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got <= 0) break;  // the shell and all it left behind have closed the terminal
        seen.append(buffer, static_cast<size_t>(got));
    }
    ::kill(-child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(terminal);
    return seen;
}

void expect_example_prints_its_output(const DocExample &example) {
    TemporaryDirectory folder;
    lay_out_build(fs::path(folder / "build"));
    const auto seen = screen_lines(run_on_terminal(as_script(example), folder / "", std::chrono::seconds(60)));
    std::string shown;
    for (const auto &line : seen) shown += line + "\n";
    SCOPED_TRACE(example.file + ":" + std::to_string(example.line) + " printed:\n" + shown);
    ASSERT_EQ(seen.size(), example.output.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(line_matches(example.output[i], seen[i])) << "expected: " << example.output[i];
    }
}

class CheckedExamples : public ::testing::TestWithParam<std::string> {};

TEST_P(CheckedExamples, RunAsShown) {
    const auto examples = checked_examples(GetParam(), doc(GetParam()));
    ASSERT_FALSE(examples.empty()) << GetParam() << " shows no checked example";
    for (const auto &example : examples) expect_example_prints_its_output(example);
}

INSTANTIATE_TEST_SUITE_P(Pages, CheckedExamples,
                         ::testing::Values("README.md", "docs/vboard.md", "docs/montool.md", "docs/testbench.md"),
                         [](const auto &info) {
                             std::string name = fs::path(info.param).stem().string();
                             return name == "README" ? std::string("readme") : name;
                         });

TEST(DocExamples, ReadsCommandsHereDocumentsAndOutput) {
    const std::string page =
        "text\n<!-- checked -->\n```sh\n$ cat >a <<'END'\n$ not a command\nEND\n$ cat a\nhello\n```\n"
        "```sh\n$ unmarked\n```\n";
    const auto examples = checked_examples("page.md", page);
    ASSERT_EQ(examples.size(), 1u);
    EXPECT_EQ(examples[0].line, 3);
    EXPECT_THAT(examples[0].commands,
                ::testing::ElementsAre("cat >a <<'END'\n$ not a command\nEND", "cat a"));
    EXPECT_THAT(examples[0].output, ::testing::ElementsAre("hello"));
}

TEST(DocExamples, AWildcardStandsForAnyText) {
    struct Case {
        const char *expected, *seen;
        bool matches;
    } cases[] = {
        {"console on /dev/pts/… (board)", "console on /dev/pts/12 (board)", true},
        {"console on /dev/pts/… (board)", "console on /dev/pts/12 (other)", false},
        {"in … s: … B/s", "in 0.0 s: 362 B/s", true},
        {"in … s: … B/s", "in 0.0 s: 362 B/s and more", false},
        {"exact", "exact", true},
        {"exact", "exact ", false},
    };
    for (const auto &c : cases) EXPECT_EQ(line_matches(c.expected, c.seen), c.matches) << c.expected << " / " << c.seen;
}

TEST(DocExamples, TheScreenShowsWhatAProgressBarLeaves) {
    EXPECT_THAT(screen_lines("save [##  ] 4 B\r\x1b[Ksaved 8 bytes   \r\nnext\r\n\r\n"),
                ::testing::ElementsAre("saved 8 bytes", "next"));
    EXPECT_THAT(screen_lines("abcdef\rxy\n"), ::testing::ElementsAre("xycdef"));
}

}  // namespace
