// The program files both tools read and write: exact records as other
// tools write them, round trips, and every kind of bad file refused with
// the line that is wrong, in the same words whichever tool reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "elf_file.h"
#include "image_files.h"
#include "program_file.h"
#include "temporary_directory.h"

namespace {

using namespace common;

// Three bytes fit in a single data record, which keeps the expected text of the writer tests short
// enough to check by hand.
std::vector<Segment> small_image() {
    return {{0x1FFF0000, {0x01, 0x02, 0x03}}};
}

// Across a 64 KiB boundary, and a second run elsewhere.
std::vector<Segment> two_pages() {
    // The first run has 16 bytes up to 0x1FFFFFFF and 24 from 0x20000000 on. Steps of 7 give 40
    // different byte values, even after the cast wraps them at 256, so records lost or put in the
    // wrong order show up. The second run starts at an odd address and is shorter than a word.
    std::vector<uint8_t> bytes(40);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return {{0x1FFFFFF0, bytes}, {0x60000003, {0xAA, 0xBB}}};
}

// A failed ASSERT leaves only this helper, not the calling test, but that is enough to keep the
// loop from indexing past the shorter list.
void expect_same(const std::vector<Segment> &a, const std::vector<Segment> &b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].address, b[i].address);
        EXPECT_EQ(a[i].bytes, b[i].bytes);
    }
}

// The address 0x1FFF0000 is split: the type 04 record carries the upper half 1FFF, and the data
// record the offset 0000. Type 05 carries the entry. The checksum makes all the bytes of a record
// add up to 0 modulo 256: 03 + 01 + 02 + 03 = 09, so the data record ends in F7.
TEST(IntelHex, WritesTheRecordsOtherToolsWrite) {
    EXPECT_EQ(write_intel_hex(small_image(), 0x1FFF0001),
              ":020000041FFFDC\n"
              ":03000000010203F7\n"
              ":040000051FFF0001D8\n"
              ":00000001FF\n");
}

// The count byte covers the address, data and checksum: 4 + 3 + 1 = 08. The checksum is the ones'
// complement of the sum: the S3 bytes add up to 0x12C, and the inverse of 2C is D3. S0 holds the
// name "t" (74), S5 the number of data records, S7 the entry.
TEST(SRecords, WritesTheRecordsOtherToolsWrite) {
    EXPECT_EQ(write_srecords(small_image(), 0x1FFF0001, "t"),
              "S00400007487\n"
              "S3081FFF0000010203D3\n"
              "S5030001FB\n"
              "S7051FFF0001DB\n");
}

// The run across the 64 KiB boundary has to come back as one segment, so the readers must join
// records that touch, even with a new base record between them. The entry lies in the second run,
// which tells it from a default of the lowest address.
TEST(FileFormats, RoundTripAcrossPagesAndRuns) {
    ProgramFile hex = read_intel_hex(write_intel_hex(two_pages(), 0x60000003));
    expect_same(two_pages(), hex.segments);
    EXPECT_EQ(hex.entry, 0x60000003u);
    ProgramFile srec = read_srecords(write_srecords(two_pages(), 0x60000003, "a.srec"));
    expect_same(two_pages(), srec.segments);
    EXPECT_EQ(srec.entry, 0x60000003u);
}

TEST(FileFormats, ReadsSegmentBasesStartAddressesAndShortAddresses) {
    // A segment base (02) of 0x1000 puts offset 0x10 at 0x10010; a start
    // segment address (03) is CS:IP. S1 and S2 carry 16- and 24-bit
    // addresses.
    auto hex = read_intel_hex(":020000021000EC\n:01001000559A\n:0400000300100004E5\n:00000001FF\n");
    ASSERT_EQ(hex.segments.size(), 1u);
    EXPECT_EQ(hex.segments[0].address, 0x10010u);
    EXPECT_EQ(hex.entry, 0x104u);
    auto srec = read_srecords("S1040100AA50\nS205010000BB3E\nS9030000FC\n");
    ASSERT_EQ(srec.segments.size(), 2u);
    EXPECT_EQ(srec.segments[0].address, 0x100u);
    EXPECT_EQ(srec.segments[1].address, 0x10000u);
}

// From a segment base the offset wraps round within the segment's 64 KiB;
// from a linear base the same record goes on into the next 64 KiB.
TEST(IntelHex, DataWrapsWithinItsSegmentButNotPastALinearBase) {
    // Sixteen bytes at offset 0xFFF8 leave room for eight before the 64 KiB end. The checksum
    // covers only the record itself, so the same line can be used under both bases.
    const std::string data = ":10FFF800000102030405060708090A0B0C0D0E0F81\n";
    auto segmented = read_intel_hex(":020000021000EC\n" + data + ":00000001FF\n");
    // Bytes 0 to 7 go to 0x1FFF8 and bytes 8 to 15 wrap round to 0x10000. The wrapped half is
    // expected first because segments come in order of address, not of appearance in the file.
    ASSERT_EQ(segmented.segments.size(), 2u);
    EXPECT_EQ(segmented.segments[0].address, 0x10000u);
    EXPECT_EQ(segmented.segments[0].bytes, (std::vector<uint8_t>{8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(segmented.segments[1].address, 0x1FFF8u);
    EXPECT_EQ(segmented.segments[1].bytes, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    // The linear base 0001 stands for 0x10000 as well, so only the record type differs. The data
    // now runs on to 0x20007 in one piece.
    auto linear = read_intel_hex(":020000040001F9\n" + data + ":00000001FF\n");
    ASSERT_EQ(linear.segments.size(), 1u);
    EXPECT_EQ(linear.segments[0].address, 0x1FFF8u);
    EXPECT_EQ(linear.segments[0].bytes.size(), 16u);
}

TEST(FileFormats, AreToldByMagicThenNameThenContents) {
    auto bytes = [](std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    // The literal is in two parts because a hex escape takes every hex digit that follows, and the
    // E of ELF is one.
    EXPECT_EQ(guess_format("x.bin", bytes("\x7f" "ELF....")), FileFormat::ELF) << "an ELF file whatever its name";
    // The name is matched whatever its case, and it wins over contents that are no record at all.
    EXPECT_EQ(guess_format("x.HEX", bytes("anything")), FileFormat::IHEX);
    EXPECT_EQ(guess_format("x.s19", bytes("anything")), FileFormat::SREC);
    EXPECT_EQ(guess_format("dir.hex/x", bytes(":0300")), FileFormat::IHEX) << "a folder's name says nothing";
    EXPECT_EQ(guess_format("x", bytes("S00400007487")), FileFormat::SREC);
    // A leading colon is not enough to make a HEX file; hex digits have to follow, as in ":0300"
    // above. Anything not recognised is taken as a plain binary.
    EXPECT_EQ(guess_format("x", bytes(":not a record")), FileFormat::BINARY);
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The message is the complete text of the error.
struct BadFile {
    const char *name;
    FileFormat format;
    const char *text;
    const char *message;
};

class BadFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadFiles, AreRefusedNamingTheLine) {
    const BadFile &bad = GetParam();
    try {
        if (bad.format == FileFormat::IHEX) read_intel_hex(bad.text);
        else read_srecords(bad.text);
        // FAIL records the failure and returns; it is reached only when the reader threw nothing.
        // An exception of another type is not caught here, and GoogleTest then reports it as a
        // failure.
        FAIL() << "accepted";
    } catch (const FileError &error) {
        EXPECT_STREQ(error.what(), bad.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadFiles,
    ::testing::Values(
        BadFile{"HexCutShort", FileFormat::IHEX, ":03000000010203F7\n", "no end-of-file record; the file is cut short"},
        BadFile{"HexBadChecksum", FileFormat::IHEX, ":03000000010203F8\n:00000001FF\n",
                "line 1: checksum 0xf8 should be 0xf7"},
        BadFile{"HexAfterTheEnd", FileFormat::IHEX, ":00000001FF\n:030000000102F9\n",
                "line 2: record after the end-of-file record"},
        BadFile{"HexCountWrong", FileFormat::IHEX, ":04000000010203F6\n:00000001FF\n",
                "line 1: record of 8 bytes where its count asks for 9"},
        BadFile{"HexNotHex", FileFormat::IHEX, "\n\n:0300000001020ZF7\n", "line 3: '0Z' is not a hex byte"},
        BadFile{"HexNoColon", FileFormat::IHEX, "03000000010203F7\n", "line 1: not a HEX record (no leading colon)"},
        BadFile{"HexUnknownType", FileFormat::IHEX, ":00000007F9\n", "line 1: unknown record type 0x07"},
        BadFile{"HexBaseOfThreeBytes", FileFormat::IHEX, ":03000004000100F8\n:00000001FF\n",
                "line 1: address record of 3 bytes, not 2"},
        BadFile{"HexPastTheAddressSpace", FileFormat::IHEX, ":02000004FFFFFC\n:02FFFF000102FD\n:00000001FF\n",
                "line 2: data past the end of the 32-bit address space"},
        BadFile{"HexOverlap", FileFormat::IHEX, ":020000000102FB\n:0100010003FB\n:00000001FF\n",
                "line 2: data at 0x00000001-0x00000001 overlaps line 1"},
        BadFile{"HexWithoutData", FileFormat::IHEX, ":00000001FF\n", "no data records"},
        BadFile{"HexEndWithData", FileFormat::IHEX, ":03000000010203F7\n:01000001AA54\n",
                "line 2: end-of-file record with data in it (1 byte)"},
        BadFile{"HexLinearBaseWithAnAddress", FileFormat::IHEX, ":020010041FFFCC\n:03000000010203F7\n:00000001FF\n",
                "line 1: extended linear address record with 0x0010 in its address field, where the format has 0000"},
        BadFile{"HexSegmentBaseWithAnAddress", FileFormat::IHEX, ":020010021000DC\n:00000001FF\n",
                "line 1: extended segment address record with 0x0010 in its address field, where the format has "
                "0000"},
        BadFile{"SrecWrongCount", FileFormat::SREC, "S3081FFF0000010203D3\nS5030002FA\nS70500000000FA\n",
                "line 2: count record says 2 data records, the file has 1"},
        BadFile{"SrecBadChecksum", FileFormat::SREC, "S3081FFF0000010203D2\nS70500000000FA\n",
                "line 1: checksum 0xd2 should be 0xd3"},
        BadFile{"SrecCutShort", FileFormat::SREC, "S3081FFF0000010203D3\n",
                "no termination record; the file is cut short"},
        BadFile{"SrecNotARecord", FileFormat::SREC, "S4030000FC\n", "line 1: not an S-record"},
        BadFile{"SrecShortForItsAddress", FileFormat::SREC, "S30200FD\nS70500000000FA\n",
                "line 1: record too short for its address"}),
    [](const auto &info) { return std::string(info.param.name); });

// A binary is one run at its address, checked as the other formats are.
TEST(BinaryFiles, AreOneRunAtTheirAddressAndRefusedPastTheAddressSpace) {
    const std::vector<uint8_t> bytes = {1, 2, 3, 4};
    EXPECT_EQ(read_binary(bytes, 0x1FFF1000).segments.at(0).address, 0x1FFF1000u);
    // Only two of the four bytes fit below the end of the address space. An end computed in 32
    // bits would wrap round to a small number and hide this.
    EXPECT_THAT([&] { read_binary(bytes, 0xFFFFFFFE); },
                ::testing::ThrowsMessage<FileError>("the image (4 bytes at 0xfffffffe) runs past 0xffffffff"));
    EXPECT_THAT([] { read_binary({}, 0); }, ::testing::ThrowsMessage<FileError>("empty file, nothing to load"));
}

// The firmware as both views see it: the program's segments hold the bytes
// of its sections, and the symbols agree.
TEST(ElfFiles, TheFirmwareAsAProgramAndAsSectionsAgree) {
    // The same file is read twice by separate routes, once as sections and once as loadable
    // segments, so a mistake in one reader shows as a disagreement with the other.
    const std::string path = std::string(FIRMWARE_DIR) + "/firmware.elf";
    ElfFile file = ElfFile::read(path);
    ProgramFile program = read_elf(read_whole_file(path, uint64_t{1} << 31));
    EXPECT_FALSE(file.relocatable());
    const ElfFile::Section *text = file.section(".text");
    ASSERT_NE(text, nullptr);
    auto main = file.symbol("monitor_main");
    ASSERT_TRUE(main);
    auto found = std::find_if(program.symbols.begin(), program.symbols.end(),
                              [](const Symbol &symbol) { return symbol.name == "monitor_main"; });
    ASSERT_NE(found, program.symbols.end());
    EXPECT_EQ(found->value, *main);
    EXPECT_EQ(found->type, Symbol::Type::FUNCTION);
    // Bit 0 of a Thumb function's symbol value marks the instruction set and is not part of the
    // address, so it is cleared before looking for the code.
    const uint32_t code = static_cast<uint32_t>(*main & ~1u);
    bool placed = false;
    for (const auto &segment : program.segments) {
        // All four bytes have to lie within the segment; otherwise the iterators below would run
        // outside its bytes.
        if (code < segment.address || code + 4 > segment.end()) continue;
        auto offset = code - segment.address;
        // If the section view has no such bytes, value_or gives an empty vector, which cannot
        // equal four bytes, so the test fails instead of throwing.
        EXPECT_EQ(std::vector<uint8_t>(segment.bytes.begin() + offset, segment.bytes.begin() + offset + 4),
                  file.bytes_at(code, 4).value_or(std::vector<uint8_t>{}));
        placed = true;
    }
    // Without this flag the test would pass with nothing compared if no segment held the function.
    EXPECT_TRUE(placed) << "monitor_main in no loadable segment";
}

// A segment's size in memory past its bytes in the file is zeros (its
// .bss), placed where it runs; data loaded in one place to run in another
// brings only its bytes, the program's start-up clearing the rest there.
TEST(ElfFiles, ZerosPastTheFileBytesArePlacedWhereTheSegmentRuns) {
    // The callback changes the program headers after they are filled in. Segment 0 gets 12 bytes
    // of memory for its 4 in the file, so 8 zeros are added. Segment 1 runs at 0x1FFF3000 but
    // loads at 0x1FFF2000, so its memory size of 8 is not used and its 2 bytes stay 2. Segment 2
    // has nothing in the file and becomes 4 zeros.
    const auto file = testing_support::make_elf(
        {{0x1FFF1000, {1, 2, 3, 4}}, {0x1FFF2000, {5, 6}}, {0x1FFF4000, {}}},
        [](Elf32_Ehdr &, std::vector<Elf32_Phdr> &programs) {
            programs[0].p_memsz = 12;
            programs[1].p_memsz = 8;
            programs[1].p_vaddr = 0x1FFF3000;
            programs[2].p_memsz = 4;
        });
    ProgramFile program = read_elf(file);
    ASSERT_EQ(program.segments.size(), 3u);
    EXPECT_EQ(program.segments[0].address, 0x1FFF1000u);
    EXPECT_EQ(program.segments[0].bytes, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(program.segments[1].address, 0x1FFF2000u);
    EXPECT_EQ(program.segments[1].bytes, (std::vector<uint8_t>{5, 6}));
    EXPECT_EQ(program.segments[2].address, 0x1FFF4000u);
    EXPECT_EQ(program.segments[2].bytes, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(ElfFiles, AFileThatIsNoElfIsNamedInTheMessage) {
    testing_support::TemporaryDirectory dir;
    std::string path = dir / "notes.txt";
    // The unnamed stream is destroyed at the end of this statement, so the text is in the file
    // before it is read.
    std::ofstream(path) << "not an ELF file at all";
    EXPECT_THAT([&] { ElfFile::read(path); }, ::testing::ThrowsMessage<FileError>(path + ": not an ELF file"));
    // The slash joins plain text, so the path and the start of the message are built in one step.
    // The system's reason after it is left open.
    EXPECT_THAT([&] { ElfFile::read(dir / "none"); },
                ::testing::ThrowsMessage<FileError>(::testing::StartsWith(dir / "none: cannot open: ")));
}

}  // namespace
