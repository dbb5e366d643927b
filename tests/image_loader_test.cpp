// The image readers on their own: the build's three files hold the same
// bytes, HEX records of every kind join into segments, and a symbol table
// that gives no entry size still gives its symbols.
#include <map>

#include "board_fixture.h"
#include "board_memory.h"
#include "image_files.h"

namespace {

using testing_support::Bytes;
using testing_support::FileSegment;
using vboard::Image;

// Every byte of an image by address.
std::map<uint32_t, uint8_t> memory_of(const Image &image) {
    // Keyed by address, two images compare equal however their bytes are split into segments.
    std::map<uint32_t, uint8_t> memory;
    for (const auto &segment : image.segments()) {
        for (size_t i = 0; i < segment.bytes.size(); ++i) {
            memory[segment.address + static_cast<uint32_t>(i)] = segment.bytes[i];
        }
    }
    return memory;
}

// No file name comes in here, so with AUTO the bytes alone decide the format.
Image parse(const Bytes &file, vboard::ImageFormat format = vboard::ImageFormat::AUTO) {
    Image::LoadOptions options;
    options.format = format;
    return Image::parse(file, options);
}

Image parse_text(const std::string &text) {
    return parse(Bytes(text.begin(), text.end()));
}

TEST(ImageFormats, TheBuildsElfHexAndBinaryFilesHoldTheSameBytes) {
    const std::string dir = FIRMWARE_DIR;
    auto elf = memory_of(Image::load(dir + "/firmware.elf"));
    // Two empty maps would compare equal, so the reference must hold something before the other
    // files are held against it.
    ASSERT_GT(elf.size(), 0x100u);
    EXPECT_EQ(memory_of(Image::load(dir + "/firmware.hex")), elf);
    // A raw binary carries no addresses, so this also needs the ELF's bytes to begin where a
    // binary is placed and to leave no gaps: filler bytes would be extra keys in the map.
    EXPECT_EQ(memory_of(Image::load(dir + "/firmware.bin")), elf);
}

TEST(ImageFormats, FormatIsTakenFromTheContentsWhenTheNameSaysNothing) {
    auto elf = testing_support::read_bytes(testing_support::firmware_path());
    // A raw binary has no symbols, so finding one shows that the file was read as ELF.
    EXPECT_TRUE(parse(elf).symbol("monitor_main"));
    std::string hex = testing_support::make_ihex({{0x1FFF1000, {1, 2, 3}}});
    EXPECT_EQ(parse_text(hex).segments().at(0).address, 0x1FFF1000u);
    // A binary that happens to start with a colon is still binary.
    Image binary = parse_text(":not a record");
    // All 13 characters, the colon among them, are kept as data and placed at address 0.
    EXPECT_EQ(binary.segments().at(0).bytes.size(), 13u);
    EXPECT_EQ(binary.segments().at(0).address, 0u);
}

TEST(ImageFormats, SymbolTableWithoutAnEntrySizeStillGivesItsSymbols) {
    Bytes file = testing_support::read_bytes(testing_support::firmware_path());
    Elf32_Ehdr header;
    // Copied out and back with memcpy, as a byte vector promises neither the alignment nor the
    // type that a pointer to a header would need.
    std::memcpy(&header, file.data(), sizeof header);
    bool spoiled = false;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        size_t at = header.e_shoff + i * sizeof(Elf32_Shdr);
        Elf32_Shdr section;
        std::memcpy(&section, file.data() + at, sizeof section);
        if (section.sh_type == SHT_SYMTAB) {
            // A reader that divides the table's size by this field to count the symbols would
            // divide by zero.
            section.sh_entsize = 0;
            std::memcpy(file.data() + at, &section, sizeof section);
            spoiled = true;
        }
    }
    // With no symbol table found, the file would be unchanged and the checks below would show
    // nothing.
    ASSERT_TRUE(spoiled);
    Image image = parse(file);
    EXPECT_EQ(image.symbol("monitor_main"), testing_support::firmware_image().symbol("monitor_main"));
    // The symbol of a Thumb function has bit 0 set. It is cleared before the 4 is added, or the
    // offset would come out as 0x5.
    EXPECT_EQ(image.describe((testing_support::symbol("monitor_main") & ~1u) + 4), "monitor_main+0x4");
}

struct HexCase {
    const char *name;
    std::string text;
    std::vector<FileSegment> segments;
};

class HexRecords : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexRecords, JoinIntoSegmentsInAddressOrder) {
    const Image image = parse_text(GetParam().text);
    // An ASSERT, as the loop below indexes both lists by the same count.
    ASSERT_EQ(image.segments().size(), GetParam().segments.size());
    for (size_t i = 0; i < image.segments().size(); ++i) {
        EXPECT_EQ(image.segments()[i].address, GetParam().segments[i].address) << "segment " << i;
        EXPECT_EQ(image.segments()[i].bytes, GetParam().segments[i].bytes) << "segment " << i;
    }
}

// The 24 bytes at 0x1FFFFFF8 cross into 0x20000000 after eight, so the file needs a second upper
// address, yet one segment comes out. The segment base 0x1000 is shifted left by four: 0x10000
// plus the record's 0x0010 gives 0x10010. In the last case the bytes at 2 and 3 come before those
// at 0 and 1 and still join; addresses 4 and 5 are missing, so 6 begins a new segment. The type 05
// record gives a start address and adds no bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, HexRecords,
    ::testing::Values(
        HexCase{"AcrossA64KiBBoundary", testing_support::make_ihex({{0x1FFFFFF8, Bytes(24, 0xA5)}}),
                {{0x1FFFFFF8, Bytes(24, 0xA5)}}},
        HexCase{"ExtendedSegmentAddressAndCrLf", ":020000021000EC\r\n:020010001234A8\r\n:00000001FF\r\n",
                {{0x10010, {0x12, 0x34}}}},
        HexCase{"OutOfOrderRecordsJoinAndAGapSplits",
                ":020002000304F5\n:020000000102FB\n:01000600AA4F\n:0400000500000101F5\n:00000001ff\n",
                {{0, {1, 2, 3, 4}}, {6, {0xAA}}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BoardConstruction, AnImageOutsideTheMemoriesIsRefusedAndLeavesNothingBehind) {
    // Refused inside the constructor, after the engine is open: under the
    // sanitizers a context that is not freed fails this test at exit.
    Image image({{0x30000000, Bytes(16)}}, {});
    // Written out rather than as EXPECT_THROW so that the message can be checked too.
    try {
        vboard::Board board(image);
        FAIL() << "the board took an image at 0x30000000";
    } catch (const vboard::ImageError &error) {
        EXPECT_STREQ(error.what(), "segment 0 at 0x30000000-0x3000000f is outside flash and SRAM");
    }
}

TEST(BoardConstruction, LoadPlacesProgramsInRamOnly) {
    vboard::Board board(testing_support::firmware_image());
    board.load(Image({{0x1FFF1000, {0x12, 0x34, 0x56, 0x78}}}, {}));
    EXPECT_EQ(vboard::read32(board, 0x1FFF1000), 0x78563412u);
    try {
        board.load(Image({{0x100, Bytes(4)}}, {}));
        FAIL() << "a program was placed into flash";
    } catch (const vboard::ImageError &error) {
        EXPECT_STREQ(error.what(), "segment 0 at 0x00000100-0x00000103 is outside SRAM");
    }
    // The refused load must leave flash as it was. Indexing segment 0 by 0x100 gives the byte at
    // address 0x100 only because that segment starts at address 0.
    const auto &flash = testing_support::firmware_image().segments()[0].bytes;
    EXPECT_EQ(vboard::read_memory(board, 0x100, 4), Bytes(flash.begin() + 0x100, flash.begin() + 0x104));
}

}  // namespace
