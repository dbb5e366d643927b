// The loader stub's frames as the host builds them, and the end frame's
// promise: sent to the monitor rather than the stub, it does no harm.
#include <gtest/gtest.h>

#include <string_view>

#include "exit_status.h"
#include "rate_switch.h"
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

// The bootstrap takes the frame last byte first into [check][image] and
// runs the CRC register, from the polynomial and never inverted, over the
// bytes as they come; it runs the image only at zero.
TEST(StubFrames, BootFramePutsTheImageInPlaceAndChecksToZero) {
    auto register_over = [](std::string_view bytes) {
        uint32_t crc = stub_protocol::CRC_POLYNOMIAL;
        for (unsigned char byte : bytes) {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
        return crc;
    };
    const uint8_t image[] = {0x70, 0xB5, 0x00, 0x00, 0x13, 0x4B, 0x04, 0x46};
    std::string frame = boot_frame(image);
    ASSERT_EQ(frame.size(), sizeof image + 4);
    std::string placed(frame.rbegin(), frame.rend());
    EXPECT_EQ(placed.substr(4), std::string(reinterpret_cast<const char *>(image), sizeof image));
    EXPECT_EQ(register_over(frame), 0u);
    for (size_t at : {size_t{0}, size_t{5}, frame.size() - 1}) {
        std::string damaged = frame;
        damaged[at] ^= 0x10;
        EXPECT_NE(register_over(damaged), 0u) << "byte " << at;
    }
    // Zeros, what montool sends to finish a broken image, never pass.
    EXPECT_NE(register_over(std::string(frame.size(), '\0')), 0u);
}

TEST(StubFrames, AnswersNameTheirFrame) {
    EXPECT_EQ(frame_answer(stub_protocol::ACK, 0x1FFF8000), std::string("\x06\x00\x80\xFF\x1F", 5));
    EXPECT_EQ(rate_frame(77).substr(0, 8), std::string("\xA5" "B\x4D\x00\x00\x00\x00\x00", 8));
    const uint8_t packed[] = {0x10, 0x41};
    std::string frame = packed_frame(0x20000000, 1, packed);
    EXPECT_EQ(frame.substr(0, 8), std::string("\xA5Z\x00\x00\x00\x20\x01\x00", 8));
    EXPECT_EQ(little_endian_word(frame.substr(14, 4)), crc32_of(packed));
}

// The channel's clock as the monitor's reload gives it: 1875 x 38,400 =
// 72 MHz with the usual crystal, four times that with a 16 MHz one.
struct RateChoice {
    const char *name;
    uint64_t channel_hz;
    unsigned monitor_rate;
    TransferRate asked;
    unsigned rate;  // 0: stays at the monitor's
    uint32_t reload;
};

class TransferRates : public ::testing::TestWithParam<RateChoice> {};

TEST_P(TransferRates, ChosenWithinTheTolerance) {
    const RateChoice &choice = GetParam();
    auto chosen = choose_rate(choice.asked, choice.channel_hz, choice.monitor_rate);
    if (choice.rate == 0) {
        EXPECT_FALSE(chosen);
        return;
    }
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->bit_rate, choice.rate);
    EXPECT_EQ(chosen->reload, choice.reload);
}

constexpr TransferRate DEFAULT_RATE{};
constexpr TransferRate LINE{TransferRate::Kind::LINE, 0};

INSTANTIATE_TEST_SUITE_P(
    Table, TransferRates,
    ::testing::Values(RateChoice{"DefaultAt72MHz", 72'000'000, 38400, DEFAULT_RATE, 921600, 77},
                      RateChoice{"DefaultAt288MHz", 288'000'000, 153600, DEFAULT_RATE, 921600, 312},
                      // 921,600 and the two below it miss by 8.5 %, 8.5 % and 3.5 %.
                      RateChoice{"SlowClockTakesTheFastestThatFits", 2'000'000, 9600, DEFAULT_RATE, 115200, 16},
                      RateChoice{"NothingFasterThanTheMonitor", 2'000'000, 115200, DEFAULT_RATE, 0, 0},
                      RateChoice{"Line", 72'000'000, 38400, LINE, 0, 0},
                      RateChoice{"Asked", 72'000'000, 38400, {TransferRate::Kind::RATE, 460800}, 460800, 155},
                      RateChoice{"AskedTheMonitorsOwn", 72'000'000, 38400, {TransferRate::Kind::RATE, 38400}, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TransferRates, AskedForARateTheClockCannotGiveIsRefused) {
    try {
        choose_rate({TransferRate::Kind::RATE, 921600}, 2'000'000, 9600);
        FAIL() << "accepted";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.status(), ExitStatus::USAGE);
        EXPECT_NE(std::string(failure.what()).find("2.5 %"), std::string::npos) << failure.what();
    }
    EXPECT_FALSE(parse_transfer_rate("fast"));
    EXPECT_FALSE(parse_transfer_rate("0"));
    EXPECT_EQ(parse_transfer_rate("line")->kind, TransferRate::Kind::LINE);
    EXPECT_EQ(parse_transfer_rate("230400")->bit_rate, 230400u);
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
