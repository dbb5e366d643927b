// The core's side of a device window (device_window.h): which blocks of ROM
// read it at a fixed address or poll, and what they do while its image is
// served.
#include <unicorn/unicorn.h>

#include <array>
#include <bit>

#include "core.h"

namespace vboard {

namespace {

constexpr uint32_t PC_BIT = 1u << 15;
constexpr uint32_t SP_BIT = 1u << 13;

}  // namespace

void Core::serve_window(bool on) {
    if (!window_ || window_->wanted() == on) return;
    window_->want_served(on);
    // The next block looks, and stops for the change.
    next_check_.store(0);
}

// What a block of ROM is to the window: one that reads a register of it at
// an address fixed by the block's own code (its base loaded from the
// literal pool), with nothing before that read that another device or the
// window could see (only literal loads and the stack's accesses); or a poll
// loop, which may wait on the window at an address the block does not fix.
// A conditional read, or one of several, or one behind another access, is
// neither: such a block is marked to run with the device mapped, so that
// its reads are counted as the device's.
std::optional<Core::WindowMark> Core::window_mark(uint32_t at, uint32_t size, const CodeBlocks::Block &block) {
    const std::span<uint8_t> code = host_bytes(at, size);
    if (code.empty()) return std::nullopt;
    Disassembler &disassembler = faults_ahead_.disassembler();
    const auto instructions = disassembler.instructions(code, at, CoreRegisters{});
    const bool poll = is_poll_loop(instructions, at, size);
    std::array<std::optional<uint32_t>, 16> known{};
    std::optional<WindowMark> read;
    bool seen_before = false;  // an access another device or the window could see
    bool other_read = false;   // a read of the window at a fixed address that cannot be made as the block begins
    bool plain = block.base_checks == 0 && block.register_fixups == 0 && !block.endless;
    for (const Disassembler::Instruction &instruction : instructions) {
        const uint32_t address_registers = instruction.address_registers & ~PC_BIT;
        if (instruction.access) {
            const Disassembler::Access &access = *instruction.access;
            CoreRegisters values{};
            bool fixed = true;
            for (unsigned n = 0; n < 15; ++n) {
                if (!(address_registers & (1u << n))) continue;
                if (!known[n]) fixed = false;
                values[n] = known[n].value_or(0);
            }
            std::optional<uint32_t> address;
            if (fixed) {
                auto again = disassembler.instructions(code.subspan(instruction.address - at, instruction.size),
                                                       instruction.address, values);
                if (!again.empty() && again[0].access) address = again[0].access->address;
            }
            const bool literal = !access.store && access.bytes == 4 && instruction.address_registers == PC_BIT &&
                                 std::popcount(instruction.written_registers & 0x7FFF) == 1;
            if (literal && address) {
                uint8_t bytes[4];
                const unsigned target = static_cast<unsigned>(std::countr_zero(instruction.written_registers));
                known[target] = engine_.read(*address, bytes)
                                    ? std::optional<uint32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                                                              uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24)
                                    : std::nullopt;
                continue;
            }
            const bool stack = address_registers == SP_BIT;
            const bool window_read = !access.store && address && window_->contains(*address);
            if (window_read && !read && !seen_before && plain && !(instruction.read_registers & Disassembler::FLAGS)) {
                read = WindowMark{WindowMark::Kind::READ, size, block.instructions, *address - window_->base(),
                                  access.bytes};
            } else if (window_read) {
                read.reset();
                plain = false;
                other_read = true;
            }
            if (!stack) seen_before = true;
        }
        for (unsigned n = 0; n < 16; ++n) {
            if (instruction.written_registers & (1u << n)) known[n].reset();
        }
    }
    if (read) return read;
    if (poll) return WindowMark{WindowMark::Kind::POLL, size, block.instructions, 0, 0};
    if (other_read) return WindowMark{WindowMark::Kind::MAPPED, size, block.instructions, 0, 0};
    return std::nullopt;
}

// Marked as it is decoded; decoded while the image is served, the block
// has the device mapped again before it runs.
void Core::mark_window_block(uint32_t at, uint32_t size, const CodeBlocks::Block &block) {
    const std::optional<WindowMark> mark = window_mark(at, size, block);
    if (!mark) return;
    window_marks_[at] = *mark;
    last_mark_ = {1, nullptr};
    if (!window_served_) return;
    window_->want_served(false);
    if (!stopped_at_block_) stop_to_translate(at, size);
}

// The block hook's look, while the image is served, at a block that is not
// counted from the table: code outside ROM, a block marked, or one due a
// check. True if it was taken care of here.
bool Core::served_window_block(uint32_t at, uint32_t size) {
    if (!blocks_.in_rom(at)) {
        unserve_window_at(at, size, blocks_.decode(at, size).instructions);
        return true;
    }
    if (last_mark_.address != at) {
        const auto found = window_marks_.find(at);
        if (found == window_marks_.end()) return false;
        last_mark_ = {at, &found->second};
    }
    const WindowMark &mark = *last_mark_.mark;
    if (mark.size != size) return false;
    if (mark.kind != WindowMark::Kind::READ) {
        unserve_window_at(at, size, mark.instructions);
        return true;
    }
    window_block_.instructions = mark.instructions;
    counted(at, window_block_);
    if (stopped_ || stopped_at_block_) return true;
    // The read is made as the block's own would be, at the count the block
    // was counted to, which stays put while it runs.
    if (!window_->owner().block_reads(mark.offset, mark.width)) {
        window_->want_served(false);
        stop_to_translate(at, size);
    }
    return true;
}

// Counted, and stopped before it runs, to run again from its start with the
// device mapped: the stop takes the count off again.
void Core::unserve_window_at(uint32_t at, uint32_t size, uint32_t instructions) {
    window_->want_served(false);
    translate_afresh(at, size, instructions);
}

// With the engine stopped. While the image is served, the marked blocks
// leave the table's common path, and so does guarded RAM, whose blocks the
// table would count without a look.
void Core::apply_window() {
    if (!window_ || !window_->apply()) return;
    window_served_ = window_->served();
    for (const auto &[address, mark] : window_marks_) blocks_.divert_rom(address, window_served_);
    blocks_.index_guarded(!window_served_);
}

void Core::forget_window_marks() {
    window_marks_.clear();
    last_mark_ = {1, nullptr};
}

}  // namespace vboard
