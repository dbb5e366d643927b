// The flash as a flash driver meets it: routines in RAM that run the
// command sequences, poll the status and read back, on a board whose
// image is those routines alone.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "access_trace.h"
#include "address_map.h"
#include "board.h"
#include "board_call.h"
#include "board_memory.h"
#include "core.h"
#include "flash_interface.h"

namespace {

using vboard::Board;
using vboard::CoreRegister;
using vboard::Image;

constexpr uint32_t SECTOR = 0x40000;  // a 128 KiB sector, far from any image
constexpr uint32_t SECTOR_SIZE = 0x20000;

class Flash : public ::testing::Test {
protected:
    explicit Flash(const char *image = FLASH_ROUTINES_ELF) : board(Image::load(image)) {
        // Nothing in flash gives the calls a stack: they get one in SRAM.
        board.set_reg(CoreRegister::SP, chip::SRAM_BASE + chip::SRAM_SIZE);
    }

    uint16_t halfword(uint32_t address) {
        auto bytes = vboard::read_memory(board, address, 2);
        return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    }
    void fill(uint32_t address, uint32_t length, uint8_t value) {
        vboard::write_memory(board, address, std::vector<uint8_t>(length, value));
    }

    Board board;
};

// What an engine that cannot divert reads does not show: the flash busy,
// answering with status while it works.
constexpr const char *BUSY_UNSEEN = "this engine cannot show the flash busy";

TEST_F(Flash, ErasedSectorTakesHalfWordsAndReadsThemBack) {
    if (!vboard::Core::can_divert_reads()) GTEST_SKIP() << BUSY_UNSEEN;
    fill(SECTOR, SECTOR_SIZE, 0x00);
    const uint64_t before = board.now_ns();
    EXPECT_EQ(vboard::call(board, "erase_sector", {SECTOR}), 0u);
    // Two half-sector erases of a large sector, in board time.
    EXPECT_GE(board.now_ns() - before, 2 * chip::flash::LARGE_SECTOR_ERASE_NS);
    EXPECT_EQ(vboard::read_memory(board, SECTOR, SECTOR_SIZE), std::vector<uint8_t>(SECTOR_SIZE, 0xFF));

    const std::pair<uint32_t, uint16_t> cells[] = {{SECTOR, 0x1234}, {SECTOR + 6, 0xA55A}, {SECTOR + 0x1FFFE, 0x0001}};
    for (const auto &[address, data] : cells) {
        EXPECT_EQ(vboard::call(board, "program_halfword", {address, data}), 0u) << std::hex << address;
    }
    for (const auto &[address, data] : cells) EXPECT_EQ(halfword(address), data) << std::hex << address;
    // Only those: the next half-word is still erased.
    EXPECT_EQ(halfword(SECTOR + 2), 0xFFFF);
    // Back in run mode, code and data read from the flash at full width.
    EXPECT_EQ(vboard::bus_read(board, SECTOR, 4), 0xFFFF1234u);
}

TEST_F(Flash, AnEraseAtOneAddressEmptiesOnlyItsHalfOfTheSector) {
    fill(SECTOR, 16, 0x00);
    vboard::call(board, "erase_half", {SECTOR});
    // Words whose address has bit 2 clear are erased, the others kept.
    EXPECT_EQ(vboard::read_memory(board, SECTOR, 16),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    vboard::call(board, "erase_half", {SECTOR + 4});
    EXPECT_EQ(vboard::read_memory(board, SECTOR, 16), std::vector<uint8_t>(16, 0xFF));
}

TEST_F(Flash, ProgrammingAOneOverACellAtZeroFailsAsTheChipShowsIt) {
    if (!vboard::Core::can_divert_reads()) GTEST_SKIP() << BUSY_UNSEEN;
    fill(SECTOR, 2, 0xFF);
    ASSERT_EQ(vboard::call(board, "program_halfword", {SECTOR, 0x00F0}), 0u);
    // 0x0F0F needs bits back at 1: the poll sees DQ5 and still the wrong
    // DQ7, and after the read/reset the cells hold what could be cleared.
    EXPECT_EQ(vboard::call(board, "program_halfword", {SECTOR, 0x0F8F}), 1u);
    EXPECT_EQ(halfword(SECTOR), 0x0080);
    EXPECT_EQ(vboard::bus_read(board, chip::flash::FSTR, 4), chip::flash::FSTR_RDY | chip::flash::FSTR_HNG);
    // Clearing more bits still works.
    EXPECT_EQ(vboard::call(board, "program_halfword", {SECTOR, 0x0000}), 0u);
    EXPECT_EQ(halfword(SECTOR), 0x0000);
}

TEST_F(Flash, ReadsDuringAnEraseReturnStatus) {
    if (!vboard::Core::can_divert_reads()) GTEST_SKIP() << BUSY_UNSEEN;
    fill(SECTOR, 4, 0x00);
    const uint32_t reads = vboard::call(board, "reads_during_erase", {SECTOR});
    using namespace chip::flash;
    // The first read, right after the command: DQ7 0, DQ6 toggled, the
    // erase timer (DQ3) not yet run out; the next: DQ6 back, DQ3 set.
    EXPECT_EQ(reads & 0xFFFF, DQ6 | DQ6 << 8);
    EXPECT_EQ(reads >> 16, DQ3 | DQ3 << 8);
    EXPECT_EQ(halfword(SECTOR), 0xFFFF);
}

TEST_F(Flash, StoresOutsideASequenceChangeNothing) {
    fill(SECTOR, 2, 0xFF);
    vboard::AccessTrace access_trace(board);
    EXPECT_EQ(vboard::call(board, "wrong_sequences", {SECTOR}), 0xFFFFu);
    // Every store is in the trace; the flash took only the first unlock,
    // and in run mode none.
    unsigned stores = 0;
    for (const auto &access : access_trace.take()) stores += access.write && access.address < chip::FLASH_SIZE;
    EXPECT_EQ(stores, 8u);
    EXPECT_EQ(board.flash().ignored_stores(), 7u);
    EXPECT_EQ(board.register_name(vboard::write_access(4, chip::flash::FASZR, 1)), "FLASH_IF.FASZR");
    // Nothing of the broken sequences is left over for the next one.
    EXPECT_EQ(vboard::call(board, "program_halfword", {SECTOR, 0x1234}), 0u);
    EXPECT_EQ(halfword(SECTOR), 0x1234);
}

TEST_F(Flash, AProgramThatIsNotPolledEndsInItsTime) {
    fill(SECTOR, 2, 0xFF);
    // No status read: the operation ends on the board's clock, and the
    // read after it finds the data.
    EXPECT_EQ(vboard::call(board, "program_then_wait", {SECTOR}), 0x5AA5u);
    EXPECT_FALSE(board.flash().busy());
}

class FlashFromFlash : public Flash {
protected:
    FlashFromFlash() : Flash(FLASH_ROUTINES_IN_FLASH_ELF) {}
};

TEST_F(FlashFromFlash, ARoutineInFlashThatProgramsFlashFaults) {
    try {
        vboard::call(board, "program_halfword", {SECTOR, 0x1234});
        FAIL() << "the routine came back";
    } catch (const std::runtime_error &error) {
        EXPECT_NE(std::string(error.what()).find("the flash is busy programming"), std::string::npos) << error.what();
    }
}

}  // namespace
