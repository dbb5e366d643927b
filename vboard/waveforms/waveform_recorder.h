// What a logic analyser on the board's pins would capture, in board time:
// the serial channel's transmit and receive lines, port F pin 3, and every
// other port pin once the firmware changes its direction or output data.
//
// Each line carries one character at a time: a byte written while the line
// is still busy goes out when the one before it is done, and a byte the
// receiver takes starts no sooner than the one before it ended. The
// receive line draws each byte as ending when the receiver takes it, so it
// starts up to one character before the board reports it; changes are held
// back by that long before they are written.
//
// Without realtime the firmware sends far faster than the line carries, so
// the lines run ahead of board time; past MAX_PENDING changes waiting, the
// earliest are written anyway, and a later change dated before them is
// drawn at the time of the last one written.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gpio.h"
#include "uart_frame.h"
#include "vcd_writer.h"

namespace vboard {

class WaveformRecorder {
public:
    static constexpr uint64_t DEFAULT_LIMIT_BYTES = 256ull << 20;
    static constexpr size_t MAX_PENDING = 1 << 20;

    // origin_ns: the board time that is time 0 in the file. Throws
    // std::runtime_error when path cannot be written.
    WaveformRecorder(const std::string &path, uint64_t limit_bytes, uint64_t origin_ns, const Gpio &gpio);
    // Finishes the file if finish() was not called.
    ~WaveformRecorder();
    WaveformRecorder(const WaveformRecorder &) = delete;
    WaveformRecorder &operator=(const WaveformRecorder &) = delete;

    // Told once, when the file reaches its limit; nothing is recorded after.
    void on_full(std::function<void(const std::string &)> notice) { on_full_ = std::move(notice); }

    // A byte leaves the transmit data register; the receiver takes one off
    // the line.
    void transmit(uint16_t character, uint64_t now_ns, BitTiming timing, const FrameFormat &format = {});
    void receive(uint16_t character, uint64_t now_ns, BitTiming timing, const FrameFormat &format = {});
    // After a write to the port registers, or a reset.
    void ports_changed(uint64_t now_ns);
    // Writes out what can no longer change.
    void advance(uint64_t now_ns);
    // Writes everything, ending at now_ns or when the lines are idle again.
    // Throws std::runtime_error when the file cannot be written.
    void finish(uint64_t now_ns);

private:
    // Each signal's changes are made in time order, so one queue a signal
    // keeps them sorted; the sequence orders changes of the same time.
    struct Change {
        uint64_t time_ns;
        uint64_t sequence;
        LineValue value;
    };
    // What waits in a signal's queue: a UART character as one entry for
    // its edges, or one change of a pin. A long dump keeps MAX_PENDING
    // edges waiting, so characters kept whole take a fraction of the
    // memory and of the work.
    struct Waiting {
        uint64_t start_ns;
        uint64_t sequence;  // the first edge's; the others follow it
        uint32_t offsets;   // in edge_offsets_: each edge's time from start_ns
        uint16_t levels;    // a character's: bit k, the level after edge k
        uint8_t edges;      // the frame's bits, or 1 for a pin's change
        uint8_t written;
        LineValue value;    // a pin's change
    };
    struct Pin {
        unsigned port;
        unsigned pin;
        auto operator<=>(const Pin &) const = default;
    };

    void queue_frame(VcdWriter::Signal line, uint16_t character, uint64_t start_ns, BitTiming timing,
                     const FrameFormat &format);
    void queue(uint64_t time_ns, VcdWriter::Signal signal, LineValue value);
    void wait(VcdWriter::Signal signal, const Waiting &waiting);
    uint32_t offsets_for(BitTiming timing);
    // The next change of a signal that has one waiting, and past it.
    Change next_change(VcdWriter::Signal signal) const;
    void pass_change(VcdWriter::Signal signal);
    void write_until(uint64_t time_ns);
    struct Next {
        VcdWriter::Signal signal;
        Change change;
    };
    // The earliest change waiting, and its signal; none if none waits.
    std::optional<Next> earliest() const;
    // Writes it and takes it from its queue.
    void write_one(const Next &next);
    uint32_t changed_bits(unsigned port);
    void track(Pin pin, LineValue initial);
    LineValue level(Pin pin) const;
    uint64_t file_time(uint64_t board_ns) const { return board_ns > origin_ns_ ? board_ns - origin_ns_ : 0; }

    VcdWriter writer_;
    const uint64_t origin_ns_;
    const Gpio &gpio_;
    std::function<void(const std::string &)> on_full_;
    VcdWriter::Signal transmit_line_;
    VcdWriter::Signal receive_line_;
    std::vector<std::deque<Waiting>> pending_;  // by signal
    size_t pending_count_ = 0;  // edges
    // The edges' times from a character's start at each bit timing seen;
    // the first, all 0, for a pin's change.
    std::vector<std::array<uint64_t, UART_FRAME_BITS>> edge_offsets_ = {{}};
    BitTiming offsets_timing_{};
    uint32_t offsets_index_ = 0;
    uint64_t sequence_ = 0;
    uint64_t hold_back_ns_ = 0;
    uint64_t written_until_ns_ = 0;  // the latest change written
    uint64_t transmit_free_ns_ = 0;
    uint64_t receive_end_ns_ = 0;
    std::map<Pin, VcdWriter::Signal> pins_;
    // Direction and output data of each port, and each pin's level, as
    // last seen.
    std::vector<uint32_t> directions_;
    std::vector<uint32_t> outputs_;
    std::vector<LineValue> levels_;
};

}  // namespace vboard
