// Benchmarks of the host tool: payload rates of a 64 KiB load and save on
// the virtual board's pty with the line in realtime at 38,400 bit/s, as a
// share of the line's raw rate (ten bit times a byte), beside the limit of
// each method. Timed by the tool itself; the realtime board keeps its time
// to the wall clock.
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "program_runner.h"
#include "vboard_process.h"

namespace {

constexpr uint32_t PAYLOAD = 64 * 1024;
constexpr const char *LOAD_ADDRESS = "1fff0000";

// Through the monitor's commands each random word costs the walk's 22
// characters ("1fff0000: 00000000 -> ") and the answer's echo of 8 digits
// and CR LF; each 16 bytes read back cost a 64-character dump line and its
// CR LF.
constexpr double WALK_LIMIT = 4.0 / 32;
constexpr double DUMP_LIMIT = 16.0 / 66;
constexpr double WITHIN = 0.9;
// The loader stub's frames: at least 85 % of the raw line, ahead of a
// YMODEM load's 68 %.
constexpr double STUB_GOAL = 0.85;

struct Row {
    std::string figure, measured, goal, verdict, how;
};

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
    words.insert(words.begin(), {MONTOOL_PROGRAM, "--json", "--port", port});
    auto result = testing_support::run_program(words, std::chrono::seconds(600));
    if (result.status != 0) return {-1, result.err};
    return {json_number(result.out, "line_share"), ""};
}

void method_rows(std::vector<Row> &rows, const std::string &method, double load_limit, double save_limit) {
    testing_support::VirtualBoard board({});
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
    for (auto [name, measured, limit] : {std::tuple{"load", load, load_limit}, std::tuple{"save", save, save_limit}}) {
        bool met = measured.share >= WITHIN * limit;
        rows.push_back({std::string("montool ") + name + " of 64 KiB, " + method,
                        measured.share < 0 ? "failed: " + measured.error : percent(measured.share) + " of the line",
                        ">= " + percent(WITHIN * limit) + " (limit " + percent(limit) + ")", met ? "yes" : "NO", how});
    }
    rows.push_back({"montool round trip, " + method, saved == data ? "identical" : "DIFFERS", "identical",
                    saved == data ? "yes" : "NO", "the saved file against the loaded one"});
}

void print(const std::vector<Row> &rows) {
    std::printf("%-36s %-28s %-28s %-4s %s\n", "figure", "measured", "goal", "met", "how");
    for (const auto &row : rows) {
        std::printf("%-36s %-28s %-28s %-4s %s\n", row.figure.c_str(), row.measured.c_str(), row.goal.c_str(),
                    row.verdict.c_str(), row.how.c_str());
    }
}

}  // namespace

int main() {
    std::vector<Row> rows;
    method_rows(rows, "stub", STUB_GOAL / WITHIN, STUB_GOAL / WITHIN);
    method_rows(rows, "commands", WALK_LIMIT, DUMP_LIMIT);
    print(rows);
    return 0;
}
