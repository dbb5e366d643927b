// Registers declared once, by offset, with what a read returns and what a
// write does. Accesses of any width arrive here as the firmware made them
// (the bus has traced and masked them already); the block splits them into
// its registers, lowest address first, so a half-word access reaches both
// byte registers it covers. A register wider than the part accessed is
// read whole, and written by read-modify-write of the bytes accessed.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "peripheral.h"

namespace vboard {

class RegisterBlock : public Peripheral {
public:
    using Read = std::function<uint32_t()>;
    using Write = std::function<void(uint32_t)>;

    explicit RegisterBlock(uint32_t size) : at_(size, NONE) {}

    uint32_t read(uint32_t offset, unsigned width) final;
    uint32_t peek(uint32_t offset, unsigned width) final;
    void write(uint32_t offset, unsigned width, uint32_t value) final;
    bool handles(uint32_t offset, unsigned width) const final;

protected:
    // width 1, 2 or 4 bytes; a register without write behaviour ignores
    // writes (read only), one without read behaviour reads as 0.
    void define(uint32_t offset, unsigned width, Read read, Write write = {});
    // A register whose read does something (takes a byte, counts a poll)
    // says with peek what it holds without doing it; others are read.
    void define_peek(uint32_t offset, Read peek);
    // Registers that only hold what is written.
    void define_storage(uint32_t offset, unsigned width);

private:
    struct Register {
        uint32_t offset;
        unsigned width;
        Read read;
        Write write;
        Read peek;
        uint32_t stored = 0;
    };
    static constexpr uint16_t NONE = 0xFFFF;

    // The register that covers offset, or none.
    Register *at(uint32_t offset);
    uint32_t read_register(Register &reg) const;
    uint32_t gather(uint32_t offset, unsigned width, bool peeking);

    std::vector<Register> registers_;
    std::vector<uint16_t> at_;  // register index by byte offset
};

}  // namespace vboard
