/*
 * Runs every contender once per round and reduces its samples to medians and extremes. Samples are
 * filed by the contender's index, so the timings come back in the order the contenders were given.
 * A single non-zero status throws and gives up the whole comparison.
 */
#include "side_by_side.h"

#include <chrono>
#include <stdexcept>

#include "bench_table.h"
#include "program_run.h"

namespace bench {

std::vector<Timing> alternate(const std::vector<Contender> &contenders, int runs) {
    std::vector<std::vector<double>> seconds(contenders.size()), cpu(contenders.size());
    std::vector<Timing> timings(contenders.size());
    for (int run = 0; run < runs; ++run) {
        for (size_t i = 0; i < contenders.size(); ++i) {
            const Contender &contender = contenders[i];
            testing_support::ProgramRun result = testing_support::run_command(
                contender.argv, contender.input,
                {.time_limit = std::chrono::minutes(10), .on_output = [](std::string_view) {}});
            if (result.status != 0) {
                throw std::runtime_error(contender.argv.at(0) + " ended with status " + std::to_string(result.status) +
                                         ": " + result.err);
            }
            seconds[i].push_back(result.seconds);
            cpu[i].push_back(result.cpu_seconds);
            timings[i].out_bytes = result.out_bytes;
        }
    }
    for (size_t i = 0; i < contenders.size(); ++i) {
        // Needs runs to be at least 1, since the iterators are dereferenced below.
        const auto [low, high] = std::minmax_element(seconds[i].begin(), seconds[i].end());
        timings[i].median = median(seconds[i]);
        timings[i].fastest = *low;
        timings[i].slowest = *high;
        // Taken over the CPU times by themselves, so it may come from another run than the
        // wall-clock median.
        timings[i].cpu = median(cpu[i]);
    }
    return timings;
}

std::string spread(const Timing &timing) {
    return format("%.2f", timing.fastest) + "-" + format("%.2f s", timing.slowest);
}

std::string qemu_program() {
    return QEMU_SYSTEM_ARM;
}

}  // namespace bench
