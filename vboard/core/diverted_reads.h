// Reads diverted while a memory is busy (the flash programming): every
// read of its range calls before_read first, which may put other bytes in
// its place; a fetch from there faults. The engine sees the memory as
// unreadable for as long as the diversion lasts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "engine.h"

namespace vboard {

class DivertedReads {
public:
    // stop_soon: the next block is to stop, so that a diversion ended from
    // inside a read comes to its end with the engine stopped.
    DivertedReads(Engine &engine, std::function<void()> stop_soon)
        : engine_(engine), stop_soon_(std::move(stop_soon)) {}
    DivertedReads(const DivertedReads &) = delete;
    DivertedReads &operator=(const DivertedReads &) = delete;

    // Whether this engine can divert reads at all: releases before 2.1
    // crash when their TLB is flushed from inside an access, which a
    // diversion needs, so a busy memory cannot answer with status there.
    static bool possible();
    void start(uint32_t base, uint32_t size, std::function<void(uint32_t, unsigned)> before_read);
    void end();
    // Ended from inside a read: it ends once the engine has stopped.
    bool ending() const { return ending_; }
    bool covers(uint32_t address) const { return diverted_ && address - diverted_->base < diverted_->size; }
    // The engine's read of a covered address, refused for its rights: it
    // goes on after before_read.
    void read(uint32_t address, unsigned width);

private:
    struct Diverted {
        uint32_t base;
        uint32_t size;
        std::function<void(uint32_t, unsigned)> before_read;
    };
    Engine &engine_;
    std::function<void()> stop_soon_;
    std::optional<Diverted> diverted_;
    bool in_read_ = false;
    bool ending_ = false;   // with the engine stopped
    size_t after_hook_ = 0; // the engine's hook after each diverted read
};

}  // namespace vboard
