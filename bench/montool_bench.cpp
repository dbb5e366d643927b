// Benchmarks of the host tool: payload rates of a 64 KiB load and save on
// the virtual board's pty with the line in realtime at 38,400 bit/s, as a
// share of the line's raw rate (ten bit times a byte), beside the limit of
// each method. Timed by the tool itself; the realtime board keeps its time
// to the wall clock.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "bench_table.h"
#include "board_on_pty.h"
#include "program_run.h"
#include "stub_start.h"

namespace {

using bench::Row;
using bench::verdict;

// The board at the real board's pace: the figures are of the line's time.
constexpr testing_support::PtyStart REALTIME{.realtime = true, .limit = std::chrono::seconds(10)};

constexpr uint32_t PAYLOAD = 64 * 1024;
constexpr const char *LOAD_ADDRESS = "1fff0000";

// Through the monitor's commands each random word costs the walk's 22
// characters ("1fff0000: 00000000 -> ") and the answer's echo of 8 digits
// and CR LF; each 16 bytes read back cost a 64-character dump line and its
// CR LF.
constexpr double WALK_LIMIT = 4.0 / 32;
constexpr double DUMP_LIMIT = 16.0 / 66;
constexpr double WITHIN = 0.9;
// The loader stub's frames: a 1 KiB block costs its 12-byte header and
// 4-byte CRC (and a 1-byte ACK the other way); a read costs the 12-byte
// request and the ACK and CRC coming back. The goal is at least 85 % of
// the raw line, ahead of a YMODEM load's 68 %.
constexpr double STUB_LOAD_LIMIT = 1024.0 / (1024 + 12 + 4);
constexpr double STUB_SAVE_LIMIT = 1024.0 / (1024 + 12 + 5);
constexpr double STUB_GOAL = 0.85;

std::string percent(double share) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", 100 * share);
    return text;
}

double json_number(const std::string &json, const std::string &key) {
    std::smatch found;
    if (!std::regex_search(json, found, std::regex("\"" + key + "\":([-0-9.e+]+)"))) return -1;
    return std::stod(found[1]);
}

struct Measured {
    double share = -1;
    std::string error;
};

Measured run_tool(const std::string &port, std::vector<std::string> words) {
    words.insert(words.begin(), {MONTOOL_PROGRAM, "--stub", STUB_IMAGE, "--json", "--port", port});
    auto result = testing_support::run_command(words, "", testing_support::within(std::chrono::seconds(600)));
    if (result.status != 0) return {-1, result.err};
    return {json_number(result.out, "line_share"), ""};
}

struct Limits {
    double load_goal, load_limit, save_goal, save_limit;
};

void method_rows(std::vector<Row> &rows, const std::string &method, const Limits &limits) {
    testing_support::BoardOnPty board({}, REALTIME);
    std::string input = "/tmp/montool_bench_in.bin", output = "/tmp/montool_bench_out.bin";
    std::vector<char> data(PAYLOAD);
    std::mt19937 generator(12);
    for (auto &byte : data) byte = static_cast<char>(generator());
    std::ofstream(input, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

    auto load = run_tool(board.path(), {"--method", method, "load", input, "--at", LOAD_ADDRESS});
    auto save = run_tool(board.path(), {"--method", method, "save", LOAD_ADDRESS, "10000", output});
    std::ifstream back(output, std::ios::binary);
    std::vector<char> saved{std::istreambuf_iterator<char>(back), std::istreambuf_iterator<char>()};
    std::string how = "montool --method " + method + " on vboard --pty --realtime, random data";
    for (auto [name, measured, goal, limit] : {std::tuple{"load", load, limits.load_goal, limits.load_limit},
                                               std::tuple{"save", save, limits.save_goal, limits.save_limit}}) {
        bool met = measured.share >= goal;
        rows.push_back({std::string("montool ") + name + " of 64 KiB, " + method,
                        measured.share < 0 ? "failed: " + measured.error : percent(measured.share) + " of the line",
                        ">= " + percent(goal) + " (limit " + percent(limit) + ")", verdict(met), how});
    }
    rows.push_back({"montool round trip, " + method, saved == data ? "identical" : "DIFFERS", "identical",
                    verdict(saved == data), "the saved file against the loaded one"});
}

// The deepest stack use since the board started, from its --stats.
long high_water(testing_support::BoardOnPty &board) {
    std::smatch found;
    board.stop(SIGTERM);
    const std::string &said = board.messages();
    if (!std::regex_search(said, found, std::regex("stack high-water mark: ([0-9]+) bytes"))) return -1;
    return std::stol(found[1]);
}

std::string thumb_code_sample();

// The stub's size, and its stack measured on the board: the stack pointer
// that code called by g starts with (a routine stores it), against the
// painted stack's deepest point in a session that reads through the stub.
// The stub goes to the bottom of SRAM, away from the painted stack.
void stub_rows(std::vector<Row> &rows) {
    auto file_size = [](const std::string &name) {
        std::string path = std::string(STUB_IMAGE);
        path.replace(path.rfind("stub.bin"), 8, name);
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        return file ? static_cast<long>(file.tellg()) : -1L;
    };
    const long boot_size = file_size("bootstrap.bin"), stub_size = file_size("stub.bin");
    const long inflate_size = file_size("stub_inflate.bin"), flash_size = file_size("stub_flash.bin");
    rows.push_back({"loader bootstrap size", std::to_string(boot_size) + " B", "<= 60 B",
                    verdict(boot_size > 0 && boot_size <= 60), "bootstrap.bin, written with one modify walk"});
    rows.push_back({"loader stub size (what the start sends)", std::to_string(stub_size) + " B", "<= 1024 B",
                    verdict(stub_size > 0 && stub_size <= 1024), "stub.bin, sent raw by the bootstrap"});
    rows.push_back({"loader stub's decoder piece", std::to_string(inflate_size) + " B", "<= 2048 B",
                    verdict(inflate_size > 0 && inflate_size <= 2048), "stub_inflate.bin, sent only for a packed load"});
    rows.push_back({"loader stub's flash piece", std::to_string(flash_size) + " B", "<= 3072 B",
                    verdict(flash_size > 0 && flash_size <= 3072), "stub_flash.bin with its decoder, for montool flash"});

    constexpr uint32_t STACK_TOP = 0x20010000;
    testing_support::BoardOnPty board({"--stats"}, REALTIME);
    // mov r1, sp; str r1, [r0]; bx lr
    auto called = testing_support::run_command({MONTOOL_PROGRAM, "--port", board.path(), "exec", "mh 1fff0000 4669",
                                                "mh 1fff0002 6001", "mh 1fff0004 4770", "g 1fff0001 1fff0100",
                                                "dw 1fff0100 1fff0103"},
                                               "", testing_support::within(std::chrono::seconds(60)));
    std::smatch found;
    long entry_depth = -1;
    if (std::regex_search(called.out, found, std::regex("1fff0100: ([0-9a-f]{8})"))) {
        entry_depth = static_cast<long>(STACK_TOP - std::stoul(found[1], nullptr, 16));
    }
    testing_support::run_command({MONTOOL_PROGRAM, "--stub", STUB_IMAGE, "--port", board.path(), "--method", "stub", "--stub-at", "1fff0000",
                                  "save", "0", "1000", "/tmp/montool_bench_flash.bin"},
                                 "", testing_support::within(std::chrono::seconds(60)));
    // A packed load too, for the decoder's depth.
    testing_support::run_command({MONTOOL_PROGRAM, "--stub", STUB_IMAGE, "--port", board.path(), "--method", "stub",
                                  "--stub-at", "1fff0000", "load", thumb_code_sample(), "--at", "1fff4000"},
                                 "", testing_support::within(std::chrono::seconds(60)));
    long deepest = high_water(board);
    bool measured = entry_depth > 0 && deepest > entry_depth;
    rows.push_back({"loader stub stack, below the monitor's g",
                    measured ? std::to_string(deepest - entry_depth) + " B" : "not measured", "<= 256 B",
                    verdict(measured && deepest - entry_depth <= 256),
                    "vboard --stats: deepest " + std::to_string(deepest) + " B, " + std::to_string(entry_depth) +
                        " B at the call"});
}

// 64 KiB of Thumb-2 code: the text of the cross toolchain's C library,
// object by object, as a program image would hold it.
std::string thumb_code_sample() {
    std::string directory = "/tmp/montool_bench_libc", sample = directory + "/code.bin";
    testing_support::run_command({"/bin/sh", "-c",
                                  "rm -rf " + directory + " && mkdir -p " + directory + " && cd " + directory +
                                      " && arm-none-eabi-ar x $(arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb "
                                      "-print-file-name=libc.a) && for o in $(ls *.o | sort); do "
                                      "arm-none-eabi-objcopy -O binary -j .text $o t.bin 2>/dev/null && cat t.bin; "
                                      "done | head -c 65536 > code.bin"},
                                 "", testing_support::within(std::chrono::seconds(60)));
    return sample;
}

struct Load {
    double share = -1;
    double seconds = -1;
    bool intact = false;
    std::string error;
    // The stub's start within it: the bytes montool sent and took in.
    double start_sent = -1, start_received = -1;
};

// A load through the stub, read back at the monitor's rate and compared;
// or, with `verified`, compared on the target by the CRC of each 1 KiB
// block, in the same session (a save by the monitor's commands cannot get
// through a line that loses much of what the monitor sends).
Load stub_load(const std::vector<std::string> &board_options, const std::string &input, const std::string &rate,
               const std::string &timeout = "1000", bool verified = false) {
    testing_support::BoardOnPty board(board_options, REALTIME);
    std::vector<std::string> words = {MONTOOL_PROGRAM, "--stub", STUB_IMAGE, "--json", "--port", board.path(),
                                      "--timeout", timeout, "--method", "stub", "--transfer-baud", rate,
                                      "load", input, "--at", LOAD_ADDRESS};
    if (verified) words.push_back("--verify");
    auto loaded = testing_support::run_command(words, "", testing_support::within(std::chrono::seconds(600)));
    if (loaded.status != 0) {
        std::string said = loaded.err;
        while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
        return {-1, -1, false, said};
    }
    const double start_sent = json_number(loaded.out, "start_sent"), start_received = json_number(loaded.out, "start_received");
    if (verified) {
        return {json_number(loaded.out, "line_share"), json_number(loaded.out, "seconds"), true, "", start_sent,
                start_received};
    }
    std::ifstream in(input, std::ios::binary);
    std::string sent{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string back = "/tmp/montool_bench_back.bin";
    char length[16];
    std::snprintf(length, sizeof length, "%zx", sent.size());
    auto saved = testing_support::run_command({MONTOOL_PROGRAM, "--stub", STUB_IMAGE, "--port", board.path(),
                                               "--timeout", timeout, "--method", "stub", "save", LOAD_ADDRESS,
                                               length, back},
                                              "", testing_support::within(std::chrono::seconds(600)));
    std::ifstream got(back, std::ios::binary);
    std::string read{std::istreambuf_iterator<char>(got), std::istreambuf_iterator<char>()};
    return {json_number(loaded.out, "line_share"), json_number(loaded.out, "seconds"), saved.status == 0 && read == sent,
            "", start_sent, start_received};
}

// A save and a verify of what a load put in place, on a board whose output
// loses bytes: each first reads the RAM the stub borrows with the monitor's
// dumps and writes it back after with walks. Their seconds, or an error.
struct ReadBack {
    double save_seconds = -1, verify_seconds = -1;
    bool intact = false;
    std::string error;
};

ReadBack save_and_verify(const std::vector<std::string> &board_options, const std::string &input) {
    testing_support::BoardOnPty board(board_options, REALTIME);
    const auto limit = testing_support::within(std::chrono::seconds(600));
    auto words = [&](std::vector<std::string> rest) {
        std::vector<std::string> all = {MONTOOL_PROGRAM, "--stub", STUB_IMAGE, "--json", "--port", board.path()};
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    ReadBack result;
    auto failed = [&](const testing_support::ProgramRun &run) {
        result.error = run.err.substr(0, run.err.find('\n'));
        return result;
    };
    auto loaded = testing_support::run_command(words({"--method", "stub", "load", input, "--at", LOAD_ADDRESS}), "", limit);
    if (loaded.status != 0) return failed(loaded);
    std::ifstream in(input, std::ios::binary);
    std::string sent{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    char length[16];
    std::snprintf(length, sizeof length, "%zx", sent.size());
    const std::string back = "/tmp/montool_bench_lossy_back.bin";
    auto saved = testing_support::run_command(words({"save", LOAD_ADDRESS, length, back}), "", limit);
    if (saved.status != 0) return failed(saved);
    auto verified = testing_support::run_command(words({"verify", input, "--at", LOAD_ADDRESS}), "", limit);
    if (verified.status != 0) return failed(verified);
    std::ifstream got(back, std::ios::binary);
    std::string read{std::istreambuf_iterator<char>(got), std::istreambuf_iterator<char>()};
    result.save_seconds = saved.seconds;
    result.verify_seconds = verified.seconds;
    result.intact = read == sent;
    return result;
}

std::string random_file(const std::string &name, size_t size, unsigned seed) {
    std::vector<char> data(size);
    std::mt19937 generator(seed);
    for (auto &byte : data) byte = static_cast<char>(generator());
    std::string path = "/tmp/montool_bench_" + name;
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
}

std::string times(double share) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f x", share);
    return text;
}

// The loader's figures: the start, frames in flight, the faster line and
// packing, each load read back byte for byte.
void loader_rows(std::vector<Row> &rows) {
    std::string random16 = random_file("r16.bin", 16 * 1024, 16), random64 = random_file("r64.bin", 64 * 1024, 64);
    std::string how = "vboard --pty --realtime, read back and compared";
    auto add = [&](const std::string &figure, const Load &load, const std::string &shown, bool met,
                   const std::string &goal) {
        std::string measured = load.share < 0 ? "failed: " + load.error : shown + (load.intact ? "" : ", DIFFERS");
        rows.push_back({figure, measured, goal, verdict(met && load.intact), how});
    };
    auto tiny = stub_load({}, random_file("r4.bin", 4, 4), "line");
    add("stub start-up at 38,400 bit/s", tiny, std::to_string(tiny.seconds) + " s",
        tiny.seconds >= 0 && tiny.seconds <= 0.25, "<= 0.25 s");
    // At 3,840 characters a second, 0.25 s is 960 characters: the walk's
    // lines and echo, the g line, the stub's image and its hello.
    const double wire = tiny.start_sent + tiny.start_received;
    add("stub start-up, bytes on the wire", tiny,
        std::to_string(static_cast<long>(tiny.start_sent)) + " B out, " +
            std::to_string(static_cast<long>(tiny.start_received)) + " B in",
        tiny.start_sent >= 0 && wire <= 960, "<= 960 B both ways");
    auto line16 = stub_load({}, random16, "line");
    add("16 KiB random, monitor's rate, start in", line16, percent(line16.share), line16.share >= 0.90, ">= 90.0 %");
    auto line64 = stub_load({}, random64, "line");
    add("64 KiB random, monitor's rate", line64, percent(line64.share), line64.share >= 0.97, ">= 97.0 %");
    auto code64 = stub_load({}, thumb_code_sample(), "line");
    add("64 KiB Thumb-2 code, monitor's rate", code64, times(code64.share), code64.share >= 1.3, ">= 1.30 x");
    auto fast64 = stub_load({}, random64, "921600");
    add("64 KiB random, default transfer rate", fast64, times(fast64.share), fast64.share >= 10, ">= 10.00 x");
    auto lossy = stub_load({"--drop-sent", "50"}, random16, "line", "300", true);
    add("16 KiB, 1 byte in 50 lost on the way out", lossy,
        lossy.intact ? "intact, " + std::to_string(lossy.seconds) + " s" : "", lossy.share >= 0,
        "completes intact (verified by CRC)");
    auto read_back = save_and_verify({"--drop-sent", "50"}, random16);
    rows.push_back({"16 KiB save + verify, 1 in 50 lost out",
                    read_back.save_seconds < 0 ? "failed: " + read_back.error
                                               : (read_back.intact ? "intact, " : "DIFFERS, ") +
                                                     std::to_string(read_back.save_seconds) + " s + " +
                                                     std::to_string(read_back.verify_seconds) + " s",
                    "complete intact", verdict(read_back.intact), "the saved file against the loaded one, whole runs"});
}

void print(const std::vector<Row> &rows) {
    std::printf("%-40s %-28s %-28s %-4s %s\n", "figure", "measured", "goal", "met", "how");
    for (const auto &row : rows) {
        std::printf("%-40s %-28s %-28s %-4s %s\n", row.figure.c_str(), row.measured.c_str(), row.goal.c_str(),
                    row.verdict.c_str(), row.how.c_str());
    }
}

}  // namespace

// --stub-only: the stub's size and stack, without the timed transfers;
// --loader: those and the loader's own figures.
int main(int argc, char **argv) {
    std::vector<Row> rows;
    stub_rows(rows);
    if (argc > 1 && std::string(argv[1]) == "--stub-only") {
        print(rows);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--loader") {
        loader_rows(rows);
        print(rows);
        return 0;
    }
    loader_rows(rows);
    method_rows(rows, "stub", {STUB_GOAL, STUB_LOAD_LIMIT, STUB_GOAL, STUB_SAVE_LIMIT});
    method_rows(rows, "commands", {WITHIN * WALK_LIMIT, WALK_LIMIT, WITHIN * DUMP_LIMIT, DUMP_LIMIT});
    print(rows);
    return 0;
}
