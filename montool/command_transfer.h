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
    // Writes units of one width from `address` on.
    void write_units(uint32_t address, int width, std::span<const uint8_t> bytes, uint64_t done_before,
                     const ProgressSink &progress);
    // Walks from units[pos] on; returns the index of the unit it could not
    // write, or units.size() - 1 when only the last is left.
    size_t walk(uint32_t address, int width, std::span<const uint32_t> units, size_t pos,
                const std::function<void(size_t)> &written);
    bool write_one(uint32_t address, int width, uint32_t value);
    std::optional<uint32_t> read_walk_prompt(uint32_t address, int width);
    // Reads `count` dump lines from `address`; a line that failed is left empty.
    std::vector<std::optional<std::vector<uint8_t>>> dump(uint32_t address, uint32_t length);
    void give_up(const char *what, uint32_t address);

    MonitorLine &line_;
};

}  // namespace montool
