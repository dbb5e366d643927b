// What the core knows of the blocks of code it runs: how many instructions
// each holds and whether it is a branch to itself, read from the host pages
// that back the board's memory. The block hook runs for every block, so a
// block of ROM seen before is one table lookup.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vboard {

class CodeBlocks {
public:
    // Whole words: a result assembled from halfwords on the stack and read
    // back as one stalls the host's store forwarding, on every block.
    static constexpr uint32_t UNKNOWN = UINT32_MAX;
    struct Block {
        uint32_t instructions;
        uint32_t endless;  // a branch to itself
        // The first instruction the Cortex-M3 does not have but the
        // engine's model runs anyway, or UNKNOWN.
        uint32_t undefined_at = UNKNOWN;
        // undefined_at is a hint (WFE, WFI, YIELD, SEV), which the core
        // carries out itself, not an undefined instruction.
        uint32_t hint = 0;
        // Accesses of several words whose base register holds at the
        // block's start the address they use: the engine runs them from an
        // unaligned one, where the chip takes a usage fault.
        struct BaseCheck {
            uint32_t address;
            uint32_t base;  // r0-r12, r14
        };
        static constexpr unsigned MAX_BASE_CHECKS = 4;
        uint32_t base_checks = 0;
        BaseCheck base_check[MAX_BASE_CHECKS] = {};
        bool multiword = false;  // holds an access of several words not based on sp
        // Where the instructions that may leave bits in sp or BASEPRI that
        // the chip does not hold are followed (see register_fixups.h).
        static constexpr unsigned MAX_REGISTER_FIXUPS = 4;
        uint32_t register_fixups = 0;
        uint32_t register_fixup[MAX_REGISTER_FIXUPS] = {};
    };

    // Memory the blocks may come from, as the host sees it.
    void add_memory(uint32_t base, uint32_t size, const uint8_t *bytes);
    void set_rom(uint32_t base, uint32_t size);

    CodeBlocks() = default;
    // The index points into the tables of this object.
    CodeBlocks(const CodeBlocks &) = delete;
    CodeBlocks &operator=(const CodeBlocks &) = delete;

    // The instructions of a ROM block seen before, or UNKNOWN. Endless
    // blocks are never entered, so they always come to decode().
    uint32_t known_rom(uint32_t address, uint32_t size) const {
        const uint32_t known = rom_entry(address);
        return known != 0 && (known & KNOWN_SIZE) == size ? known >> KNOWN_INSTRUCTIONS_SHIFT : UNKNOWN;
    }
    // What the table holds for the block at address, which it knows.
    uint32_t known_size(uint32_t address) const { return known_entry(address) & KNOWN_SIZE; }
    uint32_t known_instructions(uint32_t address) const {
        return known_entry(address) >> KNOWN_INSTRUCTIONS_SHIFT;
    }
    // The tables of ROM and of guarded RAM, by halfword, each entry the
    // block's size in its low half (0: not seen) and its instructions in its
    // high half. Both are reached through one index of 64 KiB pages (pages
    // with neither table lead to entries of 0), so that the block hook makes
    // the same two loads for a block wherever it lies, with no comparison of
    // ranges and no bounds to check.
    static constexpr uint32_t KNOWN_SIZE = 0xFFFF;
    static constexpr unsigned KNOWN_INSTRUCTIONS_SHIFT = 16;
    // The address is a block's, so even (a Thumb block starts on a
    // halfword): the offset is not masked to one, which saves the block
    // hook an instruction on every block. Each table ends in one spare
    // entry, so that an odd address would still read inside it.
    uint32_t known_entry(uint32_t address) const {
        // By byte offset: the entry of the halfword at offset 2 i lies 4 i
        // bytes into its page's entries.
        const auto *entries = reinterpret_cast<const uint8_t *>(pages_[address >> PAGE_SHIFT]);
        uint32_t entry;
        std::memcpy(&entry, entries + 2 * size_t{address & PAGE_OFFSET}, sizeof entry);
        return entry;
    }
    bool in_rom(uint32_t address) const { return address - rom_base_ < rom_size_; }
    void remember_rom(uint32_t address, uint32_t size, const Block &block);
    // Where a ROM block's entry lies in rom_, which starts at a page's start.
    size_t rom_index(uint32_t address) const { return (address - (rom_base_ & ~PAGE_OFFSET)) / 2; }
    void forget_rom() { std::fill(rom_.begin(), rom_.end(), 0); }
    // A block of ROM the table knows no longer matches its size there (so
    // that the block hook's common path passes it by), or matches again.
    static constexpr uint32_t DIVERTED = 0x8000;
    void divert_rom(uint32_t address, bool on) {
        if (!in_rom(address)) return;
        const size_t index = rom_index(address);
        if (index >= rom_.size() || rom_[index] == 0) return;
        rom_[index] = on ? rom_[index] | DIVERTED : rom_[index] & ~DIVERTED;
    }

    // A block of RAM is known while its bytes are still the ones it was last
    // run from; nullptr otherwise.
    const Block *known_ram(uint32_t address, uint32_t size) const {
        const Seen &entry = seen(address);
        if (entry.address != address || entry.size != size || !entry.host) {
            return nullptr;
        }
        const bool same = entry.short_words != 0 ? same_short_code(entry) : same_long_code(entry);
        return same ? &entry.block : nullptr;
    }
    // The instructions of a block of RAM known as above that has no
    // endless loop and no accesses to look at before it runs, or UNKNOWN.
    // ripe: this run made it a block run often (HOT_RUNS times).
    static constexpr uint32_t HOT_RUNS = 256;
    uint32_t visit_plain_ram(uint32_t address, uint32_t size, bool &ripe) {
        Seen &entry = seen(address);
        if (entry.address != address || entry.size != size || entry.plain_instructions == UNKNOWN) {
            return UNKNOWN;
        }
        const bool same = entry.short_words != 0 ? same_short_code(entry) : same_long_code(entry);
        if (!same) return UNKNOWN;
        ripe = ++entry.runs == HOT_RUNS;
        return entry.plain_instructions;
    }
    // Blocks of RAM in [begin, end) count their runs from 0 again.
    void restart_runs(uint32_t begin, uint32_t end);

    // Blocks of one RAM area whose bytes the engine keeps from being
    // changed unseen (see Core): a table like ROM's, for the block hook.
    // False if the area shares a page of the index with ROM's table.
    bool can_guard(uint32_t base, uint32_t size) const;
    void set_guarded_ram(uint32_t base, uint32_t size);
    bool in_guarded_ram(uint32_t address) const { return address - guarded_base_ < guarded_size_; }
    // Out of the index, guarded RAM's blocks read as not known (each goes
    // the slow way) while its table keeps what it holds; back in, they are
    // found again.
    void index_guarded(bool in);
    void remember_guarded(uint32_t address, uint32_t size, uint32_t instructions);
    void forget_guarded(uint32_t begin, uint32_t end);
    void remember_ram(uint32_t address, uint32_t size, const Block &block);
    // Every block of RAM is decoded again as it next runs.
    void forget_ram() { std::fill(ram_.begin(), ram_.end(), Seen{}); }

    // Counted from the code as it is now; no instructions where nothing is
    // mapped.
    Block decode(uint32_t address, uint32_t size) const;
    // The address of the instruction that the block's first index
    // instructions lead to, moved on past an IT instruction's conditional
    // ones where it falls among them (the engine stops only between whole
    // IT blocks); UNKNOWN where that is the block's end or beyond.
    uint32_t boundary(uint32_t address, uint32_t size, uint64_t index) const;

private:
    // A block of up to SHORT_BLOCK bytes, the most of a loop's, is kept in
    // whole words with a mask for the last, to be compared without a call
    // or a loop over bytes; a longer one whole.
    static constexpr uint32_t SHORT_BLOCK = 32;
    struct Seen {
        uint32_t address = 0;
        uint32_t size = 0;
        Block block{0, 0};
        const uint8_t *host = nullptr;  // where the code is now
        uint32_t plain_instructions = UNKNOWN;  // see visit_plain_ram()
        uint32_t runs = 0;
        uint32_t short_words = 0;       // 0: a long block, or one whose last word is not readable
        uint64_t words[SHORT_BLOCK / 8] = {};
        uint64_t last_mask = 0;
        std::vector<uint8_t> code;  // a long block, as decoded
    };
    struct View {
        uint32_t base;
        uint32_t size;
        const uint8_t *bytes;
    };
    static constexpr size_t RAM_BLOCKS = 1024;

    const uint8_t *bytes_at(uint32_t address, uint32_t size) const;
    static constexpr unsigned PAGE_SHIFT = 16;
    static constexpr uint32_t PAGE_OFFSET = (uint32_t{1} << PAGE_SHIFT) - 1;
    static constexpr uint32_t PAGE_ENTRIES = (PAGE_OFFSET + 1) / 2;
    static constexpr uint32_t PAGES = uint32_t{1} << (32 - PAGE_SHIFT);
    static uint32_t first_page(uint32_t base) { return base >> PAGE_SHIFT; }
    static uint32_t end_page(uint32_t base, uint32_t size) {
        return static_cast<uint32_t>((uint64_t{base} + size + PAGE_OFFSET) >> PAGE_SHIFT);
    }
    // A table for [base, base + size) in whole pages of the index, entered
    // into it: table[i] is the entry of the halfword at the first page's
    // start + 2 i.
    void index_table(std::vector<uint32_t> &table, uint32_t base, uint32_t size);
    uint32_t rom_entry(uint32_t address) const { return in_rom(address) ? known_entry(address) : 0; }
    // Eight bytes at a time, the last eight overlapping: blocks are short,
    // and a call of the library's memcmp costs more than the comparison.
    static bool same_code(const uint8_t *a, const uint8_t *b, uint32_t size) {
        if (size < 8) {
            return std::memcmp(a, b, size) == 0;
        }
        auto word = [](const uint8_t *at) {
            uint64_t value;
            std::memcpy(&value, at, sizeof value);
            return value;
        };
        uint64_t differ = word(a + size - 8) ^ word(b + size - 8);
        for (uint32_t at = 0; at + 8 <= size; at += 8) {
            differ |= word(a + at) ^ word(b + at);
        }
        return differ == 0;
    }
    // Out of line, so that the common short block's path saves no registers.
    [[gnu::noinline]] static bool same_long_code(const Seen &entry);
    static bool same_short_code(const Seen &entry) {
        uint64_t differ = 0;
        const uint32_t last = entry.short_words - 1;
        for (uint32_t i = 0; i < last; ++i) {
            uint64_t word;
            std::memcpy(&word, entry.host + 8 * i, sizeof word);
            differ |= word ^ entry.words[i];
        }
        uint64_t word;
        std::memcpy(&word, entry.host + 8 * last, sizeof word);
        differ |= (word ^ entry.words[last]) & entry.last_mask;
        return differ == 0;
    }
    Seen &seen(uint32_t address) { return ram_[(address / 2) % RAM_BLOCKS]; }
    const Seen &seen(uint32_t address) const { return ram_[(address / 2) % RAM_BLOCKS]; }

    std::vector<View> memory_;
    uint32_t rom_base_ = 0;
    uint32_t rom_size_ = 0;
    std::vector<uint32_t> rom_;  // by halfword from its first page's start
    uint32_t guarded_base_ = 0;
    uint32_t guarded_size_ = 0;
    std::vector<uint32_t> guarded_;  // as rom_
    // What the index leads to outside the tables, and the index itself.
    // Neither moves once made: the tables are sized once, and set up before
    // the first block runs.
    std::vector<uint32_t> no_entries_ = std::vector<uint32_t>(PAGE_ENTRIES + 1);
    std::vector<const uint32_t *> pages_ = std::vector<const uint32_t *>(PAGES, no_entries_.data());
    std::vector<Seen> ram_ = std::vector<Seen>(RAM_BLOCKS);  // by address
};

}  // namespace vboard
