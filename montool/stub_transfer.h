// Transfers through the loader stub: the stub is written into RAM with the
// monitor's commands, started with g, and then takes frames of up to 1 KiB
// with a CRC-32 each, acknowledged one by one and sent again on a NAK or a
// timeout. A load ends with a check of every block's CRC on the target;
// a save checks each frame's CRC as it comes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_transfer.h"
#include "monitor_line.h"
#include "transfer.h"

namespace montool {

class StubTransfer : public Transfer {
public:
    // Blocks of the CRC checks, and the longest frame; on a line that
    // loses bytes frames shrink to get through, down to the shortest.
    static constexpr uint32_t BLOCK = 1024;
    static constexpr uint32_t SHORTEST_FRAME = 16;

    // `preserve`: the stub's area is read first and written back when the
    // stub is done, so that the target's RAM is left as it was.
    StubTransfer(MonitorLine &line, std::vector<uint8_t> image, uint32_t address, bool preserve);
    ~StubTransfer() override;
    StubTransfer(const StubTransfer &) = delete;
    StubTransfer &operator=(const StubTransfer &) = delete;

    void write(uint32_t address, std::span<const uint8_t> bytes, const ProgressSink &progress) override;
    std::vector<uint8_t> read(uint32_t address, uint32_t length, const ProgressSink &progress) override;
    std::optional<uint32_t> compare(uint32_t address, std::span<const uint8_t> bytes,
                                    const ProgressSink &progress) override;
    // With resume, a block whose CRC on the target already matches is not sent.
    void set_resume(bool resume) { resume_ = resume; }
    std::optional<uint64_t> payload_sent() const override { return payload_sent_; }
    // With resume, the blocks that differ, found by their CRCs; the write
    // of the same bytes that follows sends those without asking again.
    uint64_t bytes_to_send(uint32_t address, std::span<const uint8_t> bytes) override;
    // Ends the stub (the monitor prints its prompt) and puts back what it covered.
    void finish();
    // On a stop signal: ends the stub without waiting for its answers,
    // within the line time of the one answer that may be under way, and
    // leaves out writing back the RAM it borrowed, which the monitor's
    // commands would take seconds over. What was left so is returned, for
    // the user; nothing throws.
    std::optional<std::string> stop_at_once();
    // Starts the stub if it does not run yet, for frames of its other commands.
    void begin() {
        if (!running_) start();
    }

private:
    void start();
    bool send_frame(uint32_t address, std::span<const uint8_t> data);
    // Sends [address, +bytes) in frames of the present length.
    void send_range(uint32_t address, std::span<const uint8_t> bytes);
    bool counts_as_failure(size_t frame_bytes) const;
    void frame_failed();
    void frame_passed();
    std::optional<uint32_t> target_crc(uint32_t address, uint32_t length);
    std::optional<std::vector<uint8_t>> read_block(uint32_t address, uint32_t length);
    // The blocks of [address, +bytes) whose target CRC differs from ours.
    std::vector<uint32_t> differing_blocks(uint32_t address, std::span<const uint8_t> bytes);
    // The blocks a write of [address, +bytes) sends, as offsets.
    std::vector<uint32_t> blocks_to_send(uint32_t address, std::span<const uint8_t> bytes);
    // After a frame of `frame_bytes` failed; `silent` when no answer came.
    void recover(bool silent, size_t frame_bytes);
    [[noreturn]] void give_up(const char *what, uint32_t address);

    MonitorLine &line_;
    CommandTransfer commands_;
    std::vector<uint8_t> image_;
    uint32_t address_;
    bool preserve_;
    std::vector<uint8_t> saved_;
    bool running_ = false;
    // The g that starts the stub has been typed: it may run, greeting or not.
    bool called_ = false;
    bool resume_ = false;
    uint64_t payload_sent_ = 0;
    // What bytes_to_send found, for the writes of the same ranges (a load
    // asks for every segment before it writes the first).
    struct Planned {
        uint32_t address = 0;
        size_t size = 0;
        std::vector<uint32_t> blocks;
    };
    std::vector<Planned> planned_;
    uint32_t frame_length_ = BLOCK;
    unsigned passed_in_a_row_ = 0;
};

}  // namespace montool
