// The waveform file on its own: its exact text, its size limit, and UART
// characters as sigrok's decoder and GTKWave read them back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "temporary_directory.h"
#include "waveform_tools.h"
#include "vcd_writer.h"
#include "waveform_recorder.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using testing_support::file_contents;
using vboard::LineValue;

class WaveformFile : public ::testing::Test {
protected:
    testing_support::TemporaryDirectory dir_;
    const std::string path_ = dir_ / "lines.vcd";
};

TEST_F(WaveformFile, NamesEverySignalFirstThenChangesInTimeOrder) {
    {
        vboard::VcdWriter writer(path_, 1 << 20);
        auto a = writer.add_signal("A", LineValue::HIGH);
        auto b = writer.add_signal("B", LineValue::FLOATING);
        writer.change(100, a, LineValue::LOW);
        writer.change(100, b, LineValue::LOW);
        writer.change(150, a, LineValue::LOW);   // no change
        writer.change(200, b, LineValue::HIGH);
        writer.change(150, a, LineValue::HIGH);  // too late to go back
        auto c = writer.add_signal("C", LineValue::LOW);
        writer.change(300, c, LineValue::HIGH);
        writer.finish(400);
    }
    EXPECT_EQ(file_contents(path_),
              "$version vboard $end\n$timescale 1 ns $end\n$scope module board $end\n"
              "$var wire 1 ! A $end\n$var wire 1 \" B $end\n$var wire 1 # C $end\n"
              "$upscope $end\n$enddefinitions $end\n"
              "#0\n$dumpvars\n1!\nz\"\n0#\n$end\n"
              "#100\n0!\n0\"\n#200\n1\"\n1!\n#300\n1#\n#400\n");
    testing_support::expect_gtkwave_reads(path_);
}

TEST_F(WaveformFile, StopsAtItsLimitAndEndsWithANotice) {
    constexpr uint64_t LIMIT = 2000;
    vboard::VcdWriter writer(path_, LIMIT);
    auto line = writer.add_signal("A", LineValue::HIGH);
    for (uint64_t time = 1; time <= 1000; ++time) {
        writer.change(time * 1000, line, time % 2 ? LineValue::LOW : LineValue::HIGH);
    }
    ASSERT_TRUE(writer.full());
    writer.finish(2'000'000);

    std::string text = file_contents(path_);
    EXPECT_LE(text.size(), LIMIT);
    std::string notice = "$comment recording stopped at " + std::to_string(writer.full_at_ns()) +
                         " ns: the file reached its limit of 2000 bytes $end\n#2000000\n";
    ASSERT_GE(text.size(), notice.size());
    EXPECT_EQ(text.substr(text.size() - notice.size()), notice);
    // The last change written is the one before the notice's time.
    EXPECT_THAT(text, HasSubstr("#" + std::to_string(writer.full_at_ns() - 1000) + "\n"));
    testing_support::expect_gtkwave_reads(path_);
}

TEST_F(WaveformFile, ASignalWithoutRoomInTheHeaderStaysOut) {
    constexpr uint64_t LIMIT = 320;  // the header with one signal (144 bytes), and the notice
    {
        vboard::VcdWriter writer(path_, LIMIT);
        auto a = writer.add_signal("A", LineValue::HIGH);
        ASSERT_FALSE(writer.full());
        auto b = writer.add_signal("B", LineValue::HIGH);
        EXPECT_TRUE(writer.full());
        writer.change(10, a, LineValue::LOW);
        writer.change(10, b, LineValue::LOW);
        writer.finish(20);
    }
    std::string text = file_contents(path_);
    EXPECT_LE(text.size(), LIMIT);
    EXPECT_THAT(text, Not(HasSubstr(" B "))) << text;
    EXPECT_THAT(text, HasSubstr("$comment recording stopped at 0 ns")) << text;
    testing_support::expect_gtkwave_reads(path_);
}

TEST_F(WaveformFile, CannotWriteNamesThePath) {
    try {
        vboard::VcdWriter writer(dir_ / "no/such/dir.vcd", 1 << 20);
        FAIL() << "opened";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "cannot write " + dir_ / "no/such/dir.vcd" + ": No such file or directory");
    }
}

struct LineCase {
    const char *name;
    vboard::BitTiming timing;
    unsigned bit_rate;
};

class UartLines : public WaveformFile, public ::testing::WithParamInterface<LineCase> {};

// Every byte value, sent back to back and received back to back: the
// decoder reads each line at the rate it was drawn for, and finds no
// framing error.
TEST_P(UartLines, DecodeToTheBytesAtTheirBitRate) {
    std::string all;
    for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
    vboard::Gpio gpio;
    {
        vboard::WaveformRecorder recorder(path_, 1 << 24, 1000, gpio);
        for (char byte : all) {
            recorder.transmit(static_cast<uint8_t>(byte), 1'000'000, GetParam().timing);
            recorder.receive(static_cast<uint8_t>(byte), 1'000'000, GetParam().timing);
        }
        recorder.finish(0);
    }
    for (const char *line : {"P06_SOT4", "P05_SIN4"}) {
        auto decoded = testing_support::decode_uart(path_, line, GetParam().bit_rate);
        ASSERT_EQ(decoded.failure, "");
        EXPECT_EQ(decoded.bytes, all) << line;
        EXPECT_TRUE(decoded.warnings.empty()) << line << ": " << decoded.warnings.front();
    }
    // At a rate a fifth off, the decoder finds stop bits missing.
    auto off = testing_support::decode_uart(path_, "P06_SOT4", GetParam().bit_rate * 6 / 5);
    EXPECT_NE(off.bytes, all);
    EXPECT_FALSE(off.warnings.empty());
    testing_support::expect_gtkwave_reads(path_);
}

INSTANTIATE_TEST_SUITE_P(Rates, UartLines,
                         ::testing::Values(LineCase{"Console38400", {72'000'000, 1875}, 38400},
                                           LineCase{"Crystal8MHz76800", {144'000'000, 1875}, 76800},
                                           LineCase{"Odd115200", {72'000'000, 625}, 115200}),
                         [](const auto &info) { return std::string(info.param.name); });

// A pin enters the file when its direction or output data first changes,
// with the level it had before; the channel's own pins never do, and a
// pin nobody touches stays out.
TEST_F(WaveformFile, PortPinsAppearWhenTheirDirectionOrDataChanges) {
    vboard::Gpio gpio;
    {
        vboard::WaveformRecorder recorder(path_, 1 << 20, 0, gpio);
        gpio.write(vboard::Gpio::PDOR + 4 * 1, 4, 1u << 2);          // P12 data only: still an input
        recorder.ports_changed(10);
        gpio.write(vboard::Gpio::DDR + 4 * 1, 4, (1u << 2) | (1u << 0xA));  // P12 drives 1, P1A drives 0
        gpio.write(vboard::Gpio::DDR, 4, 1u << 6);                   // SOT4's pin as a port output
        recorder.ports_changed(20);
        gpio.write(vboard::Gpio::DDR + 4 * vboard::Gpio::PORT_F, 4, 1u << 3);  // PF3 drives 0
        recorder.ports_changed(30);
        gpio.reset();
        recorder.ports_changed(40);
        recorder.finish(50);
    }
    EXPECT_EQ(testing_support::vcd_values(file_contents(path_)),
              (std::vector<std::string>{"0 P05_SIN4 1", "0 P06_SOT4 1", "0 P12 z", "0 P1A z", "0 PF3 z",
                                        "20 P12 1", "20 P1A 0", "30 PF3 0", "40 P12 z", "40 P1A z",
                                        "40 PF3 z"}));
}

}  // namespace
