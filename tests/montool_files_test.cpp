// The host tool's file formats and dump lines: exact records as other tools
// write them, round trips, and every kind of bad file refused with the line
// that is wrong.
#include <gtest/gtest.h>

#include "dump_line.h"
#include "exit_status.h"
#include "memory_map.h"
#include "program_file.h"

namespace {

using namespace montool;

MemoryImage small_image() {
    MemoryImage image;
    image.segments.push_back({0x1FFF0000, {0x01, 0x02, 0x03}});
    image.entry = 0x1FFF0001;
    return image;
}

MemoryImage two_pages() {
    MemoryImage image;
    std::vector<uint8_t> bytes(40);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    // Across a 64 KiB boundary, and a second run elsewhere.
    image.segments.push_back({0x1FFFFFF0, bytes});
    image.segments.push_back({0x60000003, {0xAA, 0xBB}});
    image.entry = 0x60000003;
    return image;
}

void expect_same(const MemoryImage &a, const MemoryImage &b) {
    ASSERT_EQ(a.segments.size(), b.segments.size());
    for (size_t i = 0; i < a.segments.size(); ++i) {
        EXPECT_EQ(a.segments[i].address, b.segments[i].address);
        EXPECT_EQ(a.segments[i].bytes, b.segments[i].bytes);
    }
    EXPECT_EQ(a.entry, b.entry);
}

TEST(IntelHex, WritesTheRecordsOtherToolsWrite) {
    EXPECT_EQ(write_intel_hex(small_image()),
              ":020000041FFFDC\n"
              ":03000000010203F7\n"
              ":040000051FFF0001D8\n"
              ":00000001FF\n");
}

TEST(SRecords, WritesTheRecordsOtherToolsWrite) {
    EXPECT_EQ(write_srecords(small_image(), "t"),
              "S00400007487\n"
              "S3081FFF0000010203D3\n"
              "S5030001FB\n"
              "S7051FFF0001DB\n");
}

TEST(FileFormats, RoundTripAcrossPagesAndRuns) {
    MemoryImage image = two_pages();
    image.normalise("image");
    MemoryImage hex = read_intel_hex("a.hex", write_intel_hex(image));
    hex.normalise("a.hex");
    expect_same(image, hex);
    MemoryImage srec = read_srecords("a.srec", write_srecords(image, "a.srec"));
    srec.normalise("a.srec");
    expect_same(image, srec);
}

TEST(FileFormats, ReadsSegmentBasesAndShortAddresses) {
    // A segment base (02) of 0x1000 puts offset 0x10 at 0x10010; S1 and S2
    // carry 16- and 24-bit addresses.
    auto hex = read_intel_hex("a.hex", ":020000021000EC\n:01001000559A\n:00000001FF\n");
    ASSERT_EQ(hex.segments.size(), 1u);
    EXPECT_EQ(hex.segments[0].address, 0x10010u);
    auto srec = read_srecords("a.s19", "S1040100AA50\nS205010000BB3E\nS9030000FC\n");
    ASSERT_EQ(srec.segments.size(), 2u);
    EXPECT_EQ(srec.segments[0].address, 0x100u);
    EXPECT_EQ(srec.segments[1].address, 0x10000u);
}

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
        if (bad.format == FileFormat::IHEX) read_intel_hex("f", bad.text);
        else read_srecords("f", bad.text);
        FAIL() << "accepted";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.status(), ExitStatus::FAILED);
        EXPECT_STREQ(failure.what(), bad.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadFiles,
    ::testing::Values(
        BadFile{"HexCutShort", FileFormat::IHEX, ":03000000010203F7\n",
                "f: no end-of-file record: the file is cut short"},
        BadFile{"HexBadChecksum", FileFormat::IHEX, ":03000000010203F8\n:00000001FF\n", "f:1: bad checksum"},
        BadFile{"HexShortRecord", FileFormat::IHEX, ":00000001FF\n:030000000102F9\n", "f:2: record after the end-of-file record"},
        BadFile{"HexCountWrong", FileFormat::IHEX, ":04000000010203F6\n:00000001FF\n",
                "f:1: record length does not match its count"},
        BadFile{"HexNotHex", FileFormat::IHEX, "\n\n:0300000001020ZF7\n", "f:3: not an Intel HEX record"},
        BadFile{"HexUnknownType", FileFormat::IHEX, ":00000007F9\n", "f:1: unknown record type 7"},
        BadFile{"SrecWrongCount", FileFormat::SREC, "S3081FFF0000010203D3\nS5030002FA\nS70500000000FA\n",
                "f:2: count record says 2 data records, the file has 1"},
        BadFile{"SrecBadChecksum", FileFormat::SREC, "S3081FFF0000010203D2\nS70500000000FA\n", "f:1: bad checksum"},
        BadFile{"SrecCutShort", FileFormat::SREC, "S3081FFF0000010203D3\n",
                "f: no termination record: the file is cut short"},
        BadFile{"SrecNotARecord", FileFormat::SREC, "S4030000FC\n", "f:1: not an S-record"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MemoryImage, OverlappingDataIsRefused) {
    MemoryImage image;
    image.segments.push_back({0x1FFF0000, {1, 2, 3, 4}});
    image.segments.push_back({0x1FFF0002, {5}});
    EXPECT_THROW(image.normalise("f"), Failure);
}

TEST(MemoryMap, WritesOnlyRamBelowTheMonitorsStack) {
    MemoryMap map;
    EXPECT_FALSE(map.refuse_write(0x1FFF0000, 0x1FC00));
    EXPECT_EQ(map.refuse_write(0x1FFF0000, 0x1FC01).value_or(""),
              "0x1fff0000-0x2000fc00 runs over the monitor's stack at 0x2000fc00-0x2000ffff");
    EXPECT_EQ(map.refuse_write(0xFFFFE, 4).value_or(""),
              "0x000ffffe-0x00100001 lies in flash, which the monitor cannot program");
    EXPECT_TRUE(map.refuse_write(0x60000000, 4));
    map.external_ram_bytes = 0x10000;
    EXPECT_FALSE(map.refuse_write(0x60000000, 0x10000));
    EXPECT_TRUE(map.refuse_write(0x60000000, 0x10001));
    EXPECT_FALSE(map.refuse_read(0, 0x100000));
    EXPECT_TRUE(map.refuse_read(0x40038400, 4));
}

TEST(DumpLines, TakeOnlyExactLinesWhoseTextAgrees) {
    const std::string full = "1fff0000: 64636261 20410064 7e0a7f20 00ff2e30   abcdd.A  ..~0...";
    auto bytes = parse_word_dump_line(full, 0x1FFF0000, 16);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[0], 0x61);
    EXPECT_EQ((*bytes)[15], 0x00);
    const std::string half =
        "00000100: 00000001 00000002 " + std::string(2 * 9, ' ') + "  " + "........" + std::string(8, ' ');
    EXPECT_TRUE(parse_word_dump_line(half, 0x100, 8));
    EXPECT_FALSE(parse_word_dump_line(half, 0x100, 12)) << "a missing unit";
    EXPECT_FALSE(parse_word_dump_line(half, 0x110, 8)) << "another address";
    std::string dropped = full;
    dropped.erase(20, 1);
    EXPECT_FALSE(parse_word_dump_line(dropped, 0x1FFF0000, 16)) << "a lost byte";
    std::string changed = full;
    changed[11] = '5';  // 0x65 is "e", but the text column shows "d"
    EXPECT_FALSE(parse_word_dump_line(changed, 0x1FFF0000, 16)) << "digits and text disagree";
    std::string upper = full;
    upper[29] = 'E';
    EXPECT_FALSE(parse_word_dump_line(upper, 0x1FFF0000, 16)) << "the monitor prints lower case";
}

}  // namespace
