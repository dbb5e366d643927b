#include "serial_line.h"

#include <algorithm>
#include <utility>

namespace vboard {

void SerialLine::receive(uint8_t byte, uint8_t errors, bool data_full) {
    if (!gate_ || gate_(byte, errors, data_full)) inject(byte, errors, data_full);
}

void SerialLine::inject(uint8_t byte, uint8_t errors, bool data_full) {
    uint64_t arrival = 0;
    if (realtime_) {
        // Bytes come in no faster than the line carries them.
        arrival = std::max(time_.now_ns(), last_arrival_ns_ + character_ns());
        last_arrival_ns_ = arrival;
    }
    queue_.push_back({byte, errors, data_full, arrival});
    if (!replaying_) ++counters_.received;
}

void SerialLine::resume(uint64_t now_ns) {
    if (queue_.empty() || queue_.front().at_ns >= now_ns) {
        return;
    }
    uint64_t late = now_ns - queue_.front().at_ns;
    // Waking up a little late for a byte is the host's latency, not the
    // line's: that byte comes in now and the rest keep their places, so a
    // firmware that waits for every byte still gets them at the line's rate.
    // Only a stall that would bunch bytes up moves the rest of the line back.
    if (late < character_ns()) {
        return;
    }
    for (auto &pending : queue_) {
        pending.at_ns += late;
    }
    last_arrival_ns_ += late;
}

uint64_t SerialLine::next_arrival_after(uint64_t now_ns) const {
    for (const Arrival &pending : queue_) {
        if (pending.at_ns > now_ns) return pending.at_ns;
    }
    return 0;
}

SerialLine::Arrival SerialLine::take() {
    Arrival next = queue_.front();
    queue_.pop_front();
    crossed(Direction::IN, next);
    return next;
}

void SerialLine::lose_to_overrun() {
    crossed(Direction::IN, queue_.front());
    queue_.pop_front();
    ++counters_.lost_to_overrun;
}

void SerialLine::rate_set(uint64_t bits_per_second) {
    if (on_rate_set_) on_rate_set_(bits_per_second);
}

void SerialLine::send(uint16_t character) {
    const auto byte = static_cast<uint8_t>(character);
    if (replaying_) return;
    if (realtime_) {
        uint64_t start = std::max(time_.now_ns(), line_free_ns_);
        transmit_register_free_ns_ = start;
        line_free_ns_ = start + character_ns();
    }
    ++counters_.sent;
    if (on_wire_) on_wire_(Direction::OUT, character);
    output_.push_back(static_cast<char>(byte));
    if (output_.size() >= OUTPUT_CHUNK_BYTES && sink_ && !sink_full_) {
        flush();
    }
}

void SerialLine::on_output(Sink sink) {
    if (!sink) {
        sink_ = nullptr;
        return;
    }
    sink_ = [sink = std::move(sink)](std::string_view bytes) {
        sink(bytes);
        return bytes.size();
    };
}

std::string SerialLine::take_output() {
    return std::exchange(output_, {});
}

void SerialLine::flush() {
    sink_full_ = false;
    if (sink_ && !output_.empty()) {
        size_t taken = std::min(sink_(output_), output_.size());
        output_.erase(0, taken);
        sink_full_ = !output_.empty();
    }
}

}  // namespace vboard
