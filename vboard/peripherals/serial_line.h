// The wire between the serial channel's registers and the console front
// ends. Bytes typed wait on the line with their arrival times until the
// receiver takes them; bytes sent collect here and go to the output sink in
// pieces. In realtime the line keeps to the channel's character time both
// ways. The counters say what went where.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "scheduler.h"

namespace vboard {

// A character's shape on the wire, as the channel's mode registers set it:
// a start bit, the data bits, a parity bit if any, the stop bits.
struct FrameFormat {
    enum class Parity : uint8_t { NONE, EVEN, ODD };
    unsigned data_bits = 8;  // 5 to 9
    Parity parity = Parity::NONE;
    unsigned stop_bits = 1;  // 1 to 4
    bool msb_first = false;

    static constexpr unsigned MAX_BITS = 1 + 9 + 1 + 4;
    unsigned bits() const { return 1 + data_bits + (parity == Parity::NONE ? 0 : 1) + stop_bits; }
    uint16_t data_mask() const { return static_cast<uint16_t>((1u << data_bits) - 1); }
    bool operator==(const FrameFormat &) const = default;
    void state(StateVisitor &visitor) {
        visitor.field("data bits", data_bits);
        visitor.field("parity", parity);
        visitor.field("stop bits", stop_bits);
        visitor.field("most significant bit first", msb_first);
    }
};

class SerialLine {
public:
    struct Arrival {
        uint8_t byte;
        uint8_t errors;  // framing, parity or overrun flagged with the byte
        bool data_full;  // false: the errors come without a byte received
        uint64_t at_ns;  // realtime: when it is due at the receiver
        void state(StateVisitor &visitor) {
            visitor.field("byte", byte);
            visitor.field("errors", errors);
            visitor.field("data full", data_full);
            visitor.field("at ns", at_ns);
        }
    };
    struct Counters {
        uint64_t received = 0;         // put on the line by a front end
        uint64_t delivered = 0;        // read by the firmware from the receive register
        uint64_t sent = 0;             // sent by the firmware
        uint64_t lost_to_overrun = 0;  // came while the receive register was full
        uint64_t lost_to_reset = 0;    // in the receive register, unread, when the chip was reset
        uint64_t dropped = 0;          // sent with nobody listening
        void state(StateVisitor &visitor) {
            visitor.field("received", received);
            visitor.field("delivered", delivered);
            visitor.field("sent", sent);
            visitor.field("lost to overrun", lost_to_overrun);
            visitor.field("lost to reset", lost_to_reset);
            visitor.field("dropped", dropped);
        }
    };
    // Takes all it is given.
    using Sink = std::function<void(std::string_view)>;
    // Takes what it can of the bytes offered, and says how many.
    using PartialSink = std::function<size_t(std::string_view)>;
    // Bytes on their way to the receiver; a front end stops reading its
    // source while the line carries this many.
    static constexpr size_t INPUT_LIMIT = 4096;
    // OUT: from the transmitter; IN: to the receiver.
    enum class Direction { OUT, IN };
    // The character as the transmitter sends it (9 bits with a ninth data
    // bit) or the receiver takes it.
    using WireListener = std::function<void(Direction, uint16_t)>;

    SerialLine(const Scheduler &time, bool realtime) : time_(time), realtime_(realtime) {}

    // --- front ends ---
    void receive(uint8_t byte, uint8_t errors = 0, bool data_full = true);
    // --- a debugger that replays the run ---
    // Every byte a front end puts on the line passes the gate first, which
    // may keep it to put on later with inject().
    using Gate = std::function<bool(uint8_t byte, uint8_t errors, bool data_full)>;
    void gate(Gate gate) { gate_ = std::move(gate); }
    void inject(uint8_t byte, uint8_t errors, bool data_full);
    // While replaying, what the firmware sends was seen before: it is dropped.
    void set_replaying(bool on) { replaying_ = on; }
    // Power-on: nothing on its way to the receiver.
    void clear() {
        queue_.clear();
        last_arrival_ns_ = 0;
    }
    bool carrying_input() const { return !queue_.empty(); }
    bool input_full() const { return queue_.size() >= INPUT_LIMIT; }
    // Realtime: when the next byte on the line is due, 0 if none is.
    uint64_t next_arrival_ns() const { return queue_.empty() ? 0 : queue_.front().at_ns; }
    // Realtime: when the first byte still on its way after now_ns arrives,
    // 0 if none is; bytes already due wait at the receiver's door.
    uint64_t next_arrival_after(uint64_t now_ns) const;
    // Realtime: the firmware was waiting for input while the host could not
    // run it; the bytes still on the line come in from now on at their
    // spacing, rather than all at once.
    void resume(uint64_t now_ns);
    // Streams what the firmware sends: in pieces while it runs, and the
    // rest at flush(). Without a sink, output collects for take_output().
    void on_output(Sink sink);
    // What a partial sink does not take stays on the line; once a piece is
    // held back, the transmitter shows busy (the firmware waits, as for a
    // slow line) until flush() gets it taken.
    void on_output_partial(PartialSink sink) { sink_ = std::move(sink); }
    std::string take_output();
    void flush();
    // Bytes sent that the sink has not taken yet.
    bool holding_output() const { return sink_ && !output_.empty(); }
    bool transmitter_held() const { return sink_full_ && sink_ && output_.size() >= OUTPUT_CHUNK_BYTES; }
    // A front end with nobody attached lost these bytes.
    void count_dropped(uint64_t bytes) { counters_.dropped += bytes; }
    // Each byte as it crosses the wire: when the transmitter sends it, and
    // when the receiver takes it off the line, kept or lost to an overrun.
    void on_wire(WireListener listener) { on_wire_ = std::move(listener); }
    // Something draws what crosses the line.
    bool wired() const { return static_cast<bool>(on_wire_); }
    // The channel set its bit rate and turned the line on.
    void on_rate_set(std::function<void(uint64_t bits_per_second)> listener) { on_rate_set_ = std::move(listener); }

    // --- the channel ---
    // The time of one character (start, data, parity and stop bits), from
    // the channel's settings; 0 until they are made.
    void time_characters_by(std::function<uint64_t()> character_ns) { character_ns_ = std::move(character_ns); }
    void rate_set(uint64_t bits_per_second);
    // The byte due at the receiver, or none.
    const Arrival *due(uint64_t now_ns) const {
        return !queue_.empty() && queue_.front().at_ns <= now_ns ? &queue_.front() : nullptr;
    }
    Arrival take();
    void lose_to_overrun();
    void lose_to_reset() { ++counters_.lost_to_reset; }
    // The firmware read a received byte.
    void count_delivered() { ++counters_.delivered; }
    // The transmitter puts a character on the line; the far end takes its
    // low 8 bits.
    void send(uint16_t character);
    // Realtime: when the transmit data register can take the next byte.
    uint64_t transmit_register_free_ns() const { return transmit_register_free_ns_; }
    void reset_transmitter() { line_free_ns_ = transmit_register_free_ns_ = 0; }

    const Counters &counters() const { return counters_; }
    // The bytes on their way and the line's timing and counts. What the
    // firmware sent and the sink has not taken yet is the front end's: it
    // was sent, and going back does not unsend it.
    void state(StateVisitor &visitor) {
        visitor.begin_part("serial line");
        visitor.field("queue", queue_);
        visitor.field("last arrival ns", last_arrival_ns_);
        visitor.field("line free ns", line_free_ns_);
        visitor.field("transmit register free ns", transmit_register_free_ns_);
        visitor.field("counters", counters_);
        visitor.end_part();
    }

private:
    // Output goes to the sink in pieces of about this size, so that a long
    // dump streams through a bounded buffer.
    static constexpr size_t OUTPUT_CHUNK_BYTES = 64 * 1024;

    uint64_t character_ns() const { return character_ns_ ? character_ns_() : 0; }
    void crossed(Direction direction, const Arrival &arrival) const {
        if (on_wire_ && arrival.data_full) on_wire_(direction, arrival.byte);
    }

    const Scheduler &time_;
    const bool realtime_;
    std::function<uint64_t()> character_ns_;
    std::function<void(uint64_t)> on_rate_set_;
    WireListener on_wire_;
    std::deque<Arrival> queue_;
    uint64_t last_arrival_ns_ = 0;
    uint64_t line_free_ns_ = 0;  // when the last byte sent is out
    uint64_t transmit_register_free_ns_ = 0;
    std::string output_;
    PartialSink sink_;
    // The sink took less than it was offered: offer again only at flush().
    bool sink_full_ = false;
    Counters counters_;
    Gate gate_;
    bool replaying_ = false;
};

}  // namespace vboard
