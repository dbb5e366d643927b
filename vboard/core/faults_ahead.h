// Faults ahead of the engine: instructions the chip faults on where the
// engine would run on (an instruction the chip does not have, an access of
// several words from an unaligned base) and the hints the core carries out
// itself. The core stops the run before such an instruction; this class
// finds them in the blocks it decodes and keeps what it found.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "code_blocks.h"
#include "disassembler.h"
#include "engine.h"
#include "moved_base_checks.h"

namespace vboard {

class FaultsAhead {
public:
    // An instruction the run stops before, in the block it stopped at.
    struct Ahead {
        uint32_t address;
        // BOUNDARY: no fault, a stop between two instructions that the run
        // goes on from (an interrupt taken there).
        enum class Kind { UNDEFINED, UNALIGNED, HINT, BOUNDARY } kind;
    };

    // moved_base_reached: an access whose base an instruction before it
    // moves is about to run at address, its base in register number base.
    // checks_emptied: what was known of blocks with such an access must go
    // (see MovedBaseChecks).
    FaultsAhead(Engine &engine, std::function<void(uint32_t address, uint32_t base)> moved_base_reached,
                std::function<void()> checks_emptied);
    FaultsAhead(const FaultsAhead &) = delete;
    FaultsAhead &operator=(const FaultsAhead &) = delete;

    // The instruction the run goes on up to; taken once it is there.
    void expect(Ahead ahead) { ahead_ = ahead; }
    std::optional<Ahead> take() { return std::exchange(ahead_, std::nullopt); }

    // The accesses of several words in the block at address whose base
    // register no instruction before them in the block changes go into
    // block, to be checked each time it runs; each of the others gets a
    // check of its own. True if one is new: the block must be translated
    // again to take it.
    bool find_base_checks(uint32_t at, uint32_t size, CodeBlocks::Block &block);
    // With the engine stopped: the checks found since take their hooks.
    void hook_pending() { moved_base_checks_.hook_pending(); }
    size_t moved_base_checks() const { return moved_base_checks_.size(); }
    // The first of the block's checked accesses whose base is not aligned
    // now, or nothing.
    std::optional<uint32_t> unaligned_access(const CodeBlocks::Block &block);

    // Blocks of ROM whose accesses of several words have their base checked
    // each time, known by address and size.
    const CodeBlocks::Block *checked_rom(uint32_t at, uint32_t size) const;
    void check_rom(uint32_t at, uint32_t size, const CodeBlocks::Block &block) { checked_rom_[at] = {size, block}; }
    void forget_rom() { checked_rom_.clear(); }

    // Decoded lazily: most runs never need it.
    Disassembler &disassembler();

private:
    Engine &engine_;
    std::optional<Ahead> ahead_;
    std::unordered_map<uint32_t, std::pair<uint32_t, CodeBlocks::Block>> checked_rom_;
    MovedBaseChecks moved_base_checks_;
    std::unique_ptr<Disassembler> disassembler_;
};

}  // namespace vboard
