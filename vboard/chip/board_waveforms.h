// The board's waveforms: what crosses the serial line and every change of
// the port registers, drawn into a VCD file in board time for as long as
// this lives. It must end before the board it draws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "waveform_recorder.h"

namespace vboard {

class Board;

class BoardWaveforms {
public:
    // A file at path of at most limit_bytes, from now on. Reaching the
    // limit is told to on_full, or else given as the board's notice.
    // Throws std::runtime_error when the file cannot be written.
    BoardWaveforms(Board &board, const std::string &path, uint64_t limit_bytes,
                   std::function<void(const std::string &)> on_full = {});
    // Stops listening; the file is completed unless finish() was called.
    ~BoardWaveforms();
    BoardWaveforms(const BoardWaveforms &) = delete;
    BoardWaveforms &operator=(const BoardWaveforms &) = delete;

    // Completes the file at the board's time. Throws std::runtime_error
    // when it cannot be written.
    void finish();

private:
    BitTiming bit_timing() const;

    Board &board_;
    WaveformRecorder recorder_;
};

}  // namespace vboard
