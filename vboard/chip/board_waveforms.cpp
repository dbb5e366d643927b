// The board's part in drawing waveforms: what crosses the serial line and
// every change of the port registers go to the recorder, in board time.
#include "board.h"

namespace vboard {

void Board::draw_waveforms() {
    line_.on_wire([this](SerialLine::Direction direction, uint8_t byte) {
        if (!waveforms_) return;
        if (direction == SerialLine::Direction::OUT) {
            waveforms_->transmit(byte, now_ns(), bit_timing());
        } else {
            waveforms_->receive(byte, now_ns(), bit_timing());
        }
    });
    gpio_.on_change([this] {
        if (waveforms_) waveforms_->ports_changed(now_ns());
    });
}

void Board::record_waveforms(const std::string &path, uint64_t limit_bytes,
                             std::function<void(const std::string &)> on_full) {
    // In realtime the board's clock takes up the wall clock's at the first
    // run; the file starts from there.
    uint64_t origin = options_.realtime && !time_started_ ? Scheduler::wall_ns() : now_ns();
    waveforms_ = std::make_unique<WaveformRecorder>(path, limit_bytes, origin, gpio_);
    // Listened to only from now on: without a recorder every byte sent
    // would call a listener with nothing to do.
    draw_waveforms();
    if (!on_full) on_full = [this](const std::string &text) { notice(text); };
    waveforms_->on_full(std::move(on_full));
}

void Board::finish_waveforms() {
    if (waveforms_) {
        waveforms_->finish(now_ns());
    }
}

BitTiming Board::bit_timing() const {
    uint16_t reload = serial_.reload();
    return {clock_.apb2_clock_hz(), reload == 0 ? 0u : reload + 1u};
}

}  // namespace vboard
