// Transfers through the loader stub: the stub is started in RAM (see
// stub_start.h), moves the line to a faster rate where it can (see
// rate_switch.h), and takes write frames several at a time with a CRC-32
// each, packed where that saves line time (see frame_window.h). A load ends
// with a check of its CRC on the target, block by block where that finds a
// difference; a save checks each frame's CRC as it comes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_transfer.h"
#include "frame_window.h"
#include "monitor_line.h"
#include "rate_switch.h"
#include "stub_start.h"
#include "transfer.h"

namespace montool {

class StubTransfer : public Transfer {
public:
    // Blocks of the CRC checks, and what a resume sends again at least.
    static constexpr uint32_t BLOCK = 1024;
    // The longest read frame: reads wait for each answer, so longer ones
    // would gain little, and lose much on a bad line.
    static constexpr uint32_t LONGEST_READ = 1024;

    // `preserve`: the stub's area is read first and written back when the
    // stub is done, so that the target's RAM is left as it was.
    StubTransfer(MonitorLine &line, StubImages images, uint32_t address, bool preserve, TransferRate rate = {});
    ~StubTransfer() override;
    StubTransfer(const StubTransfer &) = delete;
    StubTransfer &operator=(const StubTransfer &) = delete;

    void write(uint32_t address, std::span<const uint8_t> bytes, const ProgressSink &progress) override;
    std::vector<uint8_t> read(uint32_t address, uint32_t length, const ProgressSink &progress) override;
    std::optional<uint32_t> compare(uint32_t address, std::span<const uint8_t> bytes,
                                    const ProgressSink &progress) override;
    // With resume, a block whose CRC on the target already matches is not sent.
    void set_resume(bool resume) { resume_ = resume; }
    // Payload bytes sent, and the bytes that carried them (less when packed).
    std::optional<uint64_t> payload_sent() const override { return payload_sent_; }
    uint64_t wire_sent() const { return window_.wire_bytes() - overhead_wire_; }
    // The start's own cost: its seconds, and the bytes it sent and took in.
    struct StartFigures {
        double seconds = 0;
        uint64_t sent = 0, received = 0;
    };
    const StartFigures &start_figures() const { return start_figures_; }
    bool packs() const override { return window_.packing(); }
    // With resume, the blocks that differ, found by their CRCs; the write
    // of the same bytes that follows sends those without asking again.
    uint64_t bytes_to_send(uint32_t address, std::span<const uint8_t> bytes) override;
    // Ends the stub (the monitor prints its prompt, at its own rate) and
    // puts back what it covered.
    void finish();
    // On a stop signal: ends the stub without waiting for its answers: the
    // frames on their way are finished with filler and the end frame sent
    // behind them, their answers and the prompt dropped for at most the line
    // time of what was on its way. Writing back the RAM a save borrowed is
    // left out, which the monitor's commands would take seconds over. What
    // was left so is returned, for the user; nothing throws.
    std::optional<std::string> stop_at_once();
    // Starts the stub if it does not run yet, for frames of its other
    // commands; with its decoder if `to_send` (what will be written through
    // it) packs well enough to pay for it.
    void begin(std::span<const uint8_t> to_send = {}) {
        if (!running_) start(to_send);
    }

private:
    void start(std::span<const uint8_t> to_send = {});
    // Writes the piece the transfer needs, if any, and hands it to the stub.
    void hand_over_piece(bool packing);
    std::optional<uint32_t> target_crc(uint32_t address, uint32_t length);
    std::optional<std::vector<uint8_t>> read_block(uint32_t address, uint32_t length);
    uint32_t checked_crc(uint32_t address, uint32_t length);
    // The blocks of [address, +bytes) whose target CRC differs from ours.
    std::vector<uint32_t> differing_blocks(uint32_t address, std::span<const uint8_t> bytes);
    // The same, with one check of the whole where it agrees.
    std::vector<uint32_t> check_written(uint32_t address, std::span<const uint8_t> bytes);
    // The blocks a resumed write of [address, +bytes) sends, as offsets.
    std::vector<uint32_t> blocks_to_send(uint32_t address, std::span<const uint8_t> bytes);
    // After a request failed; `silent` when no answer came at all.
    void recover(bool silent);
    [[noreturn]] void give_up(const char *what, uint32_t address, unsigned retries);

    MonitorLine &line_;
    CommandTransfer commands_;
    StubImages images_;
    uint32_t address_;
    bool preserve_;
    TransferRate rate_;
    std::vector<uint8_t> saved_;
    bool running_ = false;
    // The g that starts the stub has been typed: it may run, greeting or not.
    bool called_ = false;
    bool resume_ = false;
    uint64_t payload_sent_ = 0;
    // Of the window's wire bytes, those that carried the stub's piece and
    // the RAM it borrowed back.
    uint64_t overhead_wire_ = 0;
    // Of the RAM kept for a save, what only the monitor's commands can put
    // back: the bytes the start itself overwrites.
    uint32_t own_bytes_ = 0;
    StartFigures start_figures_;
    // What bytes_to_send found, for the writes of the same ranges (a load
    // asks for every segment before it writes the first).
    struct Planned {
        uint32_t address = 0;
        size_t size = 0;
        std::vector<uint32_t> blocks;
    };
    std::vector<Planned> planned_;
    FrameSizer write_sizes_;
    FrameSizer read_sizes_{LONGEST_READ};
    FrameWindow window_;
};

}  // namespace montool
