// Benchmarks of the firmware and the board, printed as one table: each
// figure beside its goal, with what measured it. Firmware figures are
// counted by the board as the real image runs, so they are the same on every
// run; board figures are timed, as the median of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_table.h"
#include "board.h"
#include "board_memory.h"
#include "build_files.h"
#include "compute_bench.h"
#include "elf_file.h"
#include "program_run.h"
#include "random_command_lines.h"
#include "side_by_side.h"
#include "temporary_directory.h"

namespace {

using common::ElfFile;

const std::string FIRMWARE_ELF = testing_support::firmware_path();
constexpr int TIMED_RUNS = 3;

using bench::format;
using bench::median;
using bench::Row;
using bench::seconds_since;
using bench::verdict;

// --- sizes, from the built files ------------------------------------------------

void image_sizes(std::vector<Row> &rows) {
    uint64_t total = 0;
    const std::vector<std::pair<std::string, std::string>> parts = {
        {".romvector", "vector table"}, {".text", "code"}, {".rodata", "read-only data"}, {".data", "data image"}};
    // Starts at zero so that a section the image does not have is listed as 0 B and adds nothing
    // to the total.
    std::vector<uint64_t> sizes(parts.size(), 0);
    auto image = ElfFile::read(FIRMWARE_ELF);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (auto *section = image.section(parts[i].first)) sizes[i] = section->size;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        rows.push_back({"flash: " + parts[i].second + " (" + parts[i].first + ")", std::to_string(sizes[i]) + " B",
                        "", "-", "section headers of build/firmware.elf"});
        total += sizes[i];
    }
    // Adds only the four sections that take up flash, the start values of .data among them; .bss
    // occupies none and is not in the list.
    rows.push_back({"flash image in total", std::to_string(total) + " B", "<= 2048 B", verdict(total <= 2048),
                    "sum of the sections above"});
}

void own_data_sizes(std::vector<Row> &rows) {
    std::vector<std::string> objects;
    // Reads the object files rather than the linked image, where data brought in by libraries
    // would be mixed with the system's own. The listing does not go into subdirectories.
    for (const auto &entry : std::filesystem::directory_iterator(testing_support::firmware_objects_dir())) {
        if (entry.path().extension() == ".o") objects.push_back(entry.path());
    }
    uint64_t data = 0, bss = 0;
    for (const auto &object : objects) {
        auto file = ElfFile::read(object);
        for (const auto &section : file.sections()) {
            // Matching the start of the name also catches sections split by variable, such as
            // .data.counter or .bss.buffer. COMMON holds uninitialised globals not yet given a
            // section, which would end up in RAM as well.
            if (section.name.rfind(".data", 0) == 0) data += section.size;
            if (section.name.rfind(".bss", 0) == 0 || section.name == "COMMON") bss += section.size;
        }
    }
    std::string how = "section sizes in the " + std::to_string(objects.size()) + " objects of the image";
    rows.push_back({".data of the system's own objects", std::to_string(data) + " B", "0 B", verdict(data == 0), how});
    rows.push_back({".bss of the system's own objects", std::to_string(bss) + " B", "0 B", verdict(bss == 0), how});
}

// --- counted on the board ----------------------------------------------------------

std::unique_ptr<vboard::Board> booted_board() {
    // Gives a board that has run through its start-up, with the boot text already taken, so that a
    // caller's output and counter differences begin at the command it types.
    auto board = std::make_unique<vboard::Board>(vboard::Image::load(FIRMWARE_ELF));
    board->run();
    board->take_output();
    return board;
}

void stack_high_water(std::vector<Row> &rows) {
    auto booted = booted_board();
    vboard::Board &board = *booted;
    // A routine for go: str r0, [r1] with r1 loaded from its data word; bx lr.
    vboard::write_memory(board, 0x1FFF0100, {0x01, 0x49, 0x08, 0x60, 0x70, 0x47, 0x00, 0xBF, 0x00, 0x02, 0xFF, 0x1F});
    // One session on one board, so the mark is the deepest point over all of these commands. The
    // go line calls the routine written above with bit 0 set for Thumb. Its first instruction, at
    // 0x1FFF0100, loads the data word eight bytes on, 0x1FFF0200, and the store goes there, clear
    // of the routine itself.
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
    // Each dump covers 4 KiB from an aligned address, so the cost of the command line and the
    // prompt is spread over a long output. A new board for each command keeps one from influencing
    // the next.
    for (const char *line : {"db 1fff0000 1fff0fff\r", "dh 1fff0000 1fff0fff\r", "dw 1fff0000 1fff0fff\r"}) {
        auto booted = booted_board();
        vboard::Board &board = *booted;
        // Both counters run from reset, so their values after the boot are noted and subtracted
        // below.
        uint64_t instructions = board.instructions();
        uint64_t sent = board.statistics().console.sent;
        board.type(line);
        board.run();
        // Everything sent while the command ran is in the divisor, not just the digits of the
        // dump. At 144 MHz and 38,400 bit/s a character lasts 37,500 cycles, so 30 instructions a
        // byte would show as a headroom of 1250x.
        double per_byte = static_cast<double>(board.instructions() - instructions) /
                          static_cast<double>(board.statistics().console.sent - sent);
        // Drops the closing carriage return, which would otherwise break up the printed table.
        std::string command(line, std::strlen(line) - 1);
        rows.push_back({"instructions per console byte, " + command.substr(0, 2) + " full lines",
                        format("%.1f", per_byte) + " (headroom " + format("%.0fx", CYCLES_PER_CHARACTER / per_byte) +
                            ")",
                        "<= 40", verdict(per_byte <= 40),
                        "board: instructions / bytes sent over '" + command + "'"});
    }
}

// The oscillator and PLL waits last their stabilisation times in board
// cycles, which pass at once while the firmware polls: the board's figure
// is its own instructions, less the spans from each wait's first status
// poll to its last.
void reset_to_prompt(std::vector<Row> &rows) {
    constexpr uint32_t SCM_STR = 0x40010004;
    vboard::Board board(vboard::Image::load(FIRMWARE_ELF));
    std::vector<std::pair<uint64_t, uint32_t>> polls;  // count and value of each status read
    // Must be installed before run, as the waits it records are part of the start-up. Writes and
    // other registers are passed over.
    board.on_peripheral_access([&](const vboard::BusAccess &access) {
        if (!access.write && access.address == SCM_STR) polls.push_back({board.instructions(), access.value});
    });
    board.run();
    const uint64_t total = board.instructions();
    uint64_t waiting = 0;
    // Splits the polls into waits and adds up their lengths. With (count, value) polls (100, 0),
    // (103, 0), (106, 1), (200, 1), (203, 3), the first wait runs from 100 to 106 and the second
    // from 200 to 203, so waiting is 9. The work between 106 and 200 stays in the board's figure.
    for (size_t first = 0, i = 0; i < polls.size(); ++i) {
        // A wait ends at the poll that finds its bit: the value changes.
        if (i + 1 == polls.size() || polls[i + 1].second != polls[i].second) {
            // The poll that sees the new value still belongs to the wait it ends, so i moves onto
            // it and the next wait begins one later. After the last poll there is nothing to move
            // to.
            if (i + 1 < polls.size()) ++i;
            waiting += polls[i].first - polls[first].first;
            first = i + 1;
        }
    }
    rows.push_back({"instructions from reset to the first prompt", std::to_string(total - waiting), "reported", "-",
                    "board: " + std::to_string(total) + " cycles in all, less " + std::to_string(waiting) +
                        " from the first to the last status poll of the oscillator and PLL waits"});
}

// --- timed: the board program ----------------------------------------------------

// Runs the board program with input on a pipe and counts what comes out.
testing_support::ProgramRun run_board(std::vector<std::string> options, const std::string &input) {
    // Options are taken by value so the firmware path can be appended here; it has to come after
    // them.
    options.push_back(FIRMWARE_ELF);
    // The callback throws the text away as it arrives, so megabytes of dump are not kept in this
    // process. The callers need only the byte count, times and peak memory in the result.
    return testing_support::run_program(options, input,
                                        {.time_limit = std::chrono::minutes(5), .on_output = [](std::string_view) {}});
}

// One case for long_dump. The sign of goal_seconds selects the rows: above zero it is the time
// limit, zero only reports the time, and a negative value leaves the time row out, so only peak
// memory is shown.
struct Dump {
    std::string name;
    std::string input;
    std::string shown;  // the input as a reader would type it
    int runs;
    double goal_seconds;  // 0 for none
};

void long_dump(std::vector<Row> &rows, const Dump &dump, const std::string &ram) {
    std::vector<double> seconds, cpu, rates;
    long peak = 0;
    uint64_t bytes = 0;
    for (int run = 0; run < dump.runs; ++run) {
        testing_support::ProgramRun result = run_board({"--external-ram", ram}, dump.input);
        seconds.push_back(result.seconds);
        cpu.push_back(result.cpu_seconds);
        rates.push_back(result.out_bytes / result.seconds);
        // Memory is judged by the worst run, unlike the times, where the median keeps one
        // disturbed run from deciding.
        peak = std::max(peak, result.peak_kib);
        bytes = result.out_bytes;
    }
    std::string command = "vboard --external-ram " + ram + " <<< '" + dump.shown + "' | count, " +
                          std::to_string(dump.runs) + (dump.runs == 1 ? " run" : " runs") + ", one thread";
    // Zero passes this test but not the next, which gives a time row marked "reported" without a
    // verdict.
    if (dump.goal_seconds >= 0) {
        bool goal = dump.goal_seconds > 0;
        rows.push_back({"board: " + dump.name + " (" + format("%.1f", bytes / 1e6) + " MB of text)",
                        format("%.1f s", median(seconds)) + " (CPU " + format("%.1f s", median(cpu)) + "), " +
                            format("%.2f MB/s", median(rates) / 1e6),
                        goal ? "<= " + format("%.0f s", dump.goal_seconds) : "reported",
                        goal ? verdict(median(seconds) <= dump.goal_seconds) : "-", command});
    }
    // The peak is in KiB, so the limit is 64 * 1024 = 65,536, and reaching it exactly already
    // fails.
    rows.push_back({"board: peak memory, " + dump.name, format("%.1f MiB", peak / 1024.0), "< 64 MiB",
                    verdict(peak < 64 * 1024), "largest resident set of " + command});
}

void long_dumps(std::vector<Row> &rows, const bench::ComputeLoops &loops) {
    constexpr uint32_t LONGEST = 0x1000000;
    // The address where the typed mw lines place the routines. The same base must go to entry and
    // to typed, or the g command would jump to where no code was written.
    constexpr uint32_t ROUTINES = 0x1FFF0100;
    const std::string ram = std::to_string(LONGEST);
    char shorter[64];
    // The dump of a hundredth of the length: 0x1000000 / 100 is 167,772 bytes, so the last address
    // is 0x60028F5B. Its memory row beside the full dump's shows whether memory grows with the
    // amount of output.
    std::snprintf(shorter, sizeof shorter, "db 60000000 %x", 0x60000000 + LONGEST / 100 - 1);
    // Never-written RAM reads from one shared zero page; written first, every
    // page of it is the board's own.
    char fill[64];
    // The second argument is the address just past the external RAM, 0x61000000, so the routine's
    // range takes in the whole 16 MiB.
    std::snprintf(fill, sizeof fill, "g %x %x\r", loops.entry("fill_external_ram", ROUTINES), 0x60000000 + LONGEST);
    // In the last case the order of the input matters: the mw lines put the routine into RAM, g
    // runs it over the external RAM, and only then does the dump read the pages back. The shown
    // text shortens the mw lines, which would fill the table.
    const std::vector<Dump> dumps = {
        {"16 MiB db", "db 60000000 60ffffff\r", "db 60000000 60ffffff", TIMED_RUNS, 15},
        {"16 MiB dw", "dw 60000000 60ffffff\r", "dw 60000000 60ffffff", TIMED_RUNS, 0},
        {"16 MiB / 100 db", std::string(shorter) + "\r", shorter, 1, -1},
        {"16 MiB db of external RAM written first", loops.typed(ROUTINES) + fill + "db 60000000 60ffffff\r",
         "mw ... (a fill routine); " + std::string(fill, std::strlen(fill) - 1) + "; db 60000000 60ffffff", 1, -1},
    };
    for (const auto &dump : dumps) {
        long_dump(rows, dump, ram);
    }
}

// The monitor's own dump code on both: on the board into a pipe that counts
// it, on QEMU (the same sources with a driver for its UART) into /dev/null.
// Both print the same text, so QEMU's rate is the board's byte count over
// QEMU's time.
void console_text(std::vector<Row> &rows) {
    // From 60000000 to 601fffff inclusive is 0x200000 bytes, exactly the 2097152 bytes of external
    // RAM given to the board below.
    const std::string line = "db 60000000 601fffff";
    std::vector<bench::Contender> contenders = {
        {{testing_support::board_program(), "--external-ram", "2097152", FIRMWARE_ELF}, line + "\r"}};
    const bool with_qemu = !bench::qemu_program().empty();
    // QEMU is an optional second contender. Without it timings has a single entry, so each use of
    // timings[1] is behind the same flag, and the board's rate is reported with "-" for a verdict.
    if (with_qemu) {
        contenders.push_back({{bench::qemu_program(), "-M", "mps2-an385", "-nographic", "-semihosting", "-monitor",
                               "none", "-serial", "file:/dev/null", "-kernel", QEMU_CONSOLE_ELF},
                              ""});
    }
    const std::vector<bench::Timing> timings = bench::alternate(contenders, TIMED_RUNS);
    const bench::Timing &board = timings[0];
    const double bytes = static_cast<double>(board.out_bytes);
    const double rate = bytes / board.median;
    std::string measured = format("%.2f MB/s", rate / 1e6) + " (" + bench::spread(board) + ")";
    std::string met = "-";
    std::string how = "vboard --external-ram 2097152 <<< '" + line + "' | count";
    if (with_qemu) {
        // Uses the board's byte count, since QEMU's text goes to /dev/null and is not counted
        // here. With equal bytes the ratio of rates is the inverse ratio of times: 1 s on the
        // board against 10 s on QEMU is 10x, above the goal of 8x.
        const double qemu_rate = bytes / timings[1].median;
        measured += " beside QEMU's " + format("%.2f MB/s", qemu_rate / 1e6) + " = " +
                    format("%.1fx", rate / qemu_rate);
        met = verdict(rate >= 8 * qemu_rate);
        how += ", beside qemu-system-arm -M mps2-an385 -serial file:/dev/null running the monitor's dump (" +
               bench::spread(timings[1]) + ")";
    } else {
        how += std::string("; ") + bench::NO_QEMU;
    }
    rows.push_back({"board: console text, 2 MiB db (" + format("%.1f", bytes / 1e6) + " MB)", measured,
                    ">= 8x QEMU", met, how + ", " + std::to_string(TIMED_RUNS) + " runs each, alternating"});
}

// The long dump with the console's registers read from an image, beside the
// same with every access on the engine's I/O path, alternating.
void console_image(std::vector<Row> &rows) {
    const std::string ram = std::to_string(0x1000000);
    const std::string line = "db 60000000 60ffffff";
    const std::string board = testing_support::board_program();
    // The order of this list fixes the meaning of the results: timings[0] is the run with the
    // image, timings[1] the one with --no-console-image. Apart from that option both get the same
    // arguments and input.
    const std::vector<bench::Timing> timings =
        bench::alternate({{{board, "--external-ram", ram, FIRMWARE_ELF}, line + "\r"},
                          {{board, "--no-console-image", "--external-ram", ram, FIRMWARE_ELF}, line + "\r"}},
                         TIMED_RUNS);
    // A ratio of times, so smaller is better: 6 s against 10 s is 0.60x and meets the goal of
    // 0.65x.
    const double ratio = timings[0].median / timings[1].median;
    rows.push_back({"board: 16 MiB db, registers from an image / on the I/O path",
                    format("%.1f s", timings[0].median) + " / " + format("%.1f s", timings[1].median) + " = " +
                        format("%.2fx", ratio),
                    "<= 0.65x", verdict(ratio <= 0.65),
                    "vboard --external-ram " + ram + " <<< '" + line + "' beside the same with --no-console-image (" +
                        bench::spread(timings[0]) + " / " + bench::spread(timings[1]) + "), " +
                        std::to_string(TIMED_RUNS) + " runs each, alternating"});
}

// What drawing the lines costs on a long dump: the run's time beside the
// same run without, its memory, and the file's size per console byte.
void waveform_recording(std::vector<Row> &rows) {
    const std::string ram = std::to_string(0x1000000);
    // The range is 0x29040 = 168,000 bytes of memory. The text that comes out is several times
    // that, and the rows below are figured on the text.
    const std::string line = "db 60000000 6002903f\r";
    testing_support::TemporaryDirectory dir;
    const std::string vcd = dir / "dump.vcd";
    std::vector<double> plain, drawn;
    long peak = 0;
    uint64_t bytes = 0;
    for (int run = 0; run < TIMED_RUNS; ++run) {
        // The plain and the recorded run take turns, so a slow spell of the machine is not charged
        // to one side alone.
        plain.push_back(run_board({"--external-ram", ram}, line).seconds);
        testing_support::ProgramRun result = run_board({"--external-ram", ram, "--vcd", vcd}, line);
        drawn.push_back(result.seconds);
        peak = std::max(peak, result.peak_kib);
        bytes = result.out_bytes;
    }
    std::error_code missing;
    // Read after the loop, so the file is the one the last run left, matching bytes, which is the
    // last run's count too. The division below then gives the file's size for each console byte of
    // one and the same dump.
    auto file_bytes = static_cast<double>(std::filesystem::file_size(vcd, missing));
    double ratio = median(drawn) / median(plain);
    std::string command = "vboard --external-ram " + ram + " --vcd FILE <<< '" + line.substr(0, line.size() - 1) +
                          "', beside the same without --vcd, " + std::to_string(TIMED_RUNS) + " runs";
    rows.push_back({"board: time with --vcd, " + format("%.0f kB", bytes / 1e3) + " of dump",
                    format("%.2f s", median(drawn)) + " = " + format("%.1fx", ratio) + " without", "< 3x",
                    verdict(ratio < 3), command});
    rows.push_back({"board: peak memory with --vcd", format("%.1f MiB", peak / 1024.0), "< 64 MiB",
                    verdict(peak < 64 * 1024), "largest resident set of the same runs"});
    rows.push_back({"board: --vcd file size", format("%.0f bytes", file_bytes / bytes) + " a console byte",
                    "reported", "-", "the same runs"});
}

void realtime_rate(std::vector<Row> &rows) {
    // 4 MHz crystal: 38,400 bit/s, 3,840 characters a second
    constexpr double CHARACTERS_PER_SECOND = 38400.0 / 10;
    std::vector<double> rates;
    for (int run = 0; run < TIMED_RUNS; ++run) {
        testing_support::ProgramRun result = run_board({"--realtime"}, "db 1fff0000 1fff0fff\r");
        // Characters over the wall-clock time of the whole program, not just of the sending. The 4
        // KiB dump gives enough text at 3,840 characters a second to keep the start-up's share
        // small.
        rates.push_back(result.out_bytes / result.seconds);
    }
    // The signed difference from the nominal rate in percent: 3,900 characters a second against
    // 3,840 gives +1.6%. Too fast fails as well as too slow.
    double deviation = (median(rates) / CHARACTERS_PER_SECOND - 1) * 100;
    rows.push_back({"board: realtime output rate at 38,400 bit/s", format("%.0f char/s", median(rates)) + " (" +
                                                                       format("%+.1f%%", deviation) + ")",
                    "within 3%", verdict(deviation > -3 && deviation < 3),
                    "vboard --realtime <<< 'db 1fff0000 1fff0fff' | count, " + std::to_string(TIMED_RUNS) + " runs"});
}

// Code in RAM may change, so a block run there is checked against its
// bytes each time: the idle limit's 2^30 instructions of a two-instruction
// loop show what that costs.
void endless_loop_in_ram(std::vector<Row> &rows) {
    // The first two commands write the loop as halfwords and g starts it with bit 0 set for Thumb.
    // The branch e7fd at 1fff1002 goes back six bytes from its pc value, 1fff1006, to the nop at
    // 1fff1000.
    const std::string input = "mh 1fff1000 bf00\rmh 1fff1002 e7fd\rg 1fff1001\r";
    std::vector<double> seconds;
    for (int run = 0; run < TIMED_RUNS; ++run) {
        // The loop never returns to the monitor, so the time runs until the board's default idle
        // limit ends the program; no option changes the limit here.
        seconds.push_back(run_board({}, input).seconds);
    }
    rows.push_back({"board: endless loop in RAM reported after", format("%.1f s", median(seconds)), "< 10 s",
                    verdict(median(seconds) < 10),
                    "vboard <<< 'mh 1fff1000 bf00; mh 1fff1002 e7fd; g 1fff1001' (nop; b back), " +
                        std::to_string(TIMED_RUNS) + " runs"});
}

void soak(std::vector<Row> &rows) {
    constexpr int LINES = 1'000'000;
    constexpr int PARTS = 5;
    std::vector<double> rates;
    int failures = 0;
    for (int part = 0; part < PARTS; ++part) {
        // Each part gets a board of its own, so a part that locks up does not take the following
        // ones with it.
        auto booted = booted_board();
        vboard::Board &board = *booted;
        // The seeds 1000 to 1004 give each part its own sequence of lines, and the same one on
        // every run, so a failure can be repeated from the part's number.
        testing_support::RandomCommandLines lines(1000 + part);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < LINES / PARTS; ++i) {
            std::string line = lines.next();
            auto output = testing_support::answer_line(board, line);
            // A line fails when no answer comes at all, or when it was a finished line and the
            // output does not end in the prompt. An unfinished line rightly leaves the monitor
            // waiting, so no prompt is asked of it. The test for an answer must come first, as
            // output is dereferenced after it.
            if (!output || (testing_support::line_is_ended(line) && !testing_support::ends_with_prompt(*output))) {
                ++failures;
                // Gives up on this part, since a board that has stopped answering would fail each
                // further line too. So failures counts parts, not lines, and is at most 5.
                break;
            }
        }
        rates.push_back(LINES / PARTS / seconds_since(start));
    }
    rows.push_back({"soak: a million random command lines", failures == 0 ? "no lockup, prompt after every line"
                                                                          : std::to_string(failures) + " parts failed",
                    "no lockup", verdict(failures == 0),
                    "board library, " + std::to_string(PARTS) + " parts of " + std::to_string(LINES / PARTS) +
                        " lines"});
    rows.push_back({"soak: lines a second", format("%.0f", median(rates)), "reported", "-", "median of the parts"});
}

// Prints a Markdown table that also lines up as plain text. The widths come from all rows, so this
// runs once everything is measured.
void print(const std::vector<Row> &rows) {
    const auto widths = bench::column_widths(rows);
    auto line = [&](const std::string &a, const std::string &b, const std::string &c, const std::string &d,
                    const std::string &e) {
        std::printf("| %-*s | %-*s | %-*s | %-3s | %s\n", widths[0], a.c_str(), widths[1], b.c_str(), widths[2],
                    c.c_str(), d.c_str(), e.c_str());
    };
    line("Figure", "Measured", "Goal", "Met", "Measured by");
    auto rule = [](int width) { return std::string(static_cast<size_t>(width), '-'); };
    // The row of dashes under the headings is what makes Markdown read the lines as a table. The
    // last two columns have a fixed three dashes, the least that suits their headings.
    line(rule(widths[0]), rule(widths[1]), rule(widths[2]), "---", "---");
    for (const auto &row : rows) line(row.figure, row.measured, row.goal, row.verdict, row.how);
}

}  // namespace

// monitor_bench [--counted-only | PART...]: every part, only the counted
// figures (no timing), or the parts named (sizes, counted, compute, console,
// dumps, waveforms, realtime, hangs, soak).
int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Recognised only as the sole argument; beside other words it is compared as a part name like
    // the rest.
    const bool counted_only = args.size() == 1 && args[0] == "--counted-only";
    // Decides whether a part runs. With --counted-only the name is not looked at and only untimed
    // parts pass; otherwise no arguments means every part, and "sizes soak" runs just those two. A
    // name that matches no part selects nothing and raises no error.
    auto wanted = [&](const std::string &part, bool timed) {
        if (counted_only) return !timed;
        return args.empty() || std::find(args.begin(), args.end(), part) != args.end();
    };
    std::vector<Row> rows;
    if (wanted("sizes", false)) {
        image_sizes(rows);
        own_data_sizes(rows);
    }
    if (wanted("counted", false)) {
        stack_high_water(rows);
        instructions_per_byte(rows);
        reset_to_prompt(rows);
    }
    // Added whatever parts were chosen, so each table states the engine its figures were obtained
    // with.
    rows.push_back({"board: CPU engine", vboard::Core::engine_version(), "Unicorn 2.1.1",
                    verdict(vboard::Core::engine_version() == "Unicorn 2.1.1"), "as vboard --version prints it"});
    // Loaded once for the two parts that use it, compute and dumps, and outside the conditions, so
    // the ELF file is read on every run.
    bench::ComputeLoops loops(COMPUTE_LOOPS_ELF);
    if (wanted("compute", true)) bench::compute_rows(rows, FIRMWARE_ELF, loops);
    if (wanted("console", true)) console_text(rows);
    if (wanted("dumps", true)) long_dumps(rows, loops);
    if (wanted("image", true)) console_image(rows);
    if (wanted("waveforms", true)) waveform_recording(rows);
    if (wanted("realtime", true)) realtime_rate(rows);
    if (wanted("hangs", true)) endless_loop_in_ram(rows);
    if (wanted("soak", true)) soak(rows);
    // Rows appear in the order the parts ran, and nothing is printed before the last one is done.
    // Goals that were missed are shown in the table and leave the exit status at 0.
    print(rows);
    return 0;
}
