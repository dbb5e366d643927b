// A stand-in for the board behind the debug stub: registers, 64 KiB of RAM
// and a log of every call that is not a register or memory access.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "target.h"

namespace testing_support {

using namespace vboard::gdb;

// Memory: 64 KiB at 0x1fff0000, nothing elsewhere. Every call is logged.
class FakeTarget : public Target {
public:
    // The window runs from 0x1fff0000 to 0x1fffffff; its size is that of ram, and memory_map()
    // reports the same range, so the three change together.
    static constexpr uint32_t RAM = 0x1fff0000;
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x10000);
    uint32_t registers[REGISTER_COUNT] = {};
    // Entries stand in call order, numbers in decimal: an address of 0x1fff0000 appears as
    // 536805376. Queries such as memory_map() and statistics() leave no entry.
    std::vector<std::string> log;

    std::optional<uint32_t> read_register(unsigned n) override {
        if (n >= REGISTER_COUNT) return std::nullopt;
        return registers[n];
    }
    bool write_register(unsigned n, uint32_t value) override {
        if (n >= REGISTER_COUNT) return false;
        registers[n] = value;
        return true;
    }
    bool read_memory(uint32_t address, std::span<uint8_t> bytes) override {
        // The lower bound goes first because the unsigned subtraction would wrap below RAM. The
        // end may touch the limit: at 0x1ffffffe two bytes give 0xfffe + 2 = 0x10000 and pass,
        // four give 0x10002 and are refused with nothing copied.
        if (address < RAM || address - RAM + bytes.size() > ram.size()) return false;
        std::copy_n(ram.begin() + (address - RAM), bytes.size(), bytes.begin());
        return true;
    }
    bool write_memory(uint32_t address, std::span<const uint8_t> bytes) override {
        // Checked before the copy, so a refused write leaves ram as it was.
        if (address < RAM || address - RAM + bytes.size() > ram.size()) return false;
        std::copy(bytes.begin(), bytes.end(), ram.begin() + (address - RAM));
        return true;
    }
    bool insert_point(PointKind kind, uint32_t address, uint32_t length) override {
        // The kind is logged as its enumerator's number, so reordering PointKind changes the text.
        // No point is kept, and removing one never inserted succeeds too.
        log.push_back("insert " + std::to_string(static_cast<int>(kind)) + " " + std::to_string(address) + " " +
                      std::to_string(length));
        return true;
    }
    bool remove_point(PointKind kind, uint32_t address, uint32_t length) override {
        log.push_back("remove " + std::to_string(static_cast<int>(kind)) + " " + std::to_string(address) + " " +
                      std::to_string(length));
        return true;
    }
    bool can_reverse() const override { return true; }
    // Returns at once with registers and ram untouched; nothing runs.
    void resume(const Resume &how) override {
        log.push_back("resume " + std::to_string(static_cast<int>(how.action)) + " " + std::to_string(how.begin) +
                      " " + std::to_string(how.end));
    }
    void halt() override { log.push_back("halt"); }
    void reset(bool halted) override { log.push_back(halted ? "reset halt" : "reset"); }
    void detach() override { log.push_back("detach"); }
    std::vector<MemoryRegion> memory_map() override {
        // The flash range has no bytes behind it: read_memory() refuses its addresses.
        return {{MemoryRegion::Type::FLASH, 0, 0x100000, 0x10000}, {MemoryRegion::Type::RAM, RAM, 0x10000}};
    }
    bool erase_flash(uint32_t address, uint32_t length) override {
        // Logged before the verdict, so a refused erase leaves an entry too.
        log.push_back("erase " + std::to_string(address) + " " + std::to_string(length));
        return address < 0x100000;
    }
    bool write_flash(uint32_t address, std::span<const uint8_t> bytes) override {
        // Only the byte count is kept, not the data.
        log.push_back("flash " + std::to_string(address) + " " + std::to_string(bytes.size()));
        return true;
    }
    bool finish_flash() override {
        log.push_back("flash done");
        return true;
    }
    std::optional<uint32_t> bus_read(uint32_t address, unsigned width) override {
        log.push_back("bus read " + std::to_string(width) + " " + std::to_string(address));
        // The same value for every address and width, whatever bus_write() was given before.
        return 0x5a;
    }
    bool bus_write(uint32_t address, unsigned width, uint32_t value) override {
        log.push_back("bus write " + std::to_string(width) + " " + std::to_string(address) + " " +
                      std::to_string(value));
        return true;
    }
    std::string statistics() override { return "instructions executed: 42\n"; }
    void set_trace(bool on) override { log.push_back(on ? "trace on" : "trace off"); }
    std::string lockup_reason() override { return ""; }
};

}  // namespace testing_support
