#include "compute_bench.h"

#include <time.h>

#include <chrono>
#include <stdexcept>

#include "program_run.h"

namespace bench {

namespace {

// QEMU 7.2's mps2-an385 machine on loops of this kind, where no
// qemu-system-arm is at hand to run the same loops side by side.
constexpr double QEMU_ALU_SECONDS = 0.95;
constexpr double QEMU_STORE_LOAD_SECONDS = 0.94;
constexpr double INSTRUCTIONS = 2e9;
constexpr uint32_t TURNS = 200'000'000;  // ten instructions a turn
constexpr int TIMED_RUNS = 3;

// Away from the image and from the monitor's stack at the top of SRAM.
constexpr uint32_t FLASH_PLACE = 0x00080000;
constexpr uint32_t RAM_PLACE = 0x1FFF0100;

std::string hex(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Timed {
    double wall;
    double cpu;
};

// One call of a routine with the go command, from typing the line to the
// prompt that follows, scaled to INSTRUCTIONS.
Timed time_routine(const std::string &firmware_elf, const ComputeLoops &loops, std::string_view routine,
                   uint32_t base) {
    vboard::Board::Options options;
    options.idle_limit = uint64_t{1} << 40;  // the loops touch no peripheral for seconds
    vboard::Board board(vboard::Image::load(firmware_elf), options);
    board.run();
    board.take_output();
    loops.place(board, base);
    board.type("g " + hex(loops.entry(routine, base)) + " " + hex(TURNS) + "\r");
    uint64_t before = board.instructions();
    double cpu = thread_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    vboard::Board::Stop stop = board.run();
    double wall = seconds_since(start);
    cpu = thread_cpu_seconds() - cpu;
    std::string output = board.take_output();
    if (stop != vboard::Board::Stop::INPUT_WAIT || output.size() < 9 ||
        output.compare(output.size() - 9, 9, "monitor> ") != 0) {
        throw std::runtime_error("the " + std::string(routine) + " did not come back: " + board.lockup_reason());
    }
    double scale = INSTRUCTIONS / static_cast<double>(board.instructions() - before);
    return {wall * scale, cpu * scale};
}

struct Reference {
    double seconds;
    std::string how;
};

// The same loop on QEMU (the image's exit through semihosting ends it),
// when qemu-system-arm is installed; the reference figure otherwise.
Reference qemu_seconds(std::string_view routine, double reference) {
    const std::string qemu = QEMU_SYSTEM_ARM;
    if (qemu.empty()) {
        return {reference, "QEMU 7.2 mps2-an385 reference " + format("%.2f s", reference)};
    }
    std::vector<double> seconds;
    for (int run = 0; run < TIMED_RUNS; ++run) {
        auto result = testing_support::run_command(
            {qemu, "-M", "mps2-an385", "-nographic", "-semihosting", "-monitor", "none", "-serial", "none", "-kernel",
             std::string(QEMU_IMAGE_DIR) + "/qemu_" + std::string(routine) + ".elf"},
            "", {.time_limit = std::chrono::minutes(2), .on_output = {}});
        if (result.status != 0) {
            return {reference, "qemu-system-arm failed; QEMU 7.2 reference " + format("%.2f s", reference)};
        }
        seconds.push_back(result.seconds);
    }
    return {median(seconds), "qemu-system-arm -M mps2-an385 on the same loop, " + std::to_string(TIMED_RUNS) +
                                 " runs: " + format("%.2f s", median(seconds))};
}

void compute_row(std::vector<Row> &rows, const std::string &firmware_elf, const ComputeLoops &loops,
                 std::string_view routine, const char *work, double reference, double allowed) {
    const Reference qemu = qemu_seconds(routine, reference);
    for (auto [where, base] : {std::pair{"flash", FLASH_PLACE}, std::pair{"RAM", RAM_PLACE}}) {
        std::vector<double> wall, cpu;
        for (int run = 0; run < TIMED_RUNS; ++run) {
            Timed timed = time_routine(firmware_elf, loops, routine, base);
            wall.push_back(timed.wall);
            cpu.push_back(timed.cpu);
        }
        double goal = qemu.seconds * allowed;
        rows.push_back({std::string("compute: ") + work + ", 2 G instructions, code in " + where,
                        format("%.2f s", median(wall)) + " (CPU " + format("%.2f s", median(cpu)) + ") = " +
                            format("%.2fx", median(wall) / qemu.seconds) + " QEMU",
                        "<= " + format("%.2f s", goal) +
                            (allowed == 1.0 ? " (QEMU)" : " (" + format("%.1fx", allowed) + " QEMU)"),
                        verdict(median(wall) <= goal),
                        "board library: g " + std::string(routine) + " at " + hex(base) + ", " +
                            std::to_string(TIMED_RUNS) + " runs; " + qemu.how});
    }
}

}  // namespace

void ComputeLoops::place(vboard::Board &board, uint32_t base) const {
    for (const auto &segment : image_.segments()) {
        board.write_memory(base + segment.address, segment.bytes);
    }
}

std::string ComputeLoops::typed(uint32_t base) const {
    std::string lines;
    for (const auto &segment : image_.segments()) {
        for (size_t at = 0; at < segment.bytes.size(); at += 4) {
            uint32_t word = 0;
            for (size_t i = 0; i < 4 && at + i < segment.bytes.size(); ++i) {
                word |= uint32_t{segment.bytes[at + i]} << (8 * i);
            }
            lines += "mw " + hex(base + segment.address + static_cast<uint32_t>(at)) + " " + hex(word) + "\r";
        }
    }
    return lines;
}

uint32_t ComputeLoops::entry(std::string_view routine, uint32_t base) const {
    auto address = image_.symbol(routine);
    if (!address) {
        throw std::runtime_error("no routine " + std::string(routine) + " among the compute loops");
    }
    return base + *address;
}

void compute_rows(std::vector<Row> &rows, const std::string &firmware_elf, const ComputeLoops &loops) {
    compute_row(rows, firmware_elf, loops, "alu_loop", "ALU only", QEMU_ALU_SECONDS, 1.0);
    compute_row(rows, firmware_elf, loops, "store_load_loop", "a store and a load per 10 instructions",
                QEMU_STORE_LOAD_SECONDS, 1.5);
}

}  // namespace bench
