/*
 * Routes accesses of a block of peripheral registers to the registers declared in it. A model
 * calls declare() for each register and chains reads(), writes() and the like to attach handlers.
 * Two loops, in gather() and write(), then split an access into the registers it touches, finding
 * each through the byte map at_. Bytes that belong to no register read 0 and ignore writes.
 */
#include "registers.h"

#include <algorithm>
#include <stdexcept>

namespace vboard {

RegisterBlock::Register &RegisterBlock::Register::reads(Read read) {
    read_ = std::move(read);
    return *this;
}

RegisterBlock::Register &RegisterBlock::Register::writes(Write write) {
    write_ = std::move(write);
    return *this;
}

RegisterBlock::Register &RegisterBlock::Register::peeks(Read peek) {
    peek_ = std::move(peek);
    return *this;
}

// register_name() indexes these names by byte position, so the count has to equal the register's
// width.
RegisterBlock::Register &RegisterBlock::Register::lanes(std::initializer_list<const char *> names) {
    if (names.size() != declared_.width) throw std::logic_error("one lane name per byte of the register");
    lanes_.assign(names);
    return *this;
}

RegisterBlock::Register &RegisterBlock::Register::written_as(const char *name) {
    written_as_ = name;
    return *this;
}

RegisterBlock::Register &RegisterBlock::declare(const Declaration &declaration) {
    const uint32_t offset = declaration.offset;
    const unsigned width = declaration.width;
    if (width != 1 && width != 2 && width != 4) throw std::logic_error("a register is 1, 2 or 4 bytes");
    if (offset + width > at_.size()) throw std::logic_error("register outside its block");
    for (unsigned i = 0; i < width; ++i) {
        if (at_[offset + i] != NONE) throw std::logic_error("registers overlap");
        // The size before the emplace_back below is the index the new register will get; each of
        // its bytes maps to it.
        at_[offset + i] = static_cast<uint16_t>(registers_.size());
    }
    return registers_.emplace_back(Register(declaration));
}

RegisterBlock::Register &RegisterBlock::at_offset(uint32_t offset) {
    Register *reg = covering(offset);
    if (!reg || reg->declared_.offset != offset) throw std::logic_error("no register declared there");
    return *reg;
}

const RegisterBlock::Register &RegisterBlock::at_offset(uint32_t offset) const {
    return const_cast<RegisterBlock *>(this)->at_offset(offset);
}

RegisterBlock::Register *RegisterBlock::covering(uint32_t offset) {
    if (offset >= at_.size() || at_[offset] == NONE) return nullptr;
    return &registers_[at_[offset]];
}

const RegisterBlock::Register *RegisterBlock::covering(uint32_t offset) const {
    return const_cast<RegisterBlock *>(this)->covering(offset);
}

// A read handler wins over both the stored value and the mode.
uint32_t RegisterBlock::read_register(const Register &reg) {
    if (reg.read_) return reg.read_();
    return reg.declared_.mode == Mode::WRITE_ONLY ? 0 : reg.value_;
}

void RegisterBlock::write_register(Register &reg, uint32_t value) {
    if (reg.declared_.mode == Mode::READ_ONLY) return;
    const uint32_t writable = reg.declared_.writable;
    // Only writable bits are stored, but the handler gets the full value, after the store. With a
    // mask of 0 the handler alone keeps what was written.
    reg.value_ = (reg.value_ & ~writable) | (value & writable);
    if (reg.write_) reg.write_(value);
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
        Register *reg = covering(pos);
        if (!reg) {
            ++pos;
            continue;
        }
        // The register's bytes that this access covers.
        const uint32_t base = reg->declared_.offset;
        // Read once per access, however many of its bytes are wanted, so a handler's side effects
        // happen once. A peek without a peek handler falls back to the normal read.
        uint32_t whole = peeking && reg->peek_ ? reg->peek_() : read_register(*reg);
        uint32_t last = std::min(offset + width, base + reg->declared_.width);
        for (; pos < last; ++pos) {
            // Two bytes read at offset 2 of a register at 0 holding 0x11223344: 0x22 lands in bits
            // 0-7, 0x11 in bits 8-15, giving 0x1122.
            value |= (whole >> (8 * (pos - base)) & 0xFF) << (8 * (pos - offset));
        }
    }
    return value;
}

void RegisterBlock::write(uint32_t offset, unsigned width, uint32_t value) {
    for (uint32_t pos = offset; pos < offset + width;) {
        Register *reg = covering(pos);
        if (!reg) {
            ++pos;
            continue;
        }
        const uint32_t base = reg->declared_.offset;
        uint32_t last = std::min(offset + width, base + reg->declared_.width);
        bool whole = pos == base && last == base + reg->declared_.width;
        // The bytes not accessed keep what the register holds; a computed
        // read (a status) is not what the write merges with.
        uint32_t merged = whole ? 0 : reg->value_;
        for (; pos < last; ++pos) {
            unsigned shift = 8 * (pos - base);
            // Writing byte 0xAB at offset 1 over a stored 0x11223344 shifts by 8 and gives
            // 0x1122AB44, which the register then takes as one full write.
            merged = (merged & ~(0xFFu << shift)) | (value >> (8 * (pos - offset)) & 0xFF) << shift;
        }
        write_register(*reg, merged);
    }
}

// One declared byte within the access is enough.
bool RegisterBlock::handles(uint32_t offset, unsigned width) const {
    for (uint32_t pos = offset; pos < offset + width && pos < at_.size(); ++pos) {
        if (at_[pos] != NONE) return true;
    }
    return false;
}

// Stored values come first, so own_state() finds them already restored. No write handler runs on a
// restore.
void RegisterBlock::state(StateVisitor &visitor) {
    for (Register &reg : registers_) visitor.field(reg.declared_.name.c_str(), reg.value_);
    own_state(visitor);
}

// Handlers are not called: state a model keeps outside its registers is for its own reset() to
// clear.
void RegisterBlock::reset() {
    for (Register &reg : registers_) reg.value_ = reg.declared_.reset;
}

std::string RegisterBlock::register_name(uint32_t offset, unsigned width, bool write) const {
    const Register *reg = covering(offset);
    if (!reg) return {};
    // The write name takes precedence, even for a single byte of a register with lane names.
    if (write && reg->written_as_) return reg->written_as_;
    if (width == 1 && !reg->lanes_.empty()) return reg->lanes_[offset - reg->declared_.offset];
    return reg->declared_.name;
}

}  // namespace vboard
