// The page of the peripheral area that holds the console's serial channel,
// mapped on its own. The firmware spends most of a long dump polling the
// status register and writing the transmit data register, so those two
// accesses go straight to the channel; they are counted and traced exactly
// as the bus would, and everything else in the page goes through the bus.
//
// The channel's own engine page is a device window (device_window.h): once
// the firmware has sent a run of bytes with nothing watching the page and
// the channel quiet (serial_channel.h), the engine reads the registers from
// an image of them, the status showing the transmitter empty and nothing
// received, and the two accesses cost no trip through the engine's I/O
// path. The reads the firmware's status blocks make are still made here,
// as the block begins, so that every count, poll and wait is the same; a
// store into the page comes here as a refused store; and the device is
// mapped again for anything else: input, another register written, the
// output held, code that polls or runs outside ROM, a watcher.
#pragma once

#include <cstdint>

#include "core.h"
#include "peripheral_bus.h"
#include "run_loop.h"
#include "serial_channel.h"

namespace vboard {

class ConsolePage : public Device, public DeviceWindow::Owner {
public:
    // The engine's page that holds the channel: the finest a window can be.
    static constexpr uint32_t WINDOW_SIZE = 0x400;
    // Bytes sent one after the other with the channel quiet before the
    // image is served: a short reply or an echo stays on the I/O path,
    // which costs less than mapping the window twice.
    static constexpr unsigned SERVE_AFTER_BYTES = 256;

    // channel_base: where the channel sits, inside the page at page_base.
    // run_loop counts the accesses made while the image is served, when
    // nothing else observes them.
    ConsolePage(PeripheralBus &bus, SerialChannel &channel, RunLoop &run_loop, uint32_t page_base,
                uint32_t channel_base)
        : bus_(bus),
          channel_(channel),
          run_loop_(run_loop),
          page_base_(page_base),
          channel_offset_(channel_base - page_base) {}

    uint32_t read(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    uint32_t peek(uint32_t offset, unsigned width) override { return bus_.peek(page_base_ + offset, width); }

    uint32_t window_base() const { return page_base_ + channel_offset_; }
    uint32_t window_offset() const { return channel_offset_; }
    // The window, once mapped.
    void attach(Core &core, DeviceWindow &window) {
        core_ = &core;
        window_ = &window;
    }
    // Before each run: whether anything watches the page's accesses one by
    // one. If it does, or the channel is not quiet, the device is mapped
    // from the run's first instruction.
    void review(bool watched);
    bool served() const { return window_ && window_->served(); }
    // A store into the window made some other way than through this page
    // (the bit-band alias): the image is out of date.
    void bus_wrote(uint32_t address) {
        if (!storing_ && address - window_base() < WINDOW_SIZE) {
            refresh_image();
            unserve();
        }
    }

    // DeviceWindow::Owner
    void store(uint32_t offset, unsigned width, uint32_t value) override;
    bool block_reads(uint32_t offset, unsigned width) override;

private:
    bool is_transmit_data(uint32_t offset, unsigned width) const {
        return width <= 2 && offset == channel_offset_ + SerialChannel::RDR;
    }
    void refresh_image();
    void unserve();

    PeripheralBus &bus_;
    SerialChannel &channel_;
    RunLoop &run_loop_;
    uint32_t page_base_;
    uint32_t channel_offset_;
    Core *core_ = nullptr;
    DeviceWindow *window_ = nullptr;
    bool watched_ = true;
    unsigned quiet_bytes_ = 0;
    bool storing_ = false;  // sent with the channel quiet, on the I/O path
};

// A device seen from further into it: for the parts of a page mapped apart.
class ShiftedDevice : public Device {
public:
    ShiftedDevice(Device &device, uint32_t shift) : device_(device), shift_(shift) {}
    uint32_t read(uint32_t offset, unsigned width) override { return device_.read(offset + shift_, width); }
    void write(uint32_t offset, unsigned width, uint32_t value) override { device_.write(offset + shift_, width, value); }
    uint32_t peek(uint32_t offset, unsigned width) override { return device_.peek(offset + shift_, width); }

private:
    Device &device_;
    uint32_t shift_;
};

}  // namespace vboard
