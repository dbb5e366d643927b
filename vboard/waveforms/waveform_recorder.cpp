#include "waveform_recorder.h"

#include <algorithm>

namespace vboard {

namespace {

constexpr unsigned PORTS = 16;
constexpr unsigned PINS_PER_PORT = 16;
// Port 0 pins 5 and 6 are the serial channel's lines, drawn as the channel
// drives them.
constexpr unsigned SERIAL_PORT = 0;
constexpr unsigned SIN4_PIN = 5;
constexpr unsigned SOT4_PIN = 6;
constexpr unsigned PF3_PIN = 3;

// Pins are named as on the chip: P, the port and the pin in hexadecimal.
std::string pin_name(unsigned port, unsigned pin) {
    constexpr char DIGITS[] = "0123456789ABCDEF";
    return {'P', DIGITS[port], DIGITS[pin]};
}

LineValue line_value(Gpio::Level level) {
    switch (level) {
    case Gpio::Level::LOW: return LineValue::LOW;
    case Gpio::Level::HIGH: return LineValue::HIGH;
    default: return LineValue::FLOATING;
    }
}

}  // namespace

WaveformRecorder::WaveformRecorder(const std::string &path, uint64_t limit_bytes, uint64_t origin_ns,
                                   const Gpio &gpio)
    : writer_(path, limit_bytes),
      origin_ns_(origin_ns),
      gpio_(gpio),
      transmit_line_(writer_.add_signal("P06_SOT4", LineValue::HIGH)),
      receive_line_(writer_.add_signal("P05_SIN4", LineValue::HIGH)),
      directions_(PORTS),
      outputs_(PORTS),
      levels_(PORTS * PINS_PER_PORT) {
    // Neither line carries anything before the file starts.
    transmit_free_ns_ = receive_end_ns_ = written_until_ns_ = origin_ns;
    for (unsigned port = 0; port < PORTS; ++port) {
        changed_bits(port);
        for (unsigned pin = 0; pin < PINS_PER_PORT; ++pin) {
            levels_[port * PINS_PER_PORT + pin] = level({port, pin});
        }
    }
    track({Gpio::PORT_F, PF3_PIN}, level({Gpio::PORT_F, PF3_PIN}));
}

WaveformRecorder::~WaveformRecorder() {
    try {
        finish(0);
    } catch (const std::runtime_error &) {
        // Nobody is left to tell; finish() is called explicitly where it matters.
    }
}

void WaveformRecorder::transmit(uint16_t character, uint64_t now_ns, BitTiming timing, const FrameFormat &format) {
    if (!timing.valid()) {
        return;  // no bit rate yet: nothing a receiver could read
    }
    uint64_t start = std::max(now_ns, transmit_free_ns_);
    hold_back_ns_ = std::max(hold_back_ns_, timing.bits_ns(format.bits()));
    queue_frame(transmit_line_, character, start, timing, format);
    transmit_free_ns_ = start + timing.bits_ns(format.bits());
}

// Drawn to end when the receiver takes the byte, unless that would start it
// before what is written already, or with the line not idle for a
// character at the start of the file.
void WaveformRecorder::receive(uint16_t data, uint64_t now_ns, BitTiming timing, const FrameFormat &format) {
    if (!timing.valid()) {
        return;
    }
    uint64_t character = timing.bits_ns(format.bits());
    hold_back_ns_ = std::max(hold_back_ns_, character);
    uint64_t start = std::max({now_ns > character ? now_ns - character : 0, receive_end_ns_, written_until_ns_,
                               origin_ns_ + character});
    queue_frame(receive_line_, data, start, timing, format);
    receive_end_ns_ = start + character;
}

void WaveformRecorder::queue_frame(VcdWriter::Signal line, uint16_t character, uint64_t start_ns, BitTiming timing,
                                   const FrameFormat &format) {
    if (writer_.full()) {
        return;
    }
    const uint16_t levels = uart_levels(character, format);
    const auto bits = static_cast<uint8_t>(format.bits());
    wait(line, {start_ns, sequence_, offsets_for(timing), levels, bits, 0, LineValue::HIGH});
    sequence_ += bits;
    // As if its edges came one by one, each one past the limit writing the
    // earliest: they come later than anything written meanwhile, so the
    // same are written.
    pending_count_ += bits;
    while (pending_count_ > MAX_PENDING) {
        write_one(*earliest());
    }
}

uint32_t WaveformRecorder::offsets_for(BitTiming timing) {
    if (offsets_index_ != 0 && timing.clock_hz == offsets_timing_.clock_hz &&
        timing.clocks_per_bit == offsets_timing_.clocks_per_bit) {
        return offsets_index_;
    }
    std::array<uint64_t, UART_FRAME_BITS> offsets{};
    const auto edges = uart_frame(0, 0, timing);
    for (unsigned bit = 0; bit < UART_FRAME_BITS; ++bit) {
        offsets[bit] = edges[bit].time_ns;
    }
    auto known = std::find(edge_offsets_.begin() + 1, edge_offsets_.end(), offsets);
    if (known == edge_offsets_.end()) known = edge_offsets_.insert(known, offsets);
    offsets_timing_ = timing;
    offsets_index_ = static_cast<uint32_t>(known - edge_offsets_.begin());
    return offsets_index_;
}

void WaveformRecorder::wait(VcdWriter::Signal signal, const Waiting &waiting) {
    if (signal >= pending_.size()) {
        pending_.resize(signal + 1);
    }
    pending_[signal].push_back(waiting);
}

WaveformRecorder::Change WaveformRecorder::next_change(VcdWriter::Signal signal) const {
    const Waiting &waiting = pending_[signal].front();
    const unsigned edge = waiting.written;
    const LineValue value = waiting.edges == 1              ? waiting.value
                            : (waiting.levels >> edge) & 1u ? LineValue::HIGH
                                                            : LineValue::LOW;
    return {waiting.start_ns + edge_offsets_[waiting.offsets][edge], waiting.sequence + edge, value};
}

void WaveformRecorder::pass_change(VcdWriter::Signal signal) {
    Waiting &waiting = pending_[signal].front();
    if (++waiting.written == waiting.edges) pending_[signal].pop_front();
}

// A pin found by a change of its direction or output data is declared with
// the level it had before that change, and the change is then recorded.
void WaveformRecorder::ports_changed(uint64_t now_ns) {
    for (unsigned port = 0; port < PORTS; ++port) {
        uint32_t changed = changed_bits(port);
        for (unsigned pin = 0; pin < PINS_PER_PORT; ++pin) {
            LineValue &was = levels_[port * PINS_PER_PORT + pin];
            if (changed & (1u << pin) && !pins_.contains({port, pin})) {
                track({port, pin}, was);
            }
            LineValue now = level({port, pin});
            auto tracked = pins_.find({port, pin});
            if (now != was && tracked != pins_.end()) {
                queue(now_ns, tracked->second, now);
            }
            was = now;
        }
    }
}

// Direction or output data bits that changed since last seen, but for the
// serial channel's own pins.
uint32_t WaveformRecorder::changed_bits(unsigned port) {
    uint32_t direction = gpio_.register_value(Gpio::DDR + 4 * port);
    uint32_t output = gpio_.register_value(Gpio::PDOR + 4 * port);
    uint32_t changed = (direction ^ directions_[port]) | (output ^ outputs_[port]);
    directions_[port] = direction;
    outputs_[port] = output;
    if (port == SERIAL_PORT) {
        changed &= ~((1u << SIN4_PIN) | (1u << SOT4_PIN));
    }
    return changed;
}

void WaveformRecorder::track(Pin pin, LineValue initial) {
    pins_[pin] = writer_.add_signal(pin_name(pin.port, pin.pin), initial);
}

LineValue WaveformRecorder::level(Pin pin) const {
    return line_value(gpio_.pin_level(pin.port, pin.pin));
}

void WaveformRecorder::queue(uint64_t time_ns, VcdWriter::Signal signal, LineValue value) {
    if (writer_.full()) {
        return;
    }
    wait(signal, {time_ns, sequence_++, 0, 0, 1, 0, value});
    if (++pending_count_ > MAX_PENDING) {
        write_one(*earliest());
    }
}

void WaveformRecorder::advance(uint64_t now_ns) {
    if (now_ns >= hold_back_ns_) {
        write_until(now_ns - hold_back_ns_);
    }
}

std::optional<WaveformRecorder::Next> WaveformRecorder::earliest() const {
    std::optional<Next> first;
    for (VcdWriter::Signal signal = 0; signal < pending_.size(); ++signal) {
        if (pending_[signal].empty()) continue;
        const Change next = next_change(signal);
        if (!first || next.time_ns < first->change.time_ns ||
            (next.time_ns == first->change.time_ns && next.sequence < first->change.sequence)) {
            first = Next{signal, next};
        }
    }
    return first;
}

void WaveformRecorder::write_until(uint64_t time_ns) {
    for (auto next = earliest(); next && next->change.time_ns <= time_ns; next = earliest()) {
        write_one(*next);
    }
}

void WaveformRecorder::write_one(const Next &next) {
    const Change &change = next.change;
    pass_change(next.signal);
    --pending_count_;
    writer_.change(file_time(change.time_ns), next.signal, change.value);
    written_until_ns_ = std::max(written_until_ns_, change.time_ns);
    if (writer_.full()) {
        pending_.clear();
        pending_count_ = 0;
        if (on_full_) {
            on_full_("waveform file reached its limit at " + std::to_string(writer_.full_at_ns()) +
                     " ns; nothing after that is in it");
        }
    }
}

void WaveformRecorder::finish(uint64_t now_ns) {
    write_until(UINT64_MAX);
    writer_.finish(file_time(std::max({now_ns, transmit_free_ns_, receive_end_ns_})));
}

}  // namespace vboard
