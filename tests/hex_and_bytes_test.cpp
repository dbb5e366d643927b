// Hexadecimal text and little-endian values as every host part reads and
// writes them: the monitor's numbers, the debugger's packets and memory.
#include <gtest/gtest.h>

#include "hex_text.h"
#include "little_endian.h"

namespace {

// A nullopt column means that parser must refuse the text. The columns differ only where a 0x or
// 0X prefix stands before digits.
struct HexCase {
    const char *text;
    std::optional<uint32_t> plain;   // parse_hex
    std::optional<uint32_t> number;  // parse_hex_number, as the user types it
};

TEST(HexText, NumbersFillTheWholeTextAndFitIn32Bits) {
    const HexCase cases[] = {
        {"0", 0, 0},
        {"1fff1000", 0x1FFF1000, 0x1FFF1000},
        {"FFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF},
        {"000000001", 1, 1},  // leading zeros do not count against the width
        {"100000000", std::nullopt, std::nullopt},
        {"0x1fff", std::nullopt, 0x1FFF},
        {"0X10", std::nullopt, 0x10},
        {"0x", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"12g4", std::nullopt, std::nullopt},
        {" 12", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        // EXPECT goes on to the next row after a failure, so the quoted text is what tells which
        // row failed.
        EXPECT_EQ(common::parse_hex(c.text), c.plain) << '"' << c.text << '"';
        EXPECT_EQ(common::parse_hex_number(c.text), c.number) << '"' << c.text << '"';
    }
}

TEST(HexText, BytesGoThereAndBack) {
    const std::vector<uint8_t> bytes = {0x00, 0x7F, 0xA5, 0xFF};
    EXPECT_EQ(common::to_hex(bytes), "007fa5ff");
    // Decoding takes digits of either case, while to_hex gives lower case only.
    EXPECT_EQ(common::decode_hex_bytes("007FA5ff"), bytes);
    EXPECT_EQ(common::decode_hex_bytes("007"), std::nullopt) << "an odd digit";
    // The length is even here, so only the check of the digits themselves can refuse it.
    EXPECT_EQ(common::decode_hex_bytes("0x"), std::nullopt);
    // The width is a minimum: 0x1A asked for in one digit still gives both.
    EXPECT_EQ(common::hex_digits(0x1A, 1), "1a");
    EXPECT_EQ(common::hex_digits(0x1A, 4), "001a");
    EXPECT_EQ(common::hex32(0x1A), "0x0000001a");
}

TEST(LittleEndian, EachWidthTakesItsOwnBytesOnly) {
    const std::array<uint8_t, 4> bytes = common::le_bytes(0x44332211);
    EXPECT_EQ(bytes, (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));
    // The span's length sets the width of the load: one byte gives 0x11, two give 0x2211.
    EXPECT_EQ(common::load_le(std::span(bytes).first(1)), 0x11u);
    EXPECT_EQ(common::load_le(std::span(bytes).first(2)), 0x2211u);
    EXPECT_EQ(common::load_le(bytes), 0x44332211u);
    // The 0xEE filling shows which bytes the store leaves alone.
    std::array<uint8_t, 4> written = {0xEE, 0xEE, 0xEE, 0xEE};
    // Only DD and CC fit the two bytes, low byte first; AABB is dropped.
    common::store_le(std::span(written).first(2), 0xAABBCCDD);
    EXPECT_EQ(written, (std::array<uint8_t, 4>{0xDD, 0xCC, 0xEE, 0xEE})) << "a halfword leaves the bytes above it";
    EXPECT_EQ(common::width_mask(1), 0xFFu);
    EXPECT_EQ(common::width_mask(2), 0xFFFFu);
    // The full width is the edge: shifting a 32-bit one by 32 bits is undefined in C++.
    EXPECT_EQ(common::width_mask(4), 0xFFFFFFFFu);
}

}  // namespace
