#include "stub_transfer.h"

#include <algorithm>
#include <utility>

#include "hex_text.h"
#include "stub_frames.h"

namespace montool {

namespace {

using namespace stub_protocol;

std::string hello_text() { return {static_cast<char>(HELLO), static_cast<char>(HELLO >> 8),
                                   static_cast<char>(HELLO >> 16), static_cast<char>(HELLO >> 24)}; }

uint32_t block_length(uint64_t total, uint64_t offset) {
    return static_cast<uint32_t>(std::min<uint64_t>(StubTransfer::BLOCK, total - offset));
}

}  // namespace

StubTransfer::StubTransfer(MonitorLine &line, std::vector<uint8_t> image, uint32_t address, bool preserve)
    : line_(line), commands_(line), image_(std::move(image)), address_(address), preserve_(preserve) {}

StubTransfer::~StubTransfer() {
    try {
        finish();
    } catch (...) {
        // The next session's first synchronisation ends a stub left running.
    }
}

void StubTransfer::give_up(const char *what, uint32_t address) {
    throw Failure(ExitStatus::FAILED, std::string(what) + " " + common::hex32(address) + " through the loader stub failed " +
                                          times_tried(line_.settings().retries + 1) + "; giving up");
}

void StubTransfer::start() {
    if (preserve_) saved_ = commands_.read(address_, static_cast<uint32_t>(image_.size()), nullptr);
    commands_.write(address_, image_, nullptr);
    std::string call = "g " + common::hex_digits(address_ | 1, 1);
    called_ = true;
    for (unsigned failures = 0;; ++failures) {
        auto typed = line_.type_line(call);
        if (typed == MonitorLine::Typed::DONE && line_.expect(hello_text())) break;
        if (typed != MonitorLine::Typed::CANCELLED) line_.synchronise(ExitStatus::LOCKED_UP, true);
        if (failures >= line_.settings().retries) give_up("starting the stub at", address_);
    }
    running_ = true;
}

void StubTransfer::finish() {
    called_ = false;
    if (running_) {
        running_ = false;
        line_.send_raw(end_frame());
        auto ack = line_.read_exactly(1, HEADER_BYTES);
        if (!ack || (*ack)[0] != static_cast<char>(ACK) || !line_.expect_prompt()) {
            line_.synchronise(ExitStatus::LOCKED_UP, true);
        }
    }
    if (!saved_.empty()) {
        auto saved = std::exchange(saved_, {});
        commands_.write(address_, saved, nullptr);
    }
}

std::optional<std::string> StubTransfer::stop_at_once() {
    try {
        // The stub takes in nothing while it works on a frame or answers it,
        // and a byte that comes then is lost: the end frame waits for the
        // answer to the frame under way (as long as a whole exchange of the
        // longest frames takes, twice over), or for the greeting of a stub
        // just called.
        constexpr size_t LONGEST_EXCHANGE = HEADER_BYTES + BLOCK + CRC_BYTES + 1 + CRC_BYTES;
        if (running_) line_.finish_answer(2 * line_.line_time(LONGEST_EXCHANGE));
        else if (called_) line_.discard_until_quiet(2 * line_.line_time(HEADER_BYTES + CRC_BYTES));
        if (running_ || called_) {
            running_ = called_ = false;
            line_.send_raw(end_frame());
            // Its acknowledgement and the monitor's prompt are taken off the
            // line, so that whoever opens the port next finds it quiet.
            constexpr auto LATENCY = std::chrono::milliseconds(100);
            line_.drop_to_prompt(2 * line_.line_time(HEADER_BYTES + 1 + MonitorLine::PROMPT.size()) + LATENCY);
        }
    } catch (...) {
        // A second signal, or a port gone: the next session ends the stub.
    }
    if (saved_.empty()) return std::nullopt;
    const auto size = saved_.size();
    saved_.clear();
    return "the " + std::to_string(size) + " bytes at " + common::hex32(address_) +
           " that the loader stub borrowed were not written back";
}

void StubTransfer::recover(bool silent, size_t frame_bytes) {
    line_.count_resend();
    if (silent) {
        // The stub may still wait for the rest of a frame that lost a byte,
        // and would take the next frame for it. Bytes that are never a sync
        // byte, as many as that frame had, finish it (its CRC fails) and
        // leave the stub looking for the next one.
        line_.send_raw(std::string(frame_bytes, '\0'));
    }
    line_.discard_until_quiet();
}

// Frames halve after a failure and double again after a run of good ones.
void StubTransfer::frame_failed() {
    frame_length_ = std::max(SHORTEST_FRAME, frame_length_ / 2);
    passed_in_a_row_ = 0;
}

void StubTransfer::frame_passed() {
    constexpr unsigned RUN_TO_GROW = 8;
    if (++passed_in_a_row_ >= RUN_TO_GROW && frame_length_ < BLOCK) {
        frame_length_ *= 2;
        passed_in_a_row_ = 0;
    }
}

// A long frame that fails is first made shorter; only a frame that is
// already as short as it gets spends the retries, so that a noisy line
// slows a transfer down before it ends it.
bool StubTransfer::counts_as_failure(size_t frame_bytes) const { return frame_bytes <= SHORTEST_FRAME; }

bool StubTransfer::send_frame(uint32_t address, std::span<const uint8_t> data) {
    std::string frame = write_frame(address, data);
    line_.send_raw(frame);
    auto answer = line_.read_answer(1, frame.size());
    if (answer && (*answer)[0] == static_cast<char>(ACK)) {
        frame_passed();
        return true;
    }
    recover(!answer, frame.size());
    frame_failed();
    return false;
}

void StubTransfer::send_range(uint32_t address, std::span<const uint8_t> bytes) {
    unsigned failures = 0;
    for (size_t offset = 0; offset < bytes.size();) {
        auto frame = bytes.subspan(offset, std::min<size_t>(frame_length_, bytes.size() - offset));
        if (send_frame(address + static_cast<uint32_t>(offset), frame)) {
            offset += frame.size();
            failures = 0;
        } else if (counts_as_failure(frame.size()) && ++failures > line_.settings().retries) {
            give_up("writing", address + static_cast<uint32_t>(offset));
        }
    }
}

std::optional<uint32_t> StubTransfer::target_crc(uint32_t address, uint32_t length) {
    std::string request = frame_header(CHECK, address, static_cast<uint16_t>(length));
    line_.send_raw(request);
    // The stub reads the block to work out its CRC: about a character's time per 8 bytes at worst.
    auto answer = line_.read_answer(1 + CRC_BYTES, request.size() + length / 8);
    if (answer && (*answer)[0] == static_cast<char>(ACK)) return little_endian_word(answer->substr(1));
    recover(!answer, request.size());
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> StubTransfer::read_block(uint32_t address, uint32_t length) {
    std::string request = frame_header(READ, address, static_cast<uint16_t>(length));
    line_.send_raw(request);
    auto answer = line_.read_answer(1 + length + CRC_BYTES, request.size());
    if (answer && (*answer)[0] == static_cast<char>(ACK)) {
        std::vector<uint8_t> data(answer->begin() + 1, answer->end() - CRC_BYTES);
        if (crc32_of(data) == little_endian_word(answer->substr(1 + length))) {
            frame_passed();
            return data;
        }
    }
    recover(!answer, request.size());
    frame_failed();
    return std::nullopt;
}

std::vector<uint32_t> StubTransfer::differing_blocks(uint32_t address, std::span<const uint8_t> bytes) {
    std::vector<uint32_t> differing;
    for (uint64_t offset = 0; offset < bytes.size(); offset += BLOCK) {
        uint32_t length = block_length(bytes.size(), offset);
        uint32_t at = address + static_cast<uint32_t>(offset);
        std::optional<uint32_t> crc;
        for (unsigned failures = 0; !(crc = target_crc(at, length)); ++failures) {
            if (failures >= line_.settings().retries) give_up("checking", at);
        }
        if (*crc != crc32_of(bytes.subspan(offset, length))) differing.push_back(static_cast<uint32_t>(offset));
    }
    return differing;
}

std::vector<uint32_t> StubTransfer::blocks_to_send(uint32_t address, std::span<const uint8_t> bytes) {
    for (auto plan = planned_.begin(); plan != planned_.end(); ++plan) {
        if (plan->address == address && plan->size == bytes.size()) {
            std::vector<uint32_t> blocks = std::move(plan->blocks);
            planned_.erase(plan);
            return blocks;
        }
    }
    if (resume_) {
        if (!running_) start();
        return differing_blocks(address, bytes);
    }
    std::vector<uint32_t> all;
    for (uint64_t offset = 0; offset < bytes.size(); offset += BLOCK) all.push_back(static_cast<uint32_t>(offset));
    return all;
}

uint64_t StubTransfer::bytes_to_send(uint32_t address, std::span<const uint8_t> bytes) {
    Planned plan{address, bytes.size(), blocks_to_send(address, bytes)};
    uint64_t total = 0;
    for (uint32_t offset : plan.blocks) total += block_length(bytes.size(), offset);
    planned_.push_back(std::move(plan));
    return total;
}

// Progress counts the bytes of the first pass over the blocks to send, so
// that neither the bar nor its rate takes in the blocks found in place.
void StubTransfer::write(uint32_t address, std::span<const uint8_t> bytes, const ProgressSink &progress) {
    if (!running_) start();
    std::vector<uint32_t> todo = blocks_to_send(address, bytes);
    uint64_t sent = 0;
    for (unsigned pass = 0; !todo.empty(); ++pass) {
        if (pass > line_.settings().retries) give_up("writing", address + todo.front());
        for (uint32_t offset : todo) {
            uint32_t length = block_length(bytes.size(), offset);
            send_range(address + offset, bytes.subspan(offset, length));
            payload_sent_ += length;
            sent += length;
            if (progress && pass == 0) progress(sent);
        }
        // Every block is checked on the target, so that no acknowledgement
        // taken for the wrong frame can leave a block wrong.
        todo = differing_blocks(address, bytes);
    }
}

std::vector<uint8_t> StubTransfer::read(uint32_t address, uint32_t length, const ProgressSink &progress) {
    if (!running_) start();
    std::vector<uint8_t> bytes;
    bytes.reserve(length);
    unsigned failures = 0;
    while (bytes.size() < length) {
        uint32_t at = address + static_cast<uint32_t>(bytes.size());
        uint32_t wanted = std::min<uint32_t>(frame_length_, length - static_cast<uint32_t>(bytes.size()));
        auto block = read_block(at, wanted);
        if (!block) {
            if (counts_as_failure(wanted) && ++failures > line_.settings().retries) give_up("reading", at);
            continue;
        }
        failures = 0;
        bytes.insert(bytes.end(), block->begin(), block->end());
        if (progress) progress(bytes.size());
    }
    return bytes;
}

std::optional<uint32_t> StubTransfer::compare(uint32_t address, std::span<const uint8_t> bytes,
                                              const ProgressSink &progress) {
    if (!running_) start();
    for (uint32_t offset : differing_blocks(address, bytes)) {
        // The block itself shows where it differs, or that the CRC was
        // damaged on its way.
        std::span<const uint8_t> mine = bytes.subspan(offset, block_length(bytes.size(), offset));
        auto theirs = read(address + offset, static_cast<uint32_t>(mine.size()), nullptr);
        auto [at, _] = std::mismatch(mine.begin(), mine.end(), theirs.begin());
        if (at != mine.end()) return address + offset + static_cast<uint32_t>(at - mine.begin());
    }
    if (progress) progress(bytes.size());
    return std::nullopt;
}

}  // namespace montool
