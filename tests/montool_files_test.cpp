// The host tool's memory images, memory map and dump lines: overlapping
// data refused, writes kept off flash and the monitor's stack, and only
// exact dump lines taken.
#include <gtest/gtest.h>

#include "dump_line.h"
#include "exit_status.h"
#include "memory_map.h"
#include "memory_image.h"

namespace {

using namespace montool;

TEST(MemoryImage, OverlappingDataIsRefused) {
    MemoryImage image;
    image.segments.push_back({0x1FFF0000, {1, 2, 3, 4}});
    // The first segment fills 0x1FFF0000 to 0x1FFF0003, so this byte claims an address that
    // already holds 3.
    image.segments.push_back({0x1FFF0002, {5}});
    EXPECT_THROW(image.normalise("f"), Failure);
}

TEST(MemoryMap, WritesOnlyRamBelowTheMonitorsStack) {
    MemoryMap map;
    // 0x1FFF0000 + 0x1FC00 is 0x2000FC00, the stack's first byte: a write may end right against
    // it, and one byte more is refused.
    EXPECT_FALSE(map.refuse_write(0x1FFF0000, 0x1FC00));
    EXPECT_EQ(map.refuse_write(0x1FFF0000, 0x1FC01).value_or(""),
              "0x1fff0000-0x2000fc00 runs over the monitor's stack at 0x2000fc00-0x2000ffff");
    // Only the first two of these four bytes are in flash; touching it is enough for the refusal.
    EXPECT_EQ(map.refuse_write(0xFFFFE, 4).value_or(""),
              "0x000ffffe-0x00100001 lies in flash, which load cannot write (montool flash programs it)");
    EXPECT_TRUE(map.refuse_write(0x60000000, 4));
    // External RAM counts as absent until its size is set, and the size then bounds writes
    // exactly.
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
    // Words are printed as little-endian values, so the lowest address is the last digit pair of
    // 64636261.
    EXPECT_EQ((*bytes)[0], 0x61);
    EXPECT_EQ((*bytes)[15], 0x00);
    // Each missing word leaves nine blanks and each missing character one, keeping the line at its
    // full 64 characters.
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
    // 7E has the same value as 7e and still agrees with the text, so only the letter's case can
    // refuse this line.
    upper[29] = 'E';
    EXPECT_FALSE(parse_word_dump_line(upper, 0x1FFF0000, 16)) << "the monitor prints lower case";
}

}  // namespace
