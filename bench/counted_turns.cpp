#include "counted_turns.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "program_run.h"
#include "temporary_directory.h"

namespace bench {

namespace {

// callgrind's own total for the whole program, from the "summary:" line of
// its output file (instructions executed, every thread).
uint64_t callgrind_total(const std::string &path) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("summary:", 0) == 0) return std::stoull(line.substr(8));
    }
    throw std::runtime_error("no summary in " + path);
}

uint64_t counted(const Contender &contender, const testing_support::TemporaryDirectory &dir) {
    const std::string out = dir / "callgrind.out";
    // --smc-check=all: the engine's translated code is written and run in
    // the same pages, which callgrind must see as new code each time.
    std::vector<std::string> argv = {valgrind_program(), "--tool=callgrind", "--smc-check=all",
                                     "--callgrind-out-file=" + out};
    argv.insert(argv.end(), contender.argv.begin(), contender.argv.end());
    testing_support::ProgramRun result = testing_support::run_command(
        argv, contender.input, {.time_limit = std::chrono::minutes(10), .on_output = [](std::string_view) {}});
    if (result.status != 0) {
        throw std::runtime_error(contender.argv.at(0) + " under callgrind ended with status " +
                                 std::to_string(result.status) + ": " + result.err);
    }
    return callgrind_total(out);
}

}  // namespace

double host_instructions_a_turn(const CountedRuns &fewer, const CountedRuns &more) {
    const testing_support::TemporaryDirectory dir;
    const uint64_t low = counted(fewer.contender, dir);
    const uint64_t high = counted(more.contender, dir);
    return static_cast<double>(high - low) / static_cast<double>(more.turns - fewer.turns);
}

std::string valgrind_program() {
    return VALGRIND_PROGRAM;
}

}  // namespace bench
