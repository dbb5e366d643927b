// Benchmarks of the firmware and the board, printed as one table: each
// figure beside its goal, with what measured it. Firmware figures are
// counted by the board as the real image runs, so they are the same on every
// run; board figures are timed, as the median of several runs.
#include <dirent.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "random_command_lines.h"

extern char **environ;

namespace {

const std::string FIRMWARE_ELF = std::string(FIRMWARE_DIR) + "/firmware.elf";
constexpr int TIMED_RUNS = 3;

struct Row {
    std::string figure;
    std::string measured;
    std::string goal;
    std::string verdict;  // "yes", "NO" or "-" where there is no goal
    std::string how;
};

std::string format(const char *pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string verdict(bool met) {
    return met ? "yes" : "NO";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// --- sizes, from the built files ------------------------------------------------

template <typename Visit>
bool for_each_section(const std::string &path, Visit visit) {
    elf_version(EV_CURRENT);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    size_t names = 0;
    elf_getshdrstrndx(elf, &names);
    for (Elf_Scn *section = nullptr; (section = elf_nextscn(elf, section));) {
        GElf_Shdr header;
        gelf_getshdr(section, &header);
        visit(std::string(elf_strptr(elf, names, header.sh_name)), header);
    }
    elf_end(elf);
    ::close(fd);
    return true;
}

void image_sizes(std::vector<Row> &rows) {
    uint64_t total = 0;
    const std::vector<std::pair<std::string, std::string>> parts = {
        {".romvector", "vector table"}, {".text", "code"}, {".rodata", "read-only data"}, {".data", "data image"}};
    std::vector<uint64_t> sizes(parts.size(), 0);
    for_each_section(FIRMWARE_ELF, [&](const std::string &name, const GElf_Shdr &header) {
        for (size_t i = 0; i < parts.size(); ++i) {
            if (name == parts[i].first) sizes[i] = header.sh_size;
        }
    });
    for (size_t i = 0; i < parts.size(); ++i) {
        rows.push_back({"flash: " + parts[i].second + " (" + parts[i].first + ")", std::to_string(sizes[i]) + " B",
                        "", "-", "section headers of build/firmware.elf"});
        total += sizes[i];
    }
    rows.push_back({"flash image in total", std::to_string(total) + " B", "<= 2048 B", verdict(total <= 2048),
                    "sum of the sections above"});
}

void own_data_sizes(std::vector<Row> &rows) {
    std::vector<std::string> objects = {std::string(FIRMWARE_DIR) + "/lib.o", std::string(FIRMWARE_DIR) + "/main.o"};
    if (DIR *dir = ::opendir(FIRMWARE_OBJECT_DIR)) {
        while (dirent *entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".obj") == 0) {
                objects.push_back(std::string(FIRMWARE_OBJECT_DIR) + "/" + name);
            }
        }
        ::closedir(dir);
    }
    uint64_t data = 0, bss = 0;
    for (const auto &object : objects) {
        for_each_section(object, [&](const std::string &name, const GElf_Shdr &header) {
            if (name.rfind(".data", 0) == 0) data += header.sh_size;
            if (name.rfind(".bss", 0) == 0 || name == "COMMON") bss += header.sh_size;
        });
    }
    std::string how = "section sizes in the " + std::to_string(objects.size()) + " objects of the image";
    rows.push_back({".data of the system's own objects", std::to_string(data) + " B", "0 B", verdict(data == 0), how});
    rows.push_back({".bss of the system's own objects", std::to_string(bss) + " B", "0 B", verdict(bss == 0), how});
}

// --- counted on the board ----------------------------------------------------------

std::unique_ptr<vboard::Board> booted_board() {
    auto board = std::make_unique<vboard::Board>(vboard::ElfImage::load(FIRMWARE_ELF));
    board->run();
    board->take_output();
    return board;
}

void stack_high_water(std::vector<Row> &rows) {
    auto booted = booted_board();
    vboard::Board &board = *booted;
    // A routine for go: str r0, [r1] with r1 loaded from its data word; bx lr.
    board.write_memory(0x1FFF0100, {0x01, 0x49, 0x08, 0x60, 0x70, 0x47, 0x00, 0xBF, 0x00, 0x02, 0xFF, 0x1F});
    const char *session =
        "mb 1fff0000\r12\r\r.\r"                      // modify walk: write, skip, end
        "mw 1fff0010 12345678\r"                        // modify one unit
        "db 1fff0000 1fff0014\rdh 1fff0000 1fff0015\rdw 1fff0000 1fff0017\r"  // short last lines
        "ib 1fff0000\riw 1fff0004\row 1fff0008 5\rob 1fff0009 1ff\r"          // port commands
        "g 1fff0101 7\r"                                                      // go, returning
        "x\r\r"                                                               // errors
        "q\r";                                                                // quit and start over
    board.type(session);
    board.run();
    uint32_t bytes = board.stack_high_water();
    rows.push_back({"stack high-water mark, every command's deepest path", std::to_string(bytes) + " B", "<= 320 B",
                    verdict(bytes <= 320),
                    "board: painted stack after walk, short dumps, i/o, go, error, quit"});
}

void instructions_per_byte(std::vector<Row> &rows) {
    // 144 MHz core, 38,400 bit/s, ten bits a character
    constexpr double CYCLES_PER_CHARACTER = 144e6 / 38400 * 10;
    for (const char *line : {"db 1fff0000 1fff0fff\r", "dh 1fff0000 1fff0fff\r", "dw 1fff0000 1fff0fff\r"}) {
        auto booted = booted_board();
        vboard::Board &board = *booted;
        uint64_t instructions = board.instructions();
        uint64_t sent = board.serial().bytes_sent();
        board.type(line);
        board.run();
        double per_byte = static_cast<double>(board.instructions() - instructions) /
                          static_cast<double>(board.serial().bytes_sent() - sent);
        std::string command(line, std::strlen(line) - 1);
        rows.push_back({"instructions per console byte, " + command.substr(0, 2) + " full lines",
                        format("%.1f", per_byte) + " (headroom " + format("%.0fx", CYCLES_PER_CHARACTER / per_byte) +
                            ")",
                        "<= 40", verdict(per_byte <= 40),
                        "board: instructions / bytes sent over '" + command + "'"});
    }
}

void reset_to_prompt(std::vector<Row> &rows) {
    vboard::Board board(vboard::ElfImage::load(FIRMWARE_ELF));
    uint64_t waiting = 0;
    // Each wait is a loop from its label to the first conditional branch,
    // which goes back to the label.
    for (const char *label : {"wait_main_osc", "wait_pll"}) {
        uint32_t begin = *board.image().symbol(label) & ~1u;
        uint32_t end = begin;
        for (;;) {
            auto code = board.read_memory(end, 2);
            uint16_t halfword = code[0] | code[1] << 8;
            end += (halfword >> 11) >= 0x1D ? 4 : 2;
            if ((halfword & 0xF000) == 0xD000) break;  // 16-bit conditional branch
        }
        board.count_instructions_in(begin, end, waiting);
    }
    board.run();
    uint64_t total = board.instructions();
    rows.push_back({"instructions from reset to the first prompt", std::to_string(total - waiting), "reported", "-",
                    "board: " + std::to_string(total) + " in all, less " + std::to_string(waiting) +
                        " in the oscillator and PLL waits"});
}

// --- timed: the board program ----------------------------------------------------

struct ProgramRun {
    double seconds;
    uint64_t bytes;
    long peak_kib;
    int status;
};

// Runs the board program with input on a pipe and counts what comes out.
ProgramRun run_board(const std::vector<std::string> &options, const std::string &input) {
    int to_board[2], from_board[2];
    if (::pipe(to_board) != 0 || ::pipe(from_board) != 0) return {0, 0, 0, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_board[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_board[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, to_board[1]);
    posix_spawn_file_actions_addclose(&actions, from_board[0]);
    std::vector<std::string> words = {VBOARD_PROGRAM};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back(FIRMWARE_ELF);
    std::vector<char *> argv;
    for (auto &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t child;
    int spawned = posix_spawn(&child, VBOARD_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_board[0]);
    ::close(from_board[1]);
    if (spawned != 0) return {0, 0, 0, -1};
    (void)!::write(to_board[1], input.data(), input.size());
    ::close(to_board[1]);
    uint64_t bytes = 0;
    std::vector<char> buffer(1 << 16);
    for (ssize_t got; (got = ::read(from_board[0], buffer.data(), buffer.size())) > 0;) bytes += got;
    ::close(from_board[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, bytes, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

void long_dumps(std::vector<Row> &rows) {
    constexpr uint32_t LONGEST = 0x1000000;
    const std::string ram = std::to_string(LONGEST);
    struct Dump {
        const char *name;
        std::string line;
    };
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "db 60000000 %x\r", 0x60000000 + LONGEST / 100 - 1);
    const std::vector<Dump> dumps = {{"16 MiB", "db 60000000 60ffffff\r"}, {"16 MiB / 100", shorter}};
    std::vector<long> peaks;
    for (const auto &dump : dumps) {
        std::vector<double> seconds, rates;
        long peak = 0;
        uint64_t bytes = 0;
        for (int run = 0; run < TIMED_RUNS; ++run) {
            ProgramRun result = run_board({"--external-ram", ram}, dump.line);
            seconds.push_back(result.seconds);
            rates.push_back(result.bytes / result.seconds);
            peak = std::max(peak, result.peak_kib);
            bytes = result.bytes;
        }
        std::string command = "vboard --external-ram " + ram + " <<< '" + dump.line.substr(0, dump.line.size() - 1) +
                              "' | count, " + std::to_string(TIMED_RUNS) + " runs";
        if (dump.name == dumps.front().name) {
            double rate = median(rates);
            rows.push_back({"board: longest dump (" + format("%.1f", bytes / 1e6) + " MB of text)",
                            format("%.1f s", median(seconds)), "< 30 s", verdict(median(seconds) < 30), command});
            rows.push_back({"board: console throughput", format("%.2f MB/s", rate / 1e6) + " = " +
                                                             format("%.0fx", rate / (115200.0 / 10)) +
                                                             " a 115,200 bit/s line",
                            "reported", "-", "the same runs"});
        }
        rows.push_back({std::string("board: peak memory, ") + dump.name + " dump",
                        format("%.1f MiB", peak / 1024.0), "< 64 MiB", verdict(peak < 64 * 1024),
                        "largest resident set of the same runs"});
        peaks.push_back(peak);
    }
}

void realtime_rate(std::vector<Row> &rows) {
    // 4 MHz crystal: 38,400 bit/s, 3,840 characters a second
    constexpr double CHARACTERS_PER_SECOND = 38400.0 / 10;
    std::vector<double> rates;
    for (int run = 0; run < TIMED_RUNS; ++run) {
        ProgramRun result = run_board({"--realtime"}, "db 1fff0000 1fff0fff\r");
        rates.push_back(result.bytes / result.seconds);
    }
    double deviation = (median(rates) / CHARACTERS_PER_SECOND - 1) * 100;
    rows.push_back({"board: realtime output rate at 38,400 bit/s", format("%.0f char/s", median(rates)) + " (" +
                                                                       format("%+.1f%%", deviation) + ")",
                    "within 3%", verdict(deviation > -3 && deviation < 3),
                    "vboard --realtime <<< 'db 1fff0000 1fff0fff' | count, " + std::to_string(TIMED_RUNS) + " runs"});
}

void soak(std::vector<Row> &rows) {
    constexpr int LINES = 1'000'000;
    constexpr int PARTS = 5;
    std::vector<double> rates;
    int failures = 0;
    for (int part = 0; part < PARTS; ++part) {
        auto booted = booted_board();
        vboard::Board &board = *booted;
        testing_support::RandomCommandLines lines(1000 + part);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < LINES / PARTS; ++i) {
            std::string line = lines.next();
            auto output = testing_support::answer_line(board, line);
            if (!output || (testing_support::line_is_ended(line) && !testing_support::ends_with_prompt(*output))) {
                ++failures;
                break;
            }
        }
        rates.push_back(LINES / PARTS / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    rows.push_back({"soak: a million random command lines", failures == 0 ? "no lockup, prompt after every line"
                                                                          : std::to_string(failures) + " parts failed",
                    "no lockup", verdict(failures == 0),
                    "board library, " + std::to_string(PARTS) + " parts of " + std::to_string(LINES / PARTS) +
                        " lines"});
    rows.push_back({"soak: lines a second", format("%.0f", median(rates)), "reported", "-", "median of the parts"});
}

void print(const std::vector<Row> &rows) {
    size_t widths[5] = {6, 8, 4, 3, 11};
    for (const auto &row : rows) {
        widths[0] = std::max(widths[0], row.figure.size());
        widths[1] = std::max(widths[1], row.measured.size());
        widths[2] = std::max(widths[2], row.goal.size());
    }
    auto line = [&](const std::string &a, const std::string &b, const std::string &c, const std::string &d,
                    const std::string &e) {
        std::printf("| %-*s | %-*s | %-*s | %-3s | %s\n", static_cast<int>(widths[0]), a.c_str(),
                    static_cast<int>(widths[1]), b.c_str(), static_cast<int>(widths[2]), c.c_str(), d.c_str(),
                    e.c_str());
    };
    line("Figure", "Measured", "Goal", "Met", "Measured by");
    line(std::string(widths[0], '-'), std::string(widths[1], '-'), std::string(widths[2], '-'), "---", "---");
    for (const auto &row : rows) line(row.figure, row.measured, row.goal, row.verdict, row.how);
}

}  // namespace

int main(int argc, char **argv) {
    bool quick = argc > 1 && std::string(argv[1]) == "--counted-only";
    std::vector<Row> rows;
    image_sizes(rows);
    own_data_sizes(rows);
    stack_high_water(rows);
    instructions_per_byte(rows);
    reset_to_prompt(rows);
    if (!quick) {
        long_dumps(rows);
        realtime_rate(rows);
        soak(rows);
    }
    print(rows);
    return 0;
}
