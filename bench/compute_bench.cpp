#include "board_memory.h"
#include "compute_bench.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "build_files.h"
#include "counted_turns.h"
#include "side_by_side.h"
#include "temporary_directory.h"

namespace bench {

namespace {

constexpr uint32_t TURNS = 200'000'000;  // ten instructions a turn: 2 G instructions
// Five: with three, a busy machine's spread flipped these rows' verdicts
// from one run of the benchmark to the next.
constexpr int TIMED_RUNS = 5;
// The two counts of turns each loop runs under callgrind (QEMU's images for
// them are built with the same two, see CMakeLists.txt).
constexpr uint32_t COUNTED_TURNS[] = {1'000'000, 2'000'000};

// Away from the image and from the monitor's stack at the top of SRAM.
constexpr uint32_t FLASH_PLACE = 0x00080000;
constexpr uint32_t RAM_PLACE = 0x1FFF0100;
constexpr uint8_t ERASED_FLASH = 0xFF;

std::string hex(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The files the board program runs the loops from: a flash image of the
// firmware with the loops at FLASH_PLACE, and the loops alone to load into
// SRAM with --load.
struct LoopFiles {
    testing_support::TemporaryDirectory dir;
    std::string flash_image = dir / "firmware-with-loops.bin";
    std::string loops = dir / "loops.bin";

    LoopFiles(const std::string &firmware_bin, const ComputeLoops &loops_image) {
        std::vector<uint8_t> flash = read_file(firmware_bin);
        const std::vector<uint8_t> code = loops_image.bytes();
        flash.resize(FLASH_PLACE, ERASED_FLASH);
        flash.insert(flash.end(), code.begin(), code.end());
        write_file(flash_image, flash);
        write_file(loops, code);
    }
};

// The board program from power-on to the end of its input, the go command
// calling the routine; the loops touch no peripheral for seconds.
Contender board_contender(const std::vector<std::string> &image, uint32_t entry, uint32_t turns = TURNS) {
    std::vector<std::string> argv = {testing_support::board_program(), "--idle-limit", "1099511627776"};
    argv.insert(argv.end(), image.begin(), image.end());
    return {argv, "g " + hex(entry) + " " + hex(turns) + "\r"};
}

// The same loop on QEMU; the image's exit through semihosting ends it.
Contender qemu_contender(std::string_view routine, std::string_view suffix = "") {
    return {{qemu_program(), "-M", "mps2-an385", "-nographic", "-semihosting", "-monitor", "none", "-serial", "none",
             "-kernel", std::string(QEMU_IMAGE_DIR) + "/qemu_" + std::string(routine) + std::string(suffix) + ".elf"},
            ""};
}

void compute_row(std::vector<Row> &rows, const std::string &firmware_elf, const ComputeLoops &loops,
                 const LoopFiles &files, std::string_view routine, const char *work, double allowed) {
    const bool with_qemu = !qemu_program().empty();
    std::vector<Contender> contenders = {
        board_contender({files.flash_image}, loops.entry(routine, FLASH_PLACE)),
        board_contender({"--load", files.loops + "@" + hex(RAM_PLACE), firmware_elf}, loops.entry(routine, RAM_PLACE)),
    };
    if (with_qemu) contenders.push_back(qemu_contender(routine));
    const std::vector<Timing> timings = alternate(contenders, TIMED_RUNS);
    const std::string runs = std::to_string(TIMED_RUNS) + " runs each, alternating";
    const char *where[] = {"flash", "RAM"};
    for (size_t i = 0; i < 2; ++i) {
        const Timing &board = timings[i];
        std::string measured = format("%.2f s", board.median) + " (" + spread(board) + ")";
        std::string goal = "<= " + format("%.1fx", allowed) + " QEMU";
        std::string met = "-";
        std::string how = "vboard <<< 'g " + std::string(routine) + " " + hex(TURNS) + "' from " + where[i] +
                          ", whole program; ";
        if (with_qemu) {
            const Timing &qemu = timings[2];
            const double ratio = board.median / qemu.median;
            measured += " = " + format("%.2fx", ratio) + " QEMU";
            met = verdict(ratio <= allowed);
            // The fastest runs are the ones the machine disturbed least:
            // their ratio beside the medians' says how much of it is load.
            how += "qemu-system-arm -M mps2-an385 on the same loop " + format("%.2f s", qemu.median) + " (" +
                   spread(qemu) + "); fastest against fastest " + format("%.2fx", board.fastest / qemu.fastest) +
                   "; " + runs;
        } else {
            how += std::string(NO_QEMU) + "; " + runs;
        }
        rows.push_back({std::string("compute: ") + work + ", 2 G instructions, code in " + where[i], measured, goal,
                        met, how});
    }
}

// Host instructions a turn of the loop, from flash and from RAM beside
// QEMU's, each counted under callgrind.
void counted_row(std::vector<Row> &rows, const std::string &firmware_elf, const ComputeLoops &loops,
                 const LoopFiles &files, std::string_view routine, const char *work, double allowed) {
    const bool with_qemu = !qemu_program().empty();
    auto runs = [&](auto contender) {
        std::vector<CountedRuns> both;
        for (const uint32_t turns : COUNTED_TURNS) both.push_back({turns, contender(turns)});
        return host_instructions_a_turn(both[0], both[1]);
    };
    const double board[] = {
        runs([&](uint32_t turns) { return board_contender({files.flash_image}, loops.entry(routine, FLASH_PLACE), turns); }),
        runs([&](uint32_t turns) {
            return board_contender({"--load", files.loops + "@" + hex(RAM_PLACE), firmware_elf},
                                   loops.entry(routine, RAM_PLACE), turns);
        }),
    };
    const double qemu =
        with_qemu ? runs([&](uint32_t turns) { return qemu_contender(routine, "_" + std::to_string(turns)); }) : 0;
    const char *where[] = {"flash", "RAM"};
    for (size_t i = 0; i < 2; ++i) {
        std::string measured = format("%.1f", board[i]);
        std::string met = "-";
        std::string how = "callgrind over the whole program, " + std::to_string(COUNTED_TURNS[0]) + " and " +
                          std::to_string(COUNTED_TURNS[1]) + " turns, the difference a turn; ";
        if (with_qemu) {
            measured += " = " + format("%.2fx", board[i] / qemu) + " QEMU";
            met = verdict(board[i] / qemu <= allowed);
            how += "QEMU " + format("%.1f", qemu) + " the same way";
        } else {
            how += NO_QEMU;
        }
        rows.push_back({std::string("compute: ") + work + ", host instructions a turn, code in " + where[i], measured,
                        "<= " + format("%.1fx", allowed) + " QEMU", met, how});
    }
}

}  // namespace

void ComputeLoops::place(vboard::Board &board, uint32_t base) const {
    for (const auto &segment : image_.segments()) {
        vboard::write_memory(board, base + segment.address, segment.bytes);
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

std::vector<uint8_t> ComputeLoops::bytes() const {
    std::vector<uint8_t> code;
    for (const auto &segment : image_.segments()) {
        if (code.size() < segment.address + segment.bytes.size()) code.resize(segment.address + segment.bytes.size());
        std::copy(segment.bytes.begin(), segment.bytes.end(), code.begin() + segment.address);
    }
    return code;
}

void compute_rows(std::vector<Row> &rows, const std::string &firmware_elf, const ComputeLoops &loops) {
    const LoopFiles files(testing_support::firmware_file("firmware.bin"), loops);
    struct Loop {
        const char *routine, *work;
        double allowed;
    };
    const Loop both[] = {{"alu_loop", "ALU only", 1.0},
                         {"store_load_loop", "a store and a load per 10 instructions", 1.1}};
    for (const Loop &loop : both) compute_row(rows, firmware_elf, loops, files, loop.routine, loop.work, loop.allowed);
    for (const Loop &loop : both) {
        if (valgrind_program().empty()) {
            rows.push_back({std::string("compute: ") + loop.work + ", host instructions a turn", "-", "-", "-",
                            NO_VALGRIND});
            continue;
        }
        counted_row(rows, firmware_elf, loops, files, loop.routine, loop.work, loop.allowed);
    }
}

}  // namespace bench
