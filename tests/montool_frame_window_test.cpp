// The frame window's recovery against a loader stub that takes frames by
// the stub's own rules, on a line that drops chosen bytes of chosen frames
// (as the stub's driver drops a garbled byte): a fixed placement of faults,
// where the board's line faults fall wherever its generator puts them.
//
// The stub here never gives up a frame that stopped coming, as a slow
// target does not within the host's quiet time: a frame that lost bytes
// waits for its rest, and takes the next bytes that come for it.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "exit_status.h"
#include "frame_window.h"
#include "monitor_line.h"
#include "stub_frames.h"

namespace {

using namespace montool;
using namespace stub_protocol;

// A frame as the stub saw it come: its address and data length.
struct Seen {
    uint32_t address;
    uint32_t length;
};

class StubBehindALossyLine : public Link {
public:
    // The `byte`th byte of the `time`th sending (from 1) of the write frame
    // at `address` never reaches the stub.
    void drop(uint32_t address, unsigned time, size_t byte) { drops_.insert({address, time, byte}); }

    void send(std::string_view bytes) override {
        std::string sent(bytes);
        if (sent.size() >= HEADER_BYTES && static_cast<uint8_t>(sent[0]) == SYNC && sent[1] == WRITE) {
            const uint32_t address = little_endian_word(sent.substr(2, 4));
            const unsigned time = ++sendings_[address];
            for (auto it = drops_.rbegin(); it != drops_.rend(); ++it) {
                auto [at, when, byte] = *it;
                if (at == address && when == time) sent.erase(byte, 1);
            }
        }
        input_.insert(input_.end(), sent.begin(), sent.end());
    }

    bool receive(std::string &into, std::chrono::milliseconds timeout) override {
        take_frames();
        if (output_.empty()) {
            std::this_thread::sleep_for(timeout);
            return false;
        }
        into += std::exchange(output_, {});
        return true;
    }

    uint8_t at(uint32_t address) const { return memory_.count(address) ? memory_.at(address) : 0; }
    const std::vector<Seen> &frames() const { return frames_; }
    unsigned probes() const { return probes_; }

private:
    uint32_t take_number(size_t from, int count) const {
        uint32_t value = 0;
        for (int i = count; i-- > 0;) value = value << 8 | input_[from + i];
        return value;
    }
    uint32_t crc_of(size_t from, size_t count) const {
        std::vector<uint8_t> bytes(input_.begin() + static_cast<ptrdiff_t>(from),
                                   input_.begin() + static_cast<ptrdiff_t>(from + count));
        return crc32_of(bytes);
    }

    // What the stub does with the bytes that have come, up to a frame still
    // coming: a byte that is no sync byte is passed over, a header whose
    // CRC fails too (its bytes are gone), a write's data go to memory as
    // they come, answered ACK or NAK by their CRC.
    void take_frames() {
        for (;;) {
            if (input_.empty()) return;
            if (input_.front() != SYNC) {
                input_.pop_front();
                continue;
            }
            if (input_.size() < HEADER_BYTES) return;
            const uint8_t type = input_[1];
            const uint32_t address = take_number(2, 4), length = take_number(6, 2);
            if (crc_of(1, HEADER_CHECKED_BYTES) != take_number(1 + HEADER_CHECKED_BYTES, CRC_BYTES)) {
                input_.erase(input_.begin(), input_.begin() + HEADER_BYTES);
                continue;
            }
            if (type == WRITE) {
                if (input_.size() < HEADER_BYTES + length + CRC_BYTES) return;
                for (uint32_t i = 0; i < length; ++i) memory_[address + i] = input_[HEADER_BYTES + i];
                const bool holds = crc_of(HEADER_BYTES, length) == take_number(HEADER_BYTES + length, CRC_BYTES);
                output_ += frame_answer(holds ? ACK : NAK, address);
                frames_.push_back({address, length});
                input_.erase(input_.begin(), input_.begin() + HEADER_BYTES + length + CRC_BYTES);
            } else if (type == CHECK) {
                std::vector<uint8_t> held;
                for (uint32_t i = 0; i < length; ++i) held.push_back(at(address + i));
                output_ += std::string(1, static_cast<char>(ACK));
                const uint32_t crc = crc32_of(held);
                for (int i = 0; i < 4; ++i) output_ += static_cast<char>(crc >> (8 * i));
                if (length == 0) ++probes_;
                input_.erase(input_.begin(), input_.begin() + HEADER_BYTES);
            } else {
                input_.erase(input_.begin(), input_.begin() + HEADER_BYTES);
            }
        }
    }

    std::set<std::tuple<uint32_t, unsigned, size_t>> drops_;
    std::map<uint32_t, unsigned> sendings_;
    std::deque<uint8_t> input_;
    std::string output_;
    std::map<uint32_t, uint8_t> memory_;
    std::vector<Seen> frames_;
    unsigned probes_ = 0;
};

constexpr uint32_t BASE = 0x1FFF5000;
// A data byte of a frame, well inside it.
constexpr size_t DATA_BYTE = HEADER_BYTES + 3;

std::vector<uint8_t> counting(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

struct Sending {
    StubBehindALossyLine stub;
    MonitorLine line{stub, LineSettings{921600, std::chrono::milliseconds(20), 1}};

    void send(FrameSizer &sizer, const std::vector<uint8_t> &data) {
        FrameWindow window(line, sizer, false);
        window.send(BASE, data, nullptr);
        for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(stub.at(BASE + i), data[i]) << "byte " << i;
    }
};

// The first frame of a window and its last lose a byte each: the first is
// answered NAK and the second lost (its sync byte finished the first), and
// the last is left waiting for its rest. Sent again at once, the first
// frame would only finish the last one and be lost itself: a second
// failure of the same frame, with one retry allowed, and on a line that
// keeps damaging window ends the same frame fails every time.
TEST(FrameWindowRecovery, AStubLeftInTheMiddleOfAFrameIsBroughtToRestBeforeSendingAgain) {
    Sending sending;
    FrameSizer sizer(FrameSizer::SHORTEST);
    const auto data = counting(8 * FrameSizer::SHORTEST);
    sending.stub.drop(BASE, 1, DATA_BYTE);
    sending.stub.drop(BASE + 3 * FrameSizer::SHORTEST, 1, DATA_BYTE);
    ASSERT_NO_THROW(sending.send(sizer, data));
    EXPECT_EQ(sending.line.resends(), 1u) << "only the damaged first frame failed";
}

// A transfer's last frame that loses a byte is finished by the bytes that
// follow it and answered NAK at once: the host neither waits out its
// timeout nor has to bring the stub to rest with probes.
TEST(FrameWindowRecovery, ALastFrameThatLostAByteIsAnsweredAtOnce) {
    Sending sending;
    FrameSizer sizer(FrameSizer::SHORTEST);
    const auto data = counting(2 * FrameSizer::SHORTEST);
    sending.stub.drop(BASE + FrameSizer::SHORTEST, 1, DATA_BYTE);
    ASSERT_NO_THROW(sending.send(sizer, data));
    EXPECT_EQ(sending.stub.probes(), 0u);
    EXPECT_EQ(sending.line.resends(), 1u);
}

// A transfer shorter than the longest frame goes as one frame; when that
// fails, the next frames are half as long as the one that failed, not half
// the longest (which would send the same length again).
TEST(FrameWindowRecovery, FramesShrinkFromTheLengthThatFailed) {
    Sending sending;
    FrameSizer sizer;
    const auto data = counting(1024);
    sending.stub.drop(BASE, 1, DATA_BYTE);
    ASSERT_NO_THROW(sending.send(sizer, data));
    const auto &frames = sending.stub.frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].length, 1024u);
    EXPECT_EQ(frames[1].address, BASE);
    EXPECT_EQ(frames[1].length, 512u);
}

}  // namespace
