/*
 * Times going backwards on the virtual board and adds a result row, with its verdict, for each
 * figure. A Run boots the firmware to its prompt, types dump commands to build up a history, and
 * can then be sent back through it. Each Run lives only as long as the function that measures it,
 * so one measurement's history does not reach the next. Within a Run the order matters: typing
 * comes first and reverse() after, because reverse() leaves the target halted and line() does not
 * resume it.
 */
#include "reverse_bench.h"

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "board.h"
#include "debug_target.h"

namespace bench {

namespace {

const std::string FIRMWARE = std::string(FIRMWARE_DIR) + "/firmware.elf";
// The most one run call does before handing control back. Reaching it is no stop: line() and
// reverse() simply go round again.
constexpr uint64_t SLICE = 2'000'000;

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A board booted to the prompt, run from there by the debugger's continue
// (with history and snapshots) or on its own.
struct Run {
    explicit Run(bool debugger, uint32_t external_ram = 0)
        : board(vboard::Image::load(FIRMWARE), options(external_ram)) {
        // The target must be resumed before the first line(), which only calls run() on it. The
        // empty line then carries the board through its boot to the first wait for input.
        if (debugger) {
            target = std::make_unique<vboard::BoardTarget>(board);
            target->resume({});
        }
        line("");
    }
    static vboard::Board::Options options(uint32_t external_ram) {
        vboard::Board::Options options;
        options.external_ram_bytes = external_ram;
        return options;
    }
    // A line typed and run until the firmware waits for the next one.
    void line(const std::string &text) {
        board.type(text);
        // Output is taken and dropped after every slice, so a long dump does not pile up in
        // memory. Whatever ends a slice other than its limit ends the line, a halt included.
        for (;;) {
            if (target) {
                const vboard::Progress progress = target->run(SLICE);
                board.take_output();
                if (progress != vboard::Progress::RUNNING) return;
            } else {
                const vboard::Board::Stop stop = board.run(SLICE);
                board.take_output();
                if (stop != vboard::Board::Stop::LIMIT) return;
            }
        }
    }
    // Dumps of the flash, one after the other, for at least wanted seconds.
    double for_seconds(double wanted) {
        // The clock is read only between dumps, so the run overshoots by up to one dump of 256
        // KiB. The time returned is the real one, which the caller's goal is computed from.
        const auto start = std::chrono::steady_clock::now();
        while (seconds(start) < wanted) line("db 0 3ffff\r");
        return seconds(start);
    }
    // One reverse resume to its stop: its seconds.
    double reverse(vboard::gdb::Resume::Action action) {
        // Needs a Run made with the debugger, as target is null otherwise. The clock starts before
        // resume(), so work done there counts as well as the slices up to the halt.
        vboard::gdb::Resume how;
        how.action = action;
        const auto start = std::chrono::steady_clock::now();
        target->resume(how);
        while (target->run(SLICE) != vboard::Progress::HALTED) {
        }
        return seconds(start);
    }

    // Declared before target, which is built on it: members are destroyed in reverse order, so the
    // target goes while the board still exists.
    vboard::Board board;
    std::unique_ptr<vboard::BoardTarget> target;
};

double peak_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, hence one division for MiB. It is a high-water mark of the
    // whole process and never falls when a Run is freed.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void step_back_row(std::vector<Row> &rows, const std::string &after, double run_seconds, double back_seconds) {
    // The two limits meet at 10 s: a run of 1 s allows 0.05 s for the step back, one of 10 s
    // allows 0.5 s, and longer runs stay at 0.5 s.
    const double goal = run_seconds > 10 ? 0.5 : 0.05 * run_seconds;
    rows.push_back({"debugger: reverse-stepi after " + after, format("%.3f s", back_seconds),
                    run_seconds > 10 ? "<= 0.5 s" : "<= 5 % of the run (" + format("%.3f s", goal) + ")",
                    verdict(back_seconds <= goal),
                    "the run through the debugger's continue took " + format("%.1f s", run_seconds) +
                        "; one step back from its end"});
}

void memory_row(std::vector<Row> &rows, const std::string &after, const Run &run) {
    const vboard::History *history = run.target->history();
    rows.push_back({"debugger: snapshots' memory after " + after,
                    format("%.1f MiB", static_cast<double>(history->snapshot_bytes()) / (1 << 20)) + " in " +
                        std::to_string(history->snapshots()) + " snapshots",
                    "<= " + std::to_string(vboard::History::SNAPSHOT_CEILING >> 20) + " MiB",
                    verdict(history->snapshot_bytes() <= vboard::History::SNAPSHOT_CEILING),
                    "pages shared among the snapshots counted once"});
}

void after_run(std::vector<Row> &rows, double wanted) {
    Run run(true);
    const double ran = run.for_seconds(wanted);
    // The row's name carries the wanted length, its goal the measured one. The step back happens
    // here, so memory_row() counts the snapshots as they stand after it.
    step_back_row(rows, format("%.0f s", wanted), ran, run.reverse(vboard::gdb::Resume::Action::REVERSE_STEP));
    memory_row(rows, format("%.0f s", wanted), run);
}

// The live speed a debugger's history and snapshots leave.
void live_speed(std::vector<Row> &rows) {
    // Both boards boot before either clock starts, so the ratio compares the dumps alone. If they
    // take 1.9 s plain and 2.0 s debugged, the row shows 0.95x and passes.
    Run plain(false), with(true);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) plain.line("db 0 3ffff\r");
    const double alone = seconds(start);
    const auto again = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) with.line("db 0 3ffff\r");
    const double debugged = seconds(again);
    rows.push_back({"debugger: live speed with the debugger's history and snapshots",
                    format("%.2fx", alone / debugged) + " the speed without", ">= 0.9x",
                    verdict(alone / debugged >= 0.9), "eight 256 KiB dumps of flash, alone and through continue"});
}

// A dump of 16 MiB of external RAM, then a step back and the search for
// the last hit in putxval.
void after_big_dump(std::vector<Row> &rows) {
    // 16 MiB is exactly the range dumped below, 0x60000000 to 0x60ffffff.
    Run run(true, 16u << 20);
    const auto start = std::chrono::steady_clock::now();
    run.line("db 60000000 60ffffff\r");
    const double ran = seconds(start);
    step_back_row(rows, "a 16 MiB dump of external RAM", ran, run.reverse(vboard::gdb::Resume::Action::REVERSE_STEP));
    // A Thumb function's symbol has bit 0 set, while the program counter does not; without
    // clearing it the comparison with pc() would fail.
    const uint32_t putxval = run.board.image().symbol("putxval").value_or(0) & ~1u;
    run.target->insert_point(vboard::gdb::PointKind::SOFTWARE_BREAK, putxval, 2);
    // Read after the step back, so the hit has to lie earlier than the place that step reached.
    // Being at putxval is not enough without having gone back.
    const uint64_t before = run.board.instructions();
    const double back = run.reverse(vboard::gdb::Resume::Action::REVERSE_CONTINUE);
    const bool landed = run.board.pc() == putxval && run.board.instructions() < before;
    rows.push_back({"debugger: reverse-continue to the last hit in putxval", format("%.3f s", back),
                    "<= 0.5 s, on a hit", verdict(back <= 0.5 && landed),
                    "after the 16 MiB dump (" + format("%.1f s", ran) + "), a breakpoint set at putxval" +
                        (landed ? "" : "; it did NOT land on it")});
    memory_row(rows, "the 16 MiB dump", run);
    // Added last, so that the peak takes in the dump and both reverse runs.
    rows.push_back({"debugger: peak memory through these runs", format("%.0f MiB", peak_mib()), "< 256 MiB",
                    verdict(peak_mib() < 256), "the benchmark process's peak resident size"});
}

}  // namespace

// The big dump goes last because its closing row reports the process's peak, which covers the runs
// before it too.
void reverse_rows(std::vector<Row> &rows) {
    live_speed(rows);
    after_run(rows, 1);
    after_run(rows, 10);
    after_big_dump(rows);
}

}  // namespace bench
