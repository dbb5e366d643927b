/*
 * Draws the board's activity by listening to three callbacks, the serial wire, the GPIO ports and
 * the end of a run, and passing each to the recorder stamped with board time.
 */
#include "board_waveforms.h"

#include "board.h"

namespace vboard {

BoardWaveforms::BoardWaveforms(Board &board, const std::string &path, uint64_t limit_bytes,
                               std::function<void(const std::string &)> on_full)
    : board_(board), recorder_(path, limit_bytes, board.time_origin_ns(), board.gpio()) {
    // Listened to only while a file is drawn: without one every byte sent
    // would call a listener with nothing to do.
    board_.line().on_wire([this](SerialLine::Direction direction, uint16_t character) {
        const FrameFormat format = board_.serial().frame_format();
        if (direction == SerialLine::Direction::OUT) {
            recorder_.transmit(character, board_.now_ns(), bit_timing(), format);
        } else {
            recorder_.receive(character, board_.now_ns(), bit_timing(), format);
        }
    });
    board_.gpio().on_change([this] { recorder_.ports_changed(board_.now_ns()); });
    // Moves the recorder's time on even where neither the wire nor a port changed during the run.
    board_.on_run_end([this] { recorder_.advance(board_.now_ns()); });
    if (!on_full) on_full = [&board](const std::string &text) { board.notice(text); };
    recorder_.on_full(std::move(on_full));
}

BoardWaveforms::~BoardWaveforms() {
    // The callbacks capture this, and recorder_ is destroyed after this body, so they are cleared
    // here first.
    board_.line().on_wire(nullptr);
    board_.gpio().on_change(nullptr);
    board_.on_run_end(nullptr);
}

void BoardWaveforms::finish() {
    recorder_.finish(board_.now_ns());
}

BitTiming BoardWaveforms::bit_timing() const {
    // The divisor is the reload plus one, so 7 gives 8; a reload of 0 is passed on as 0, not 1.
    uint16_t reload = board_.serial().reload();
    return {board_.clock().apb2_clock_hz(), reload == 0 ? 0u : reload + 1u};
}

}  // namespace vboard
