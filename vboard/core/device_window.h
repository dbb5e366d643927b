// A window of a device's registers that the engine may, for a while, read
// from an image in host memory instead of through its I/O path, which costs
// the host far more than the chip's few cycles. The window's owner keeps
// the image as the registers would read, is told of every store into the
// window (the engine refuses stores there, as into ROM) and of every run of
// a block that reads a register of the window at a fixed address, so that
// it can account for that read as the device would (see Core).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine.h"
#include "host_memory.h"

namespace vboard {

class DeviceWindow {
public:
    class Owner {
    public:
        virtual ~Owner() = default;
        // While the image is served: a store into the window, at offset.
        virtual void store(uint32_t offset, unsigned width, uint32_t value) = 0;
        // While the image is served, a block that reads the register at
        // offset is about to run: true once the read is accounted for and
        // the image holds what it returns; false, with nothing changed, to
        // have the block run again with the device mapped.
        virtual bool block_reads(uint32_t offset, unsigned width) = 0;
    };

    // The page size of the engine is the finest the window can be.
    DeviceWindow(Engine &engine, uint32_t base, uint32_t size, Device &device, Owner &owner);
    DeviceWindow(const DeviceWindow &) = delete;
    DeviceWindow &operator=(const DeviceWindow &) = delete;

    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }
    bool contains(uint32_t address) const { return address - base_ < size_; }
    Owner &owner() { return owner_; }
    std::span<uint8_t> image() { return {image_.bytes(), size_}; }

    // Which mapping the owner wants; it changes with the engine stopped.
    void want_served(bool on) { wanted_ = on; }
    bool wanted() const { return wanted_; }
    bool served() const { return served_; }
    bool change_pending() const { return wanted_ != served_; }
    // With the engine stopped: the mapping wanted. True if it changed.
    bool apply();

private:
    Engine &engine_;
    uint32_t base_;
    uint32_t size_;
    Device &device_;
    Owner &owner_;
    HostMemory image_;
    bool wanted_ = false;
    bool served_ = false;
};

}  // namespace vboard
