// The loader stub's frames as the host builds them, and the end frame's
// promise: sent to the monitor rather than the stub, it does no harm.
#include <gtest/gtest.h>

#include <string_view>

#include "stub_frames.h"

namespace {

using namespace montool;

TEST(StubFrames, CrcIsTheUsualCrc32) {
    std::string_view check = "123456789";
    EXPECT_EQ(crc32_of({reinterpret_cast<const uint8_t *>(check.data()), check.size()}), 0xCBF43926u);
}

TEST(StubFrames, WriteFrameLayout) {
    const uint8_t data[] = {0x01, 0x02};
    std::string frame = write_frame(0x1FFF0010, data);
    ASSERT_EQ(frame.size(), stub_protocol::HEADER_BYTES + 2 + stub_protocol::CRC_BYTES);
    EXPECT_EQ(frame.substr(0, 8), std::string("\xA5W\x10\x00\xFF\x1F\x02\x00", 8));
    // The header's CRC covers type, address and length; the data's CRC ends the frame.
    auto checked = reinterpret_cast<const uint8_t *>(frame.data() + 1);
    EXPECT_EQ(little_endian_word(frame.substr(8, 4)), crc32_of({checked, 7}));
    EXPECT_EQ(little_endian_word(frame.substr(14, 4)), crc32_of(data));
}

// At the monitor's prompt each NUL ends a line, and a line is a command
// only by its first byte; in a modify walk only hexadecimal digits write.
// The monitor may lose any of the frame's bytes while it prints an error,
// so no byte at all may be a line end, a command letter or a digit.
TEST(StubFrames, EndFrameIsHarmlessAtTheMonitor) {
    for (char ch : end_frame()) {
        EXPECT_NE(ch, '\r');
        EXPECT_NE(ch, '\n');
        EXPECT_FALSE(std::isxdigit(static_cast<unsigned char>(ch))) << int(ch);
        EXPECT_EQ(std::string_view("dDmMiIoOgGqQ").find(ch), std::string_view::npos) << ch;
    }
}

}  // namespace
