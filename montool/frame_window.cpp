#include "frame_window.h"

#include <algorithm>


#include "exit_status.h"
#include "frame_packing.h"
#include "hex_text.h"
#include "stub_frames.h"

namespace montool {

using namespace stub_protocol;

namespace {

// What follows a transfer's last frame: a garbled byte is dropped by the
// stub's driver, and one more may be lost to the overrun behind it; a long
// frame may lose a few. The tail crosses while the stub answers the frames
// before it, so it costs the line next to nothing.
size_t tail_bytes(uint32_t frame_length) { return 4 + frame_length / 128; }

}  // namespace

void FrameSizer::failed(uint32_t frame_length) {
    length_ = std::max(SHORTEST, std::min(length_, frame_length) / 2);
    passed_in_a_row_ = 0;
}

void FrameSizer::passed() {
    constexpr unsigned RUN_TO_GROW = 8;
    if (++passed_in_a_row_ >= RUN_TO_GROW && length_ < longest_) {
        length_ = std::min(longest_, length_ * 2);
        passed_in_a_row_ = 0;
    }
}

void FrameWindow::send_next(uint32_t address, std::span<const uint8_t> bytes) {
    uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(sizer_.length(), bytes.size() - next_offset_));
    auto data = bytes.subspan(next_offset_, length);
    uint32_t at = address + static_cast<uint32_t>(next_offset_);
    std::optional<std::vector<uint8_t>> packed;
    if (pack_) packed = pack_frame(data, bytes.first(next_offset_));
    std::string frame = packed ? packed_frame(at, length, *packed) : write_frame(at, data);
    wire_bytes_ += frame.size() - HEADER_BYTES - CRC_BYTES;
    next_offset_ += length;
    if (next_offset_ == bytes.size()) frame.append(tail_bytes(length), '\0');
    line_.send_raw(frame);
    in_flight_.push_back({at, next_offset_ - length, length, frame.size()});
    wire_in_flight_ += frame.size();
}

bool FrameWindow::settle_first() {
    const InFlight &first = in_flight_.front();
    // Sending blocks while the line is busy: by now at most the first
    // frame can still be on its way.
    auto answer = line_.read_exactly(ANSWER_BYTES, first.wire);
    if (answer && *answer == frame_answer(ACK, first.address)) {
        wire_in_flight_ -= first.wire;
        in_flight_.pop_front();
        sizer_.passed();
        return true;
    }
    go_back(answer ? std::string_view(*answer) : std::string_view());
    return false;
}

// The stub may wait for the rest of a frame that lost bytes, and take the
// next frame for it. Bytes that are never a sync byte finish that frame (it
// fails its check, or a header its CRC), in doubling amounts up to the
// longest frame that was on its way; a probe frame that comes back answered
// shows the stub is waiting for a new frame again. The filler goes before
// the first probe too: a stub at rest passes it over, and one that lost a
// byte or a few needs no more, where a probe that went into a frame's rest
// would cost a whole timeout.
void FrameWindow::bring_stub_to_rest(size_t at_most) {
    for (size_t filler = HEADER_BYTES, sent = 0;; filler *= 2) {
        line_.send_raw(std::string(filler, '\0'));
        sent += filler;
        line_.discard_until_quiet();
        line_.send_raw(probe_frame());
        if (line_.expect(probe_answer())) return;
        if (sent > at_most) return;
    }
}

std::string FrameWindow::filler_for_frames_in_flight() const {
    size_t longest = 0;
    for (const auto &frame : in_flight_) longest = std::max(longest, frame.wire);
    return std::string(longest, '\0');
}

void FrameWindow::go_back(std::string_view came) {
    line_.count_resend();
    size_t longest = 0;
    for (const auto &frame : in_flight_) longest = std::max(longest, frame.wire);
    // The answers of the frames behind the first, as far as they came.
    const std::string answers = std::string(came) + line_.take_until_quiet();
    const uint32_t last = in_flight_.back().address;
    const bool at_rest =
        answers.ends_with(frame_answer(ACK, last)) || answers.ends_with(frame_answer(NAK, last));
    if (!at_rest) bring_stub_to_rest(longest);
    next_offset_ = in_flight_.front().offset;
    sizer_.failed(in_flight_.front().length);
    in_flight_.clear();
    wire_in_flight_ = 0;
}

void FrameWindow::send(uint32_t address, std::span<const uint8_t> bytes, const std::function<void(uint64_t)> &taken) {
    next_offset_ = 0;
    unsigned failures = 0;
    while (next_offset_ < bytes.size() || !in_flight_.empty()) {
        while (next_offset_ < bytes.size() && in_flight_.size() < FRAMES_IN_FLIGHT) send_next(address, bytes);
        uint32_t first_length = in_flight_.front().length;
        uint32_t first_address = in_flight_.front().address;
        if (settle_first()) {
            failures = 0;
            if (taken) taken(in_flight_.empty() ? next_offset_ : in_flight_.front().offset);
        } else if (sizer_.counts_as_failure(first_length) && ++failures > line_.settings().retries) {
            throw Failure(ExitStatus::FAILED, "writing " + common::hex32(first_address) +
                                                  " through the loader stub failed " +
                                                  std::to_string(line_.settings().retries + 1) + " times; giving up");
        }
    }
}

}  // namespace montool
