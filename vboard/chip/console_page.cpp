#include "console_page.h"

#include <algorithm>

namespace vboard {

uint32_t ConsolePage::read(uint32_t offset, unsigned width) {
    if (width == 1 && offset == channel_offset_ + SerialChannel::SSR) {
        uint32_t value = channel_.read_status();
        bus_.note(read_access(width, page_base_ + offset, value));
        return value;
    }
    return bus_.read(page_base_ + offset, width);
}

// A half-word write there also covers the data register's high byte, which
// takes nothing with 8 data bits.
void ConsolePage::write(uint32_t offset, unsigned width, uint32_t value) {
    if (is_transmit_data(offset, width)) {
        value &= width == 1 ? 0xFFu : 0xFFFFu;
        bus_.note(write_access(width, page_base_ + offset, value));
        channel_.write_transmit_data(static_cast<uint8_t>(value));
        if (window_ && !window_->wanted()) {
            quiet_bytes_ = !watched_ && channel_.quiet() ? quiet_bytes_ + 1 : 0;
            if (quiet_bytes_ >= SERVE_AFTER_BYTES) {
                refresh_image();
                core_->serve_window(true);
            }
        }
        return;
    }
    quiet_bytes_ = 0;
    bus_.write(page_base_ + offset, width, value);
}

void ConsolePage::review(bool watched) {
    watched_ = watched;
    if (!window_) return;
    if (watched || !channel_.quiet()) {
        unserve();
    } else if (window_->wanted()) {
        // A debugger or a state put back may have changed the registers.
        refresh_image();
    }
}

// The store is made as the device would take it; the image then shows what
// the registers hold, for reads made before the device is mapped again.
void ConsolePage::store(uint32_t offset, unsigned width, uint32_t value) {
    const uint32_t at = channel_offset_ + offset;
    storing_ = true;
    if (is_transmit_data(at, width)) {
        // As write() makes it, without the count towards serving the image;
        // nothing but the run loop hears of the access while it is served.
        run_loop_.accessed();
        channel_.write_transmit_data(static_cast<uint8_t>(value));
        storing_ = false;
        // A byte sent leaves the channel as quiet as it was unless the far
        // end now holds the output.
        if (channel_.transmitter_free()) return;
    } else {
        write(at, width, value);
        storing_ = false;
    }
    refresh_image();
    unserve();
}

bool ConsolePage::block_reads(uint32_t offset, unsigned width) {
    if (width != 1 || offset != SerialChannel::SSR || !channel_.take_plain_status_read()) return false;
    run_loop_.accessed();
    return true;
}

// Only the channel's registers answer in the window; the rest reads 0.
void ConsolePage::refresh_image() {
    std::span<uint8_t> image = window_->image();
    std::fill(image.begin(), image.end(), uint8_t{0});
    constexpr uint32_t REGISTERS = SerialChannel::FBYTE + 2;
    for (uint32_t at = 0; at < REGISTERS; ++at) {
        image[at] = static_cast<uint8_t>(bus_.peek(window_base() + at, 1));
    }
    image[SerialChannel::SSR] = channel_.status_as_read();
}

void ConsolePage::unserve() {
    quiet_bytes_ = 0;
    core_->serve_window(false);
}

}  // namespace vboard
