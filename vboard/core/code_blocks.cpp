#include "code_blocks.h"

#include <iterator>

namespace vboard {

namespace {

constexpr uint16_t THUMB_BRANCH_TO_SELF = 0xE7FE;
constexpr uint32_t THUMB2_BRANCH_TO_SELF = 0xBFFEF7FF;  // as two halfwords, little-endian

bool is_32bit_thumb(uint16_t first_halfword) {
    return (first_halfword >> 11) >= 0x1D;
}

// Instructions of the DSP extension (ARMv7E-M) that the engine's Cortex-M3
// runs although the chip has no such extension: there each is undefined,
// a usage fault. The engine itself refuses the rest of the extension.
bool dsp_only(uint16_t first, uint16_t second) {
    // Multiply, multiply-accumulate and absolute difference: all but MUL,
    // MLA and MLS (SMLAD, SMUSD, SMLAWB, SMULWB, USAD8, ...).
    if ((first & 0xFF80) == 0xFB00) return (first & 0x0070) != 0;
    // Long multiplies: SMLALD, SMLSLD, the halfword SMLALs and UMAAL.
    if ((first & 0xFF80) == 0xFB80) {
        const unsigned op1 = (first >> 4) & 7, op2 = (second >> 4) & 0xF;
        return (op1 == 4 && ((op2 & 0xC) == 0x8 || (op2 & 0xE) == 0xC)) || (op1 == 5 && (op2 & 0xE) == 0xC) ||
               (op1 == 6 && op2 == 6);
    }
    // Extends: the add forms (SXTAB, UXTAH, ...) and the dual-byte ones.
    if ((first & 0xFF00) == 0xFA00 && ((first >> 4) & 0xF) <= 5 && (second & 0xF0C0) == 0xF080) {
        const unsigned op1 = (first >> 4) & 0xF, rn = first & 0xF;
        return rn != 0xF || op1 == 2 || op1 == 3;
    }
    // SSAT16 and USAT16: the shifted saturates with no shift.
    const uint16_t saturate = first & 0xFFF0;
    return (saturate == 0xF320 || saturate == 0xF3A0) && (second & 0xF0C0) == 0;
}

// The hints whose effect is the chip's, not the engine's: the engine takes
// WFE and YIELD for undefined instructions and halts on WFI, and SEV must
// set the event register that WFE looks at (ARMv7-M ARM, A7.7.261 and
// B1.5.18).
constexpr bool is_hint(uint16_t halfword) {
    return halfword == 0xBF10 || halfword == 0xBF20 || halfword == 0xBF30 || halfword == 0xBF40;
}

// The 32-bit forms: YIELD.W, WFE.W, WFI.W, SEV.W.
constexpr bool is_wide_hint(uint16_t first, uint16_t second) {
    return first == 0xF3AF && (second & 0xFF00) == 0x8000 && (second & 0xFF) - 1u < 4;
}

// An access of several words (LDM, STM, LDRD, STRD) with a base register
// other than sp, which is always aligned, or pc.
bool multiword_access(uint16_t first) {
    unsigned base = 13;
    if (!is_32bit_thumb(first)) {
        if ((first & 0xF000) == 0xC000) base = (first >> 8) & 7;  // LDM and STM of r0-r7
    } else if ((first & 0xFFC0) == 0xE880 || (first & 0xFFC0) == 0xE900) {
        base = first & 0xF;  // LDM, STM, LDMDB, STMDB
    } else if ((first & 0xFE40) == 0xE840 && (first & 0x0120) != 0) {
        base = first & 0xF;  // LDRD and STRD (immediate); with P and W clear they are the exclusives
    }
    return base != 13 && base != 15;
}

// An instruction that may leave bits in sp or BASEPRI that the chip does
// not hold (see register_fixups.h). Those that move sp by whole words
// (PUSH, POP, ADD and SUB sp by an immediate of the 16-bit forms, LDM and
// STM) cannot, and most code has nothing else.
bool writes_special_register(uint16_t first, uint16_t second, bool wide) {
    constexpr unsigned SP = 13;
    if (!wide) {
        // MOV sp, Rm and ADD sp, Rm.
        return (first & 0xFF87) == 0x4685 || (first & 0xFF87) == 0x4485;
    }
    // Data processing with an immediate or a shifted register into sp.
    if (((first & 0xF800) == 0xF000 && (second & 0x8000) == 0) || (first & 0xFE00) == 0xEA00) {
        return ((second >> 8) & 0xF) == SP;
    }
    // A load of sp, or a single load or store that moves its base sp
    // by a byte count of its own (the form with write-back).
    if ((first & 0xFE00) == 0xF800) {
        const bool load_into_sp = (first & 0x0010) && (second >> 12) == SP;
        const bool moves_sp = (first & 0xF) == SP && (first & 0x0080) == 0 && (second & 0x0900) == 0x0900;
        return load_into_sp || moves_sp;
    }
    // MSR to MSP (8), PSP (9), BASEPRI (17) or BASEPRI_MAX (18).
    if ((first & 0xFFF0) == 0xF380 && (second & 0xD000) == 0x8000) {
        const unsigned sysm = second & 0xFF;
        return sysm == 8 || sysm == 9 || sysm == 17 || sysm == 18;
    }
    return false;
}

}  // namespace

void CodeBlocks::add_memory(uint32_t base, uint32_t size, const uint8_t *bytes) {
    memory_.push_back({base, size, bytes});
}

void CodeBlocks::index_table(std::vector<uint32_t> &table, uint32_t base, uint32_t size) {
    const uint32_t first = first_page(base), end = end_page(base, size);
    table.assign(size_t{end - first} * PAGE_ENTRIES + 1, 0);  // and a spare (see known_entry())
    for (uint32_t page = first; page < end; ++page) pages_[page] = table.data() + size_t{page - first} * PAGE_ENTRIES;
}

void CodeBlocks::set_rom(uint32_t base, uint32_t size) {
    rom_base_ = base;
    rom_size_ = size;
    index_table(rom_, base, size);
}

// A block too long for an entry is decoded each time it runs.
void CodeBlocks::remember_rom(uint32_t address, uint32_t size, const Block &block) {
    if (!block.endless && block.undefined_at == UNKNOWN && size <= KNOWN_SIZE && block.instructions <= KNOWN_SIZE) {
        rom_[rom_index(address)] = size | block.instructions << KNOWN_INSTRUCTIONS_SHIFT;
    }
}

bool CodeBlocks::can_guard(uint32_t base, uint32_t size) const {
    if (size == 0 || guarded_size_ != 0) return false;
    for (uint32_t page = first_page(base); page < end_page(base, size); ++page) {
        if (pages_[page] != no_entries_.data()) return false;
    }
    return true;
}

void CodeBlocks::set_guarded_ram(uint32_t base, uint32_t size) {
    guarded_base_ = base;
    guarded_size_ = size;
    index_table(guarded_, base, size);
}

void CodeBlocks::index_guarded(bool in) {
    if (guarded_size_ == 0) return;
    const uint32_t first = first_page(guarded_base_);
    for (uint32_t page = first; page < end_page(guarded_base_, guarded_size_); ++page) {
        pages_[page] = in ? guarded_.data() + size_t{page - first} * PAGE_ENTRIES : no_entries_.data();
    }
}

void CodeBlocks::remember_guarded(uint32_t address, uint32_t size, uint32_t instructions) {
    if (in_guarded_ram(address) && size <= KNOWN_SIZE && instructions <= KNOWN_SIZE) {
        guarded_[(address - (guarded_base_ & ~PAGE_OFFSET)) / 2] = size | instructions << KNOWN_INSTRUCTIONS_SHIFT;
    }
}

void CodeBlocks::forget_guarded(uint32_t begin, uint32_t end) {
    const uint32_t table_base = guarded_base_ & ~PAGE_OFFSET;
    const uint64_t first = begin > guarded_base_ ? (begin - table_base) / 2 : (guarded_base_ - table_base) / 2;
    const uint64_t last = end > guarded_base_ ? std::min<uint64_t>((uint64_t{end} - table_base + 1) / 2,
                                                                   (uint64_t{guarded_base_} + guarded_size_ - table_base) / 2)
                                              : 0;
    if (first < last) {
        std::fill(guarded_.begin() + static_cast<ptrdiff_t>(first), guarded_.begin() + static_cast<ptrdiff_t>(last), 0);
    }
}

void CodeBlocks::restart_runs(uint32_t begin, uint32_t end) {
    for (Seen &entry : ram_) {
        if (entry.address >= begin && entry.address < end) entry.runs = 0;
    }
}

void CodeBlocks::remember_ram(uint32_t address, uint32_t size, const Block &block) {
    Seen &entry = seen(address);
    const uint8_t *code = bytes_at(address, size);
    entry.address = address;
    entry.size = size;
    entry.block = block;
    entry.host = code;
    entry.code.clear();
    entry.short_words = 0;
    entry.plain_instructions = UNKNOWN;
    entry.runs = 0;
    if (!code) return;
    if (!block.endless && block.base_checks == 0) entry.plain_instructions = block.instructions;
    // The short form reads whole words, so the last must lie in the memory.
    const uint32_t words = (size + 7) / 8;
    if (size <= SHORT_BLOCK && size != 0 && bytes_at(address, 8 * words)) {
        std::fill(std::begin(entry.words), std::end(entry.words), 0);
        std::memcpy(entry.words, code, size);
        const uint32_t tail = size - 8 * (words - 1);
        entry.last_mask = tail == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * tail)) - 1;
        entry.short_words = words;
    } else {
        entry.code.assign(code, code + size);
    }
}

bool CodeBlocks::same_long_code(const Seen &entry) {
    return same_code(entry.code.data(), entry.host, entry.size);
}

CodeBlocks::Block CodeBlocks::decode(uint32_t address, uint32_t size) const {
    const uint8_t *code = bytes_at(address, size);
    if (!code) {
        return {0, 0};
    }
    auto halfword = [code](uint32_t at) { return static_cast<uint16_t>(code[at] | code[at + 1] << 8); };
    uint32_t count = 0;
    uint32_t undefined_at = UNKNOWN;
    bool hint = false;
    bool multiword = false;
    uint32_t fixups = 0;
    uint32_t register_fixup[Block::MAX_REGISTER_FIXUPS] = {};
    for (uint32_t at = 0; at + 1 < size; ++count) {
        const bool wide = is_32bit_thumb(halfword(at));
        if (undefined_at == UNKNOWN) {
            if (wide && at + 3 < size && dsp_only(halfword(at), halfword(at + 2))) {
                undefined_at = address + at;
            } else if (wide ? at + 3 < size && is_wide_hint(halfword(at), halfword(at + 2)) : is_hint(halfword(at))) {
                undefined_at = address + at;
                hint = true;
            }
        }
        multiword = multiword || multiword_access(halfword(at));
        const uint32_t length = wide ? 4 : 2;
        if ((!wide || at + 3 < size) && writes_special_register(halfword(at), wide ? halfword(at + 2) : 0, wide) &&
            fixups < Block::MAX_REGISTER_FIXUPS) {
            register_fixup[fixups++] = address + at + length;
        }
        at += length;
    }
    bool endless = false;
    if (size == 2) {
        endless = halfword(0) == THUMB_BRANCH_TO_SELF;
    } else if (size == 4) {
        endless = (halfword(0) | static_cast<uint32_t>(halfword(2)) << 16) == THUMB2_BRANCH_TO_SELF;
    }
    Block block{count, endless, undefined_at, hint};
    block.multiword = multiword;
    block.register_fixups = fixups;
    std::copy(register_fixup, register_fixup + fixups, block.register_fixup);
    return block;
}

uint32_t CodeBlocks::boundary(uint32_t address, uint32_t size, uint64_t index) const {
    const uint8_t *code = bytes_at(address, size);
    if (!code) return UNKNOWN;
    auto halfword = [code](uint32_t at) { return static_cast<uint16_t>(code[at] | code[at + 1] << 8); };
    // IT is 1011 1111 cccc mmmm with a mask other than 0; the mask's lowest
    // set bit marks the last conditional instruction (ARMv7-M ARM, A7.7.38).
    constexpr uint16_t IT_MASK = 0xFF00, IT_OPCODE = 0xBF00;
    uint64_t count = 0;
    uint64_t conditional = 0;  // of an IT block, still to come
    uint32_t at = 0;
    while (at + 1 < size && (count < index || conditional != 0)) {
        const uint16_t first = halfword(at);
        if (conditional != 0) {
            --conditional;
        } else if ((first & IT_MASK) == IT_OPCODE && (first & 0xF) != 0) {
            conditional = 4 - static_cast<unsigned>(__builtin_ctz(first & 0xFu));
        }
        at += is_32bit_thumb(first) ? 4 : 2;
        ++count;
    }
    return at + 1 < size ? address + at : UNKNOWN;
}

const uint8_t *CodeBlocks::bytes_at(uint32_t address, uint32_t size) const {
    for (const View &memory : memory_) {
        uint32_t offset = address - memory.base;
        if (offset < memory.size && size <= memory.size - offset) {
            return memory.bytes + offset;
        }
    }
    return nullptr;
}

}  // namespace vboard
