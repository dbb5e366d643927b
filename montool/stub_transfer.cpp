#include "stub_transfer.h"

#include "frame_packing.h"

#include <algorithm>
#include <utility>

#include "hex_text.h"
#include "stub_frames.h"

namespace montool {

namespace {

using namespace stub_protocol;

uint32_t block_length(uint64_t total, uint64_t offset) {
    return static_cast<uint32_t>(std::min<uint64_t>(StubTransfer::BLOCK, total - offset));
}

// The longest stretch one check frame covers.
constexpr uint32_t LONGEST_CHECK = 32 * 1024;

}  // namespace

StubTransfer::StubTransfer(MonitorLine &line, StubImages images, uint32_t address, bool preserve, TransferRate rate)
    : line_(line),
      commands_(line),
      images_(std::move(images)),
      address_(address),
      preserve_(preserve),
      rate_(rate),
      window_(line, write_sizes_, false) {}

StubTransfer::~StubTransfer() {
    try {
        finish();
    } catch (...) {
        // The next session's first synchronisation ends a stub left running.
    }
}

void StubTransfer::give_up(const char *what, uint32_t address, unsigned retries) {
    throw Failure(ExitStatus::FAILED, std::string(what) + " " + common::hex32(address) + " through the loader stub failed " +
                                          times_tried(retries + 1) + "; giving up");
}

void StubTransfer::start(std::span<const uint8_t> to_send) {
    const auto started = std::chrono::steady_clock::now();
    const Traffic before = line_.traffic();
    // The decoder goes only with data that packing shrinks by more than
    // the decoder's own size.
    const bool packing = images_.decoder_bytes() != 0 && worth_packing(to_send, images_.decoder_bytes());
    // Only what the stub will use is read first and written back after:
    // with the monitor's commands what the start overwrites (up to the
    // stub's link), the rest (the decoder's tables, the piece) through the
    // stub once it runs, at its rate and with its CRCs.
    const StubLayout layout = stub_layout(images_, address_, packing);
    own_bytes_ = layout.work_area + LINK_BYTES - address_;
    if (preserve_) saved_ = commands_.read(address_, own_bytes_, nullptr);
    called_ = true;
    uint32_t monitor_reload = start_stub(line_, commands_, images_, address_);
    running_ = true;
    // The channel's clock, from the reload the monitor chose for its rate.
    uint64_t channel_hz = uint64_t{monitor_reload + 1} * line_.settings().bit_rate;
    if (auto rate = choose_rate(rate_, channel_hz, line_.settings().bit_rate)) {
        move_to_rate(line_, *rate, monitor_reload);
    }
    if (preserve_ && layout.end > address_ + own_bytes_) {
        auto rest = read(address_ + own_bytes_, layout.end - address_ - own_bytes_, nullptr);
        saved_.insert(saved_.end(), rest.begin(), rest.end());
    }
    hand_over_piece(packing);
    window_.set_packing(packing);
    const Traffic after = line_.traffic();
    start_figures_ = {std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                      after.sent - before.sent, after.received - before.received};
}

// The piece goes as write frames, at the rate the transfer has moved to,
// and is checked whole by its CRC before the stub is told to use it: code
// that ran from a damaged copy could do anything.
void StubTransfer::hand_over_piece(bool packing) {
    const std::vector<uint8_t> piece = images_.piece_to_send(packing);
    if (piece.empty()) return;
    const uint32_t at = stub_layout(images_, address_, packing).piece;
    const uint64_t wire_before = window_.wire_bytes();
    window_.set_packing(false);
    for (unsigned failures = 0;; ++failures) {
        if (failures > line_.settings().retries) give_up("writing the loader stub's piece at", at, line_.settings().retries);
        window_.send(at, piece, nullptr);
        if (checked_crc(at, static_cast<uint32_t>(piece.size())) != crc32_of(piece)) continue;
        line_.send_raw(piece_frame(at));
        if (line_.expect(frame_answer(ACK, at))) break;
        recover(false);
    }
    overhead_wire_ += window_.wire_bytes() - wire_before;
}

void StubTransfer::finish() {
    called_ = false;
    if (running_ && saved_.size() > own_bytes_) {
        // What the stub did not overwrite itself goes back through it; its
        // piece and the decoder's tables are not used again.
        const std::vector<uint8_t> rest(saved_.begin() + own_bytes_, saved_.end());
        saved_.resize(own_bytes_);
        const uint64_t wire_before = window_.wire_bytes();
        window_.set_packing(false);
        window_.send(address_ + own_bytes_, rest, nullptr);
        overhead_wire_ += window_.wire_bytes() - wire_before;
    }
    if (running_) {
        running_ = false;
        line_.send_raw(window_.filler_for_frames_in_flight() + end_frame());
        auto ack = line_.read_exactly(1, HEADER_BYTES + window_.filler_for_frames_in_flight().size());
        // The stub answers at the transfer's rate, then moves back.
        line_.set_bit_rate(line_.settings().bit_rate);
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
        // A stub in the middle of a frame takes the filler for the rest of
        // it, then the end frame; a bootstrap still waiting for its image
        // takes the filler for that (its check fails) and returns to the
        // monitor, which refuses the end frame's bytes as a line.
        std::string filler = running_ ? window_.filler_for_frames_in_flight() : std::string(HEADER_BYTES, '\0');
        // The frames on their way reach the stub before the end frame does.
        const size_t ahead = running_ ? window_.wire_in_flight() : 0;
        if (running_ || called_) {
            running_ = called_ = false;
            line_.send_raw(filler + end_frame());
            // The answers and the monitor's prompt are taken off the line,
            // so that whoever opens the port next finds it quiet.
            constexpr auto LATENCY = std::chrono::milliseconds(100);
            const bool ended = line_.drop_to_prompt(
                2 * line_.line_time(ahead + filler.size() + HEADER_BYTES + 1 + MonitorLine::PROMPT.size()) + LATENCY);
            line_.set_bit_rate(line_.settings().bit_rate);
            if (!ended) line_.drop_to_prompt(2 * line_.line_time(HEADER_BYTES + MonitorLine::PROMPT.size()) + LATENCY);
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

void StubTransfer::recover(bool silent) {
    line_.count_resend();
    if (silent && line_.answer_started()) {
        // An answer that broke off: the stub took the request and has sent
        // all it will; the line has been quiet since.
        line_.discard_until_quiet(std::chrono::milliseconds(0));
        return;
    }
    if (silent) {
        // The stub may still wait for the rest of a request that lost a
        // byte: bytes that are never a sync byte finish it.
        line_.send_raw(std::string(HEADER_BYTES, '\0'));
    }
    line_.discard_until_quiet();
}

std::optional<uint32_t> StubTransfer::target_crc(uint32_t address, uint32_t length) {
    std::string request = frame_header(CHECK, address, static_cast<uint16_t>(length));
    line_.send_raw(request);
    // The stub reads the block to work out its CRC: about a character's time per 8 bytes at worst.
    auto answer = line_.read_answer(1 + CRC_BYTES, request.size() + length / 8);
    if (answer && (*answer)[0] == static_cast<char>(ACK)) return little_endian_word(answer->substr(1));
    recover(!answer);
    return std::nullopt;
}

uint32_t StubTransfer::checked_crc(uint32_t address, uint32_t length) {
    std::optional<uint32_t> crc;
    for (unsigned failures = 0; !(crc = target_crc(address, length)); ++failures) {
        const unsigned retries = line_.retries_for(1 + CRC_BYTES);
        if (failures >= retries) give_up("checking", address, retries);
    }
    return *crc;
}

std::optional<std::vector<uint8_t>> StubTransfer::read_block(uint32_t address, uint32_t length) {
    std::string request = frame_header(READ, address, static_cast<uint16_t>(length));
    line_.send_raw(request);
    auto answer = line_.read_answer(1 + length + CRC_BYTES, request.size(), true);
    if (answer && (*answer)[0] == static_cast<char>(ACK)) {
        std::vector<uint8_t> data(answer->begin() + 1, answer->end() - CRC_BYTES);
        if (crc32_of(data) == little_endian_word(answer->substr(1 + length))) {
            read_sizes_.passed();
            return data;
        }
    }
    recover(!answer);
    read_sizes_.failed(length);
    return std::nullopt;
}

std::vector<uint32_t> StubTransfer::differing_blocks(uint32_t address, std::span<const uint8_t> bytes) {
    std::vector<uint32_t> differing;
    for (uint64_t offset = 0; offset < bytes.size(); offset += BLOCK) {
        uint32_t length = block_length(bytes.size(), offset);
        uint32_t at = address + static_cast<uint32_t>(offset);
        if (checked_crc(at, length) != crc32_of(bytes.subspan(offset, length))) {
            differing.push_back(static_cast<uint32_t>(offset));
        }
    }
    return differing;
}

// Every block is checked on the target, so that no acknowledgement taken
// for the wrong frame can leave a block wrong; on a good line that is one
// short request for a long stretch.
std::vector<uint32_t> StubTransfer::check_written(uint32_t address, std::span<const uint8_t> bytes) {
    std::vector<uint32_t> differing;
    for (uint64_t offset = 0; offset < bytes.size(); offset += LONGEST_CHECK) {
        auto stretch = bytes.subspan(offset, std::min<uint64_t>(LONGEST_CHECK, bytes.size() - offset));
        uint32_t at = address + static_cast<uint32_t>(offset);
        if (checked_crc(at, static_cast<uint32_t>(stretch.size())) == crc32_of(stretch)) continue;
        for (uint32_t block : differing_blocks(at, stretch)) differing.push_back(static_cast<uint32_t>(offset) + block);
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
    if (!running_) start();
    return differing_blocks(address, bytes);
}

uint64_t StubTransfer::bytes_to_send(uint32_t address, std::span<const uint8_t> bytes) {
    if (!resume_) return bytes.size();
    Planned plan{address, bytes.size(), blocks_to_send(address, bytes)};
    uint64_t total = 0;
    for (uint32_t offset : plan.blocks) total += block_length(bytes.size(), offset);
    planned_.push_back(std::move(plan));
    return total;
}

// A resumed write's progress counts the bytes of its first pass over the
// blocks to send, so that neither the bar nor its rate takes in the blocks
// found in place.
void StubTransfer::write(uint32_t address, std::span<const uint8_t> bytes, const ProgressSink &progress) {
    if (!running_) start(resume_ ? std::span<const uint8_t>{} : bytes);
    std::vector<uint32_t> todo;
    uint64_t resumed = 0;
    if (resume_) {
        todo = blocks_to_send(address, bytes);
    } else if (!bytes.empty()) {
        window_.send(address, bytes, [&](uint64_t taken) {
            if (progress) progress(taken);
        });
        payload_sent_ += bytes.size();
        todo = check_written(address, bytes);
    }
    for (unsigned pass = 0; !todo.empty(); ++pass) {
        if (pass > line_.settings().retries) give_up("writing", address + todo.front(), line_.settings().retries);
        // Runs of blocks next to each other go as one stretch.
        for (size_t first = 0, last; first < todo.size(); first = last) {
            for (last = first + 1; last < todo.size() && todo[last] == todo[last - 1] + BLOCK; ++last) {
            }
            uint64_t begin = todo[first], end = std::min<uint64_t>(bytes.size(), uint64_t{todo[last - 1]} + BLOCK);
            window_.send(address + todo[first], bytes.subspan(begin, end - begin), nullptr);
            payload_sent_ += end - begin;
            if (resume_ && pass == 0) {
                resumed += end - begin;
                if (progress) progress(resumed);
            }
        }
        todo = check_written(address, bytes);
    }
    if (progress && !resume_) progress(bytes.size());
}

std::vector<uint8_t> StubTransfer::read(uint32_t address, uint32_t length, const ProgressSink &progress) {
    if (!running_) start();
    std::vector<uint8_t> bytes;
    bytes.reserve(length);
    unsigned failures = 0;
    while (bytes.size() < length) {
        uint32_t at = address + static_cast<uint32_t>(bytes.size());
        uint32_t wanted = std::min<uint32_t>(read_sizes_.length(), length - static_cast<uint32_t>(bytes.size()));
        auto block = read_block(at, wanted);
        if (!block) {
            const unsigned retries = line_.retries_for(1 + wanted + CRC_BYTES);
            if (read_sizes_.counts_as_failure(wanted) && ++failures > retries) give_up("reading", at, retries);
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
    for (uint32_t offset : check_written(address, bytes)) {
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
