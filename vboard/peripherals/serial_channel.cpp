#include "serial_channel.h"

#include <utility>

namespace vboard {

SerialChannel::SerialChannel(BoardControl &board, Transmit transmit)
    : board_(board), transmit_(std::move(transmit)) {}

void SerialChannel::reset() {
    smr_ = scr_ = escr_ = fcr0_ = 0;
    bgr_ = 0;
    holding_ = 0;
    holding_full_ = false;
    errors_ = 0;
    idle_polls_ = 0;
}

void SerialChannel::receive(uint8_t byte, uint8_t errors, bool data_full) {
    line_.push_back({byte, static_cast<uint8_t>(errors & SSR_ERRORS), data_full});
}

// The receiver takes the next byte off the line once its register is free
// and any error of the previous byte has been cleared.
void SerialChannel::take_from_line() {
    if (!(scr_ & SCR_RXE) || holding_full_ || errors_ != 0 || line_.empty()) {
        return;
    }
    LineByte next = line_.front();
    line_.pop_front();
    holding_ = next.byte;
    holding_full_ = next.data_full;
    errors_ = next.errors;
}

uint8_t SerialChannel::status() {
    take_from_line();
    uint8_t value = SSR_TDRE | SSR_TBI | errors_;
    if (holding_full_) {
        value |= SSR_RDRF;
    }
    if (value == (SSR_TDRE | SSR_TBI) && line_.empty()) {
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
            transmit_(static_cast<uint8_t>(value));
        }
        break;
    case BGR: bgr_ = width == 1 ? (bgr_ & 0xFF00) | (value & 0xFF) : value & 0x7FFF; break;
    case BGR + 1: bgr_ = (bgr_ & 0x00FF) | ((value & 0x7F) << 8); break;
    case FCR0: fcr0_ = value & 0xFF; break;
    default: break;
    }
}

}  // namespace vboard
