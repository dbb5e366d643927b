// Write frames to the loader stub with several on their way at once: the
// stub answers each with ACK or NAK and the frame's address, in order, so
// the line never waits for an answer while there is data to send. A frame
// that is lost or damaged, and every frame after it, is sent again (the
// stub may have taken the frames behind a damaged one for its rest). Frames
// shrink on a line that loses bytes and grow back on a good one.
//
// A frame that lost bytes on its way leaves the stub waiting for the rest,
// and the stub gives it up only after a pause that depends on how fast the
// target runs, which may well be longer than the host's quiet time. Sent
// again too soon, the next frame would only finish the broken one, and be
// lost itself, every time. So after a failure the stub is taken to be at
// rest only once it has answered the last frame sent; else it is brought
// to rest first. The last frame of a transfer is followed by a few bytes
// that are never a sync byte, so that a stub waiting for a byte or two of
// it answers at once rather than after the host's timeout.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "monitor_line.h"

namespace montool {

// The frame length for a line as good or bad as it has shown itself.
class FrameSizer {
public:
    // Long enough that packing finds most of what it can (LZ4 leaves about
    // 81 % of Thumb-2 code in 8 KiB blocks, 79 % in 16 KiB), short enough
    // that a stub left in the middle of one is soon brought to rest.
    static constexpr uint32_t LONGEST = 8 * 1024;
    static constexpr uint32_t SHORTEST = 16;

    explicit FrameSizer(uint32_t longest = LONGEST) : longest_(longest), length_(longest) {}
    uint32_t length() const { return length_; }
    // Halves after a frame of `frame_length` failed (from that length, when
    // the data left made it shorter than the sizer's), doubles again after
    // a run of good frames.
    void failed(uint32_t frame_length);
    void passed();
    // Only a frame that is already as short as it gets spends a retry, so a
    // noisy line slows a transfer down before it ends it.
    bool counts_as_failure(uint32_t frame_length) const { return frame_length <= SHORTEST; }

private:
    uint32_t longest_;
    uint32_t length_;
    unsigned passed_in_a_row_ = 0;
};

class FrameWindow {
public:
    static constexpr unsigned FRAMES_IN_FLIGHT = 4;

    // `pack`: frames whose data shrink go packed (the stub decodes them).
    FrameWindow(MonitorLine &line, FrameSizer &sizer, bool pack) : line_(line), sizer_(sizer), pack_(pack) {}

    // Sends [address, +bytes) until the stub has taken every frame; calls
    // `taken` with the bytes taken so far. Throws once a frame as short as
    // they get has failed more often than the retries allow.
    void send(uint32_t address, std::span<const uint8_t> bytes, const std::function<void(uint64_t)> &taken);
    // Packing needs the stub's decoder, which goes only where it pays.
    void set_packing(bool pack) { pack_ = pack; }
    bool packing() const { return pack_; }
    // Bytes that went on the line for data, packed or raw, and sent again.
    uint64_t wire_bytes() const { return wire_bytes_; }
    // After an interruption: bytes that finish any frame the stub may still
    // be taking, so that the next frame it sees is a new one.
    std::string filler_for_frames_in_flight() const;
    // The bytes of the frames on their way.
    size_t wire_in_flight() const { return wire_in_flight_; }

private:
    struct InFlight {
        uint32_t address;
        uint64_t offset;
        uint32_t length;
        size_t wire;
    };
    void send_next(uint32_t address, std::span<const uint8_t> bytes);
    // The first frame's answer: true when it was taken.
    bool settle_first();
    // After an answer that was not the one due (`came`: what came in its
    // place, if anything): whatever the stub is in the middle of is
    // finished and drained, and sending goes back to the first frame not yet
    // taken.
    void go_back(std::string_view came);
    void bring_stub_to_rest(size_t at_most);

    MonitorLine &line_;
    FrameSizer &sizer_;
    bool pack_;
    std::deque<InFlight> in_flight_;
    uint64_t next_offset_ = 0;
    size_t wire_in_flight_ = 0;
    uint64_t wire_bytes_ = 0;
};

}  // namespace montool
