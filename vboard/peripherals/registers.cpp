#include "registers.h"

#include <stdexcept>

namespace vboard {

void RegisterBlock::define(uint32_t offset, unsigned width, Read read, Write write) {
    if (offset + width > at_.size()) {
        throw std::logic_error("register outside its block");
    }
    for (unsigned i = 0; i < width; ++i) {
        at_[offset + i] = static_cast<uint16_t>(registers_.size());
    }
    registers_.push_back({offset, width, std::move(read), std::move(write), {}, 0});
}

void RegisterBlock::define_storage(uint32_t offset, unsigned width) {
    define(offset, width, {}, {});
    Register &reg = registers_.back();
    reg.write = [this, index = registers_.size() - 1](uint32_t value) { registers_[index].stored = value; };
    reg.read = [this, index = registers_.size() - 1] { return registers_[index].stored; };
}

RegisterBlock::Register *RegisterBlock::at(uint32_t offset) {
    if (offset >= at_.size() || at_[offset] == NONE) return nullptr;
    return &registers_[at_[offset]];
}

uint32_t RegisterBlock::read_register(Register &reg) const {
    return reg.read ? reg.read() : 0;
}

void RegisterBlock::define_peek(uint32_t offset, Read peek) {
    if (Register *reg = at(offset)) reg->peek = std::move(peek);
}

uint32_t RegisterBlock::read(uint32_t offset, unsigned width) {
    return gather(offset, width, false);
}

uint32_t RegisterBlock::peek(uint32_t offset, unsigned width) {
    return gather(offset, width, true);
}

uint32_t RegisterBlock::gather(uint32_t offset, unsigned width, bool peeking) {
    uint32_t value = 0;
    for (uint32_t pos = offset; pos < offset + width;) {
        Register *reg = at(pos);
        if (!reg) {
            ++pos;
            continue;
        }
        // The register's bytes that this access covers.
        uint32_t whole = peeking && reg->peek ? reg->peek() : read_register(*reg);
        uint32_t last = std::min(offset + width, reg->offset + reg->width);
        for (; pos < last; ++pos) {
            value |= (whole >> (8 * (pos - reg->offset)) & 0xFF) << (8 * (pos - offset));
        }
    }
    return value;
}

void RegisterBlock::write(uint32_t offset, unsigned width, uint32_t value) {
    for (uint32_t pos = offset; pos < offset + width;) {
        Register *reg = at(pos);
        if (!reg) {
            ++pos;
            continue;
        }
        uint32_t last = std::min(offset + width, reg->offset + reg->width);
        bool whole = pos == reg->offset && last == reg->offset + reg->width;
        uint32_t merged = whole ? 0 : read_register(*reg);
        for (; pos < last; ++pos) {
            unsigned shift = 8 * (pos - reg->offset);
            merged = (merged & ~(0xFFu << shift)) | (value >> (8 * (pos - offset)) & 0xFF) << shift;
        }
        if (reg->write) reg->write(merged);
    }
}

bool RegisterBlock::handles(uint32_t offset, unsigned width) const {
    for (uint32_t pos = offset; pos < offset + width && pos < at_.size(); ++pos) {
        if (at_[pos] != NONE) return true;
    }
    return false;
}

}  // namespace vboard
