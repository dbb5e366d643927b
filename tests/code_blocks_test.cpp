// The index the block hook reads a known block's size and count from: ROM's
// table and guarded RAM's are reached through it alike, and every other
// address leads to an empty entry.
#include <gtest/gtest.h>

#include <cstdint>

#include "address_map.h"
#include "code_blocks.h"

namespace {

using vboard::CodeBlocks;
using chip::FLASH_BASE;
using chip::FLASH_SIZE;
using chip::SRAM_BASE;
using chip::SRAM_SIZE;

constexpr uint32_t FLASH_END = FLASH_BASE + FLASH_SIZE;
constexpr uint32_t SRAM_END = SRAM_BASE + SRAM_SIZE;

constexpr uint32_t entry(uint32_t size, uint32_t instructions) {
    return size | instructions << CodeBlocks::KNOWN_INSTRUCTIONS_SHIFT;
}

CodeBlocks::Block block_of(uint32_t instructions) {
    return {instructions, 0};
}

// The chip's own map: flash from 0, SRAM on both sides of 0x20000000.
TEST(CodeBlocksIndex, FlashAndSramBlocksAreFoundAndNothingElse) {
    CodeBlocks blocks;
    blocks.set_rom(FLASH_BASE, FLASH_SIZE);
    ASSERT_TRUE(blocks.can_guard(SRAM_BASE, SRAM_SIZE));
    blocks.set_guarded_ram(SRAM_BASE, SRAM_SIZE);

    blocks.remember_rom(FLASH_BASE, 8, block_of(3));
    blocks.remember_rom(FLASH_END - 2, 2, block_of(1));
    blocks.remember_guarded(SRAM_BASE, 20, 10);
    blocks.remember_guarded(SRAM_END - 4, 4, 2);

    EXPECT_EQ(blocks.known_entry(FLASH_BASE), entry(8, 3));
    EXPECT_EQ(blocks.known_entry(FLASH_END - 2), entry(2, 1));
    EXPECT_EQ(blocks.known_entry(SRAM_BASE), entry(20, 10));
    EXPECT_EQ(blocks.known_entry(SRAM_END - 4), entry(4, 2));
    EXPECT_EQ(blocks.known_rom(FLASH_BASE, 8), 3u);
    EXPECT_EQ(blocks.known_rom(FLASH_BASE, 10), CodeBlocks::UNKNOWN);

    // Just outside each table, the same offsets in other pages, and the ends
    // of the address space.
    for (uint32_t address : {FLASH_BASE + 2, FLASH_END, SRAM_BASE - 2, SRAM_BASE + 2, SRAM_END, chip::EXTERNAL_RAM_BASE,
                             0x10000000u, 0x3FFF0000u, 0xFFFFFFFEu}) {
        EXPECT_EQ(blocks.known_entry(address), 0u) << std::hex << address;
    }
}

TEST(CodeBlocksIndex, ForgettingGuardedRamClearsOnlyWhatWasAsked) {
    CodeBlocks blocks;
    blocks.set_rom(FLASH_BASE, FLASH_SIZE);
    blocks.set_guarded_ram(SRAM_BASE, SRAM_SIZE);
    blocks.remember_rom(0x00000100, 8, block_of(3));
    for (uint32_t at : {0x1FFF0100u, 0x1FFF0200u, 0x1FFF0300u}) blocks.remember_guarded(at, 16, 8);

    blocks.forget_guarded(0x1FFF0200, 0x1FFF0210);

    EXPECT_EQ(blocks.known_entry(0x1FFF0100), entry(16, 8));
    EXPECT_EQ(blocks.known_entry(0x1FFF0200), 0u);
    EXPECT_EQ(blocks.known_entry(0x1FFF0300), entry(16, 8));
    EXPECT_EQ(blocks.known_entry(0x00000100), entry(8, 3));

    blocks.forget_guarded(0, UINT32_MAX);
    EXPECT_EQ(blocks.known_entry(0x1FFF0100), 0u);
    EXPECT_EQ(blocks.known_entry(0x1FFF0300), 0u);
    EXPECT_EQ(blocks.known_entry(0x00000100), entry(8, 3));
}

// Out of the index, guarded RAM reads as unknown and ROM does not change;
// back in, every entry is as it was.
TEST(CodeBlocksIndex, GuardedRamLeftOutOfTheIndexComesBackWhole) {
    CodeBlocks blocks;
    blocks.set_rom(FLASH_BASE, FLASH_SIZE);
    blocks.set_guarded_ram(SRAM_BASE, SRAM_SIZE);
    blocks.remember_rom(0x00000100, 8, block_of(3));
    blocks.remember_guarded(0x1FFF0100, 16, 8);
    blocks.remember_guarded(0x20000100, 12, 6);

    blocks.index_guarded(false);
    EXPECT_EQ(blocks.known_entry(0x1FFF0100), 0u);
    EXPECT_EQ(blocks.known_entry(0x20000100), 0u);
    EXPECT_EQ(blocks.known_entry(0x00000100), entry(8, 3));

    blocks.index_guarded(true);
    EXPECT_EQ(blocks.known_entry(0x1FFF0100), entry(16, 8));
    EXPECT_EQ(blocks.known_entry(0x20000100), entry(12, 6));
}

// A page of the index leads to one table: RAM in the page of a ROM that
// does not fill its last page is not guarded (it is counted the slow way),
// and ROM's entries stay where they are.
TEST(CodeBlocksIndex, RamSharingAPageWithRomIsNotGuarded) {
    CodeBlocks blocks;
    blocks.set_rom(0x00001000, 0x3000);
    blocks.remember_rom(0x00001000, 4, block_of(2));
    blocks.remember_rom(0x00003FFE, 2, block_of(1));

    EXPECT_FALSE(blocks.can_guard(0x00008000, 0x8000));
    EXPECT_FALSE(blocks.can_guard(0x0000F000, 0x2000));  // reaches into the next page
    EXPECT_TRUE(blocks.can_guard(0x00010000, 0x8000));
    EXPECT_FALSE(blocks.can_guard(0x00020000, 0));

    blocks.set_guarded_ram(0x00010000, 0x8000);
    EXPECT_FALSE(blocks.can_guard(0x00030000, 0x8000));  // one area only
    blocks.remember_guarded(0x00010000, 6, 3);
    EXPECT_EQ(blocks.known_entry(0x00001000), entry(4, 2));
    EXPECT_EQ(blocks.known_entry(0x00003FFE), entry(2, 1));
    EXPECT_EQ(blocks.known_entry(0x00010000), entry(6, 3));
    EXPECT_EQ(blocks.known_entry(0x00000FFE), 0u);
    EXPECT_EQ(blocks.known_entry(0x00004000), 0u);
}

}  // namespace
