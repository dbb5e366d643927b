#include "serial_channel.h"

#include <algorithm>
#include <utility>

namespace vboard {

namespace {

constexpr uint64_t BITS_PER_CHARACTER = 10;  // start, 8 data, stop
constexpr uint64_t NS_PER_SECOND = 1'000'000'000;

}  // namespace

SerialChannel::SerialChannel(BoardControl &board, const ClockGenerator &clock, bool realtime, unsigned busy_polls,
                             Transmit transmit)
    : board_(board), clock_(clock), realtime_(realtime), busy_polls_(busy_polls), transmit_(std::move(transmit)) {}

uint64_t SerialChannel::character_ns() const {
    uint64_t bus_hz = clock_.apb2_clock_hz();
    if (bus_hz == 0 || bgr_ == 0) {
        return 0;
    }
    return BITS_PER_CHARACTER * NS_PER_SECOND * (uint64_t{bgr_} + 1) / bus_hz;
}

void SerialChannel::reset() {
    smr_ = scr_ = escr_ = fcr0_ = 0;
    bgr_ = 0;
    holding_ = 0;
    holding_full_ = false;
    errors_ = 0;
    idle_polls_ = 0;
    line_free_ns_ = tdr_free_ns_ = 0;
    busy_polls_left_ = 0;
}

void SerialChannel::receive(uint8_t byte, uint8_t errors, bool data_full) {
    uint64_t arrival = 0;
    if (realtime_) {
        // Bytes come in no faster than the line carries them.
        arrival = std::max(board_.now_ns(), last_arrival_ns_ + character_ns());
        last_arrival_ns_ = arrival;
    }
    line_.push_back({byte, static_cast<uint8_t>(errors & SSR_ERRORS), data_full, arrival});
    ++bytes_received_;
}

// Without realtime the line waits for the receiver: the next byte moves in
// once the register is free and any error of the previous byte is cleared.
// In realtime every byte that is due arrives, and one that finds the
// register still full is lost to an overrun.
void SerialChannel::take_from_line() {
    if (!(scr_ & SCR_RXE)) {
        return;
    }
    const uint64_t now = realtime_ ? board_.now_ns() : 0;
    while (!line_.empty() && line_.front().arrival_ns <= now) {
        if (holding_full_ || errors_ != 0) {
            if (!realtime_) {
                return;
            }
            errors_ |= SSR_ORE;
            line_.pop_front();
            continue;
        }
        LineByte next = line_.front();
        line_.pop_front();
        holding_ = next.byte;
        holding_full_ = next.data_full;
        errors_ = next.errors;
    }
}

void SerialChannel::resume_line(uint64_t now_ns) {
    if (line_.empty() || line_.front().arrival_ns >= now_ns) {
        return;
    }
    uint64_t late = now_ns - line_.front().arrival_ns;
    for (auto &pending : line_) {
        pending.arrival_ns += late;
    }
    last_arrival_ns_ += late;
}

void SerialChannel::transmit(uint8_t byte) {
    if (realtime_) {
        uint64_t start = std::max(board_.now_ns(), line_free_ns_);
        tdr_free_ns_ = start;
        line_free_ns_ = start + character_ns();
    }
    busy_polls_left_ = busy_polls_;
    ++bytes_sent_;
    transmit_(byte);
}

uint8_t SerialChannel::status() {
    take_from_line();
    if (realtime_ && board_.now_ns() < tdr_free_ns_) {
        // The firmware can only spin on the flag until the line is free:
        // skip the spinning and let the board's time pass at once.
        board_.sleep_until_ns(tdr_free_ns_);
    }
    uint8_t value = errors_;
    if (busy_polls_left_ > 0) {
        --busy_polls_left_;  // still shifting the last byte out
    } else {
        value |= SSR_TDRE | SSR_TBI;
    }
    if (holding_full_) {
        value |= SSR_RDRF;
    }
    if (value == (SSR_TDRE | SSR_TBI) && (line_.empty() || realtime_)) {
        if (++idle_polls_ >= IDLE_POLLS) {
            idle_polls_ = 0;
            board_.stop_for_input();
        }
    } else {
        idle_polls_ = 0;
    }
    return value;
}

uint32_t SerialChannel::read(uint32_t offset, unsigned width) {
    switch (offset) {
    case SMR: return width == 1 ? smr_ : smr_ | (scr_ << 8);
    case SCR: return scr_;
    case ESCR: return width == 1 ? escr_ : escr_ | (status() << 8);
    case SSR: return status();
    case RDR:
        idle_polls_ = 0;
        take_from_line();
        holding_full_ = false;
        return holding_;
    case BGR: return width == 1 ? bgr_ & 0xFF : bgr_;
    case BGR + 1: return bgr_ >> 8;
    case FCR0: return fcr0_;
    default: return 0;
    }
}

// The registers as they stand: no byte moves from the line or out of the
// receive register, no poll is counted, no busy poll used up.
uint32_t SerialChannel::peek(uint32_t offset, unsigned width) {
    uint8_t status = errors_ | (busy_polls_left_ > 0 ? 0 : SSR_TDRE | SSR_TBI) | (holding_full_ ? SSR_RDRF : 0);
    switch (offset) {
    case SMR: return width == 1 ? smr_ : smr_ | (scr_ << 8);
    case SCR: return scr_;
    case ESCR: return width == 1 ? escr_ : escr_ | (status << 8);
    case SSR: return status;
    case RDR: return holding_;
    case BGR: return width == 1 ? bgr_ & 0xFF : bgr_;
    case BGR + 1: return bgr_ >> 8;
    case FCR0: return fcr0_;
    default: return 0;
    }
}

void SerialChannel::write(uint32_t offset, unsigned width, uint32_t value) {
    switch (offset) {
    case SMR: smr_ = value & 0xFF; break;
    case SCR: {
        bool was_enabled = enabled();
        scr_ = value & 0x7F;  // the clear bit reads back as 0
        if (value & SCR_UPCL) {
            holding_full_ = false;
            errors_ = 0;
        }
        if (!was_enabled && enabled() && on_enabled_) {
            on_enabled_();
        }
        break;
    }
    case ESCR: escr_ = value & 0xFF; break;
    case SSR:
        if (value & SSR_REC) {
            errors_ = 0;
        }
        break;
    case RDR:
        idle_polls_ = 0;
        if (scr_ & SCR_TXE) {
            transmit(static_cast<uint8_t>(value));
        }
        break;
    case BGR: bgr_ = width == 1 ? (bgr_ & 0xFF00) | (value & 0xFF) : value & 0x7FFF; break;
    case BGR + 1: bgr_ = (bgr_ & 0x00FF) | ((value & 0x7F) << 8); break;
    case FCR0: fcr0_ = value & 0xFF; break;
    default: break;
    }
}

}  // namespace vboard
