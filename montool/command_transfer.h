// Transfers through the monitor's own commands: modify walks to write,
// word dumps to read. Every line waits for the monitor's prompt, and a line
// that goes wrong is sent again from the unit where it failed.
#pragma once

#include <optional>
#include <string>

#include "monitor_line.h"
#include "transfer.h"

namespace montool {

class CommandTransfer : public Transfer {
public:
    explicit CommandTransfer(MonitorLine &line) : line_(line) {}

    void write(uint32_t address, std::span<const uint8_t> bytes, const ProgressSink &progress) override;
    std::vector<uint8_t> read(uint32_t address, uint32_t length, const ProgressSink &progress) override;

private:
    // Writes units of one width from `address` on, and checks those whose
    // writing is in doubt.
    void write_units(uint32_t address, int width, std::span<const uint8_t> bytes, uint64_t done_before,
                     const ProgressSink &progress);
    // Writes them with walks; `doubtful` marks the units whose answer's
    // echo came damaged (the monitor took the line, but perhaps not whole).
    void write_walked(uint32_t address, int width, std::span<const uint32_t> units, std::vector<bool> &doubtful,
                      const std::function<void(size_t)> &written);
    // Walks from units[pos] on; returns the index of the unit it could not
    // write, or units.size() - 1 when only the last is left.
    size_t walk(uint32_t address, int width, std::span<const uint32_t> units, size_t pos, std::vector<bool> &doubtful,
                const std::function<void(size_t)> &written);
    struct WalkStep {
        bool moved_on = false;  // the unit's prompt came, its address whole
        bool echoed = false;    // the answer's echo came whole
        std::optional<uint32_t> shown;
    };
    // The echo of an answer (or nothing) and the prompt of the unit at `address`.
    WalkStep read_walk_step(std::string_view echo, uint32_t address, int width);
    bool write_one(uint32_t address, int width, uint32_t value);
    using DumpLines = std::vector<std::optional<std::vector<uint8_t>>>;
    // Reads [address, +length) with one dump into `lines`, the line at
    // `address` being lines[first]; lines that came damaged stay empty.
    void dump(uint32_t address, uint32_t length, DumpLines &lines, size_t first);
    // Reads the lines of [address, +length) until every one came whole.
    void read_chunk(uint32_t address, uint32_t length, std::span<uint8_t> into);
    [[noreturn]] void give_up(const char *what, uint32_t address, unsigned retries);
    [[noreturn]] void give_up_reading(uint32_t address, uint32_t length, unsigned retries);
    // What the line's loss does to so many tries, for the messages.
    std::string loss_seen() const;

    MonitorLine &line_;
};

}  // namespace montool
