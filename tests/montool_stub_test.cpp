// Transfers through the loader stub, on the virtual board's pty in
// realtime: round trips with the stub in either of its places, a line that
// loses bytes, resuming a load, verifying by CRC, and the target's RAM and
// monitor left as they were.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <termios.h>
#include <unistd.h>

#include "montool_session.h"
#include "memory_image.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace testing_support;

class StubRoundTrip : public RoundTripOnPty {};

TEST_P(StubRoundTrip, LoadAndSaveThroughTheStub) {
    const RoundTrip &trip = GetParam();
    auto loaded = load(std::string("stub_") + trip.name + ".bin", {"--json", "--method", "stub"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_THAT(loaded.out, HasSubstr("\"method\":\"stub\"")) << loaded.out;
    EXPECT_EQ(json_number(loaded.out, "payload_sent"), static_cast<long>(trip.size));
    std::string output = temp_path(std::string("stub_") + trip.name + ".srec");
    auto saved = tool({"--method", "stub", "save", address(), size(), output});
    ASSERT_EQ(saved.status, 0) << saved.err;
    expect_saved_back(output, montool::FileFormat::SREC);
    // The stub has gone back to the monitor.
    expect_monitor_answers();
}

// The stub goes below the monitor's stack, or to the bottom of SRAM when
// the payload needs that place.
INSTANTIATE_TEST_SUITE_P(Places, StubRoundTrip,
                         ::testing::Values(RoundTrip{"BelowTheStack", 5000, 0x1FFF8003},
                                           RoundTrip{"AtTheBottom", 3000, 0x2000F001}),
                         [](const auto &info) { return std::string(info.param.name); });

class StubOnAPacedLine : public MontoolOnPty {};

class StubOnAFaultyLine : public MontoolOnPty {
protected:
    StubOnAFaultyLine() : MontoolOnPty({"--crystal", FAST_CRYSTAL, "--garble-received", "1500", "--drop-sent", "1500"}) {}
};

TEST_F(StubOnAFaultyLine, BadFramesAreSentAgain) {
    auto data = random_bytes(4096, 21);
    std::string input = test_file("stub_faulty.bin", as_string(data)), output = temp_path("stub_faulty_back.bin");
    auto loaded = tool({"--json", "--timeout", "1000", "--method", "stub", "load", input, "--at", "1fff4000"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    auto saved = tool({"--json", "--timeout", "1000", "--method", "stub", "save", "1fff4000", "1000", output});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_GT(json_number(loaded.out, "resends") + json_number(saved.out, "resends"), 0) << "the faults were not met";
    EXPECT_EQ(read_file(output), as_string(data));
}

// A byte of the image garbled on its way in fails the start's check, and
// that is all: the bootstrap clears the receiver's error after each byte,
// so the rest of the image still comes in and the start is tried again at
// once. Left standing, the error would have the receiver drop the rest as
// overruns while the bootstrap counted stale reads down, and the monitor
// would take what was left of the image as commands (about eleven times
// the image's bytes sent before the start got through).
class StubOnAGarblingLine : public MontoolOnPty {
protected:
    StubOnAGarblingLine() : MontoolOnPty({"--crystal", FAST_CRYSTAL, "--garble-received", "150"}) {}
};

TEST_F(StubOnAGarblingLine, AGarbledImageByteCostsOnlyAnotherStart) {
    auto data = random_bytes(1024, 23);
    std::string input = test_file("stub_garbled.bin", as_string(data)), output = temp_path("stub_garbled_back.bin");
    auto loaded = tool({"--json", "--timeout", "1000", "--method", "stub", "load", input, "--at", "1fff5001"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    const long stub_bytes = static_cast<long>(read_file(STUB_IMAGE).size());
    EXPECT_LT(json_number(loaded.out, "start_sent"), 3 * stub_bytes) << loaded.out;
    auto saved = tool({"--method", "stub", "save", "1fff5001", "400", output});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(read_file(output), as_string(data));
}

// What the monitor answers a terminal that opens the port and presses Enter.
std::string answer_to_enter(const std::string &port) {
    int terminal = ::open(port.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal, 0);
    termios mode;
    ::tcgetattr(terminal, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(terminal, TCSANOW, &mode);
    EXPECT_EQ(::write(terminal, "\r", 1), 1);
    std::string answer;
    read_until(terminal, "monitor> ", answer);
    ::close(terminal);
    return answer;
}

class StubAtTheUsualRate : public MontoolOnPty {
protected:
    StubAtTheUsualRate() : MontoolOnPty({}) {}
};

// An interrupted load goes on where it stopped: only the blocks that are
// not yet right on the target are sent.
TEST_F(StubAtTheUsualRate, InterruptedLoadResumes) {
    auto data = random_bytes(40 * 1024, 31);
    std::string input = test_file("stub_resume.bin", as_string(data)), output = temp_path("stub_resume_back.bin");
    // At the monitor's rate the load is still under way when interrupted.
    auto interrupted = tool_interrupted_after(
        2500ms, {"--method", "stub", "--transfer-baud", "line", "load", input, "--at", "1fff1000"});
    ASSERT_EQ(interrupted.status, 130) << interrupted.err;
    EXPECT_THAT(interrupted.err, HasSubstr("montool: interrupted")) << "not the tool's own exit";
    // Ctrl-C ended the stub too: a terminal finds the monitor at its prompt.
    EXPECT_EQ(answer_to_enter(board_.path()), "\r\nerror.\r\nmonitor> ");
    auto resumed = tool({"--json", "load", input, "--at", "1fff1000", "--resume"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    long sent = json_number(resumed.out, "payload_sent");
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<long>(data.size())) << "nothing of the first load was kept";
    auto saved = tool({"--method", "stub", "save", "1fff1000", "a000", output});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(read_file(output), as_string(data));
}

TEST_F(StubAtTheUsualRate, ResumeSendsOnlyTheBlockThatChanged) {
    auto data = random_bytes(4096, 41);
    std::string input = test_file("stub_changed.bin", as_string(data));
    ASSERT_EQ(tool({"--method", "stub", "load", input, "--at", "1fff6000"}).status, 0);
    data[2100] ^= 0xFF;
    write_file(input, as_string(data));
    auto resumed = tool({"--json", "load", input, "--at", "1fff6000", "--resume"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(json_number(resumed.out, "payload_sent"), 1024);
    auto verified = tool({"--method", "stub", "verify", input, "--at", "1fff6000"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    // The rate is that of the block sent, not of the file's size.
    data[100] ^= 0xFF;
    write_file(input, as_string(data));
    auto said = tool({"load", input, "--at", "1fff6000", "--resume"});
    ASSERT_EQ(said.status, 0) << said.err;
    EXPECT_TRUE(std::regex_search(said.err, std::regex("montool: loaded 4096 bytes in [0-9.]+ s: 1024 sent \\(the "
                                                       "rest was in place\\), [0-9]+ B/s, [0-9.]+% of the line's")))
        << said.err;
    // Nothing left to send: no rate at all, and no share of the line above
    // what it can carry.
    auto again = tool({"load", input, "--at", "1fff6000", "--resume"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(std::regex_search(again.err, std::regex("^montool: loaded 4096 bytes in [0-9.]+ s: all were in place "
                                                        "already, nothing sent\n$")))
        << again.err;
}

// Verify through the stub compares CRCs, and names the byte that differs.
TEST_F(StubAtTheUsualRate, VerifyNamesTheFirstDifference) {
    auto data = random_bytes(3000, 51);
    std::string input = test_file("stub_verify.bin", as_string(data));
    ASSERT_EQ(tool({"load", input, "--at", "1fff2000"}).status, 0);
    ASSERT_EQ(tool({"exec", "mb 1fff2999 " + common::hex_digits(data[0x999] ^ 1, 2)}).status, 0);
    auto verified = tool({"--method", "stub", "verify", input, "--at", "1fff2000"});
    EXPECT_EQ(verified.status, 1);
    EXPECT_THAT(verified.err, HasSubstr("montool: verify failed: the target differs at 0x1fff2999")) << verified.err;
}

// Saving reads: the RAM the stub borrowed is given back as it was.
TEST_F(StubAtTheUsualRate, SaveLeavesTheTargetAsItWas) {
    auto before = tool({"exec", "dw 2000fa00 2000fbff"});
    ASSERT_EQ(before.status, 0) << before.err;
    std::string output = temp_path("stub_flash.bin");
    auto saved = tool({"--json", "--method", "stub", "save", "0", "800", output});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_THAT(saved.out, HasSubstr("\"method\":\"stub\""));
    std::ifstream image(std::string(FIRMWARE_DIR) + "/firmware.bin", std::ios::binary);
    std::string firmware{std::istreambuf_iterator<char>(image), std::istreambuf_iterator<char>()};
    firmware.resize(0x800, '\xff');
    EXPECT_EQ(read_file(output).substr(0, 64), firmware.substr(0, 64));
    auto after = tool({"exec", "dw 2000fa00 2000fbff"});
    EXPECT_EQ(after.out, before.out);
}

// A load at the faster rate is many times the monitor's line: the summary
// says which rate carried it, and holds the figure to that rate, not to
// the monitor's.
TEST_F(StubAtTheUsualRate, FasterTransferIsJudgedByItsOwnRate) {
    std::string input = test_file("stub_fast.bin", as_string(random_bytes(8 * 1024, 41)));
    auto loaded = tool({"--method", "stub", "load", input, "--at", "1fff1000"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_THAT(loaded.err, HasSubstr("of the line's 38400 bit/s, the transfer at 921600 bit/s")) << loaded.err;
    EXPECT_THAT(loaded.err, Not(HasSubstr("more than a"))) << loaded.err;
}

// Data a decoder has to get right: code (codes of the block's own), a long
// run (a match longer than its distance, the longest length), random bytes
// (literals of long codes), a short repeating pattern, the code again in
// the next frame (a match that reaches back into the frame before), and a
// short last frame (the fixed codes).
std::vector<uint8_t> mixed_payload() {
    std::ifstream image(std::string(FIRMWARE_DIR) + "/firmware.bin", std::ios::binary);
    std::vector<uint8_t> code{std::istreambuf_iterator<char>(image), std::istreambuf_iterator<char>()};
    std::vector<uint8_t> data = code;
    data.insert(data.end(), 4096, 0x00);
    auto noise = random_bytes(4096, 61);
    data.insert(data.end(), noise.begin(), noise.end());
    for (int i = 0; i < 700; ++i) data.insert(data.end(), {'a', 'b', 'c'});
    while (data.size() < 16 * 1024) data.insert(data.end(), code.begin(), code.begin() + std::min(code.size(), 16 * 1024 - data.size()));
    for (int i = 0; i < 8; ++i) {
        const std::string tail = "hello, board; ";
        data.insert(data.end(), tail.begin(), tail.end());
    }
    return data;
}

struct RateCase {
    const char *name;
    const char *transfer_baud;
    bool packable;
};

class StubAtEitherRate : public MontoolOnPty, public ::testing::WithParamInterface<RateCase> {
protected:
    StubAtEitherRate() : MontoolOnPty({}) {}
};

// Every byte comes back as it went, at the monitor's rate and at the
// default faster one, raw and packed; packing shows in the bytes sent.
TEST_P(StubAtEitherRate, LoadComesBackByteForByte) {
    const RateCase &rate = GetParam();
    auto data = rate.packable ? mixed_payload() : random_bytes(20 * 1024, 71);
    std::string input = test_file(std::string("rate_") + rate.name + ".bin", as_string(data));
    std::string output = temp_path(std::string("rate_") + rate.name + "_back.bin");
    std::vector<std::string> speed;
    if (rate.transfer_baud) speed = {"--transfer-baud", rate.transfer_baud};
    auto with = [&](std::vector<std::string> words) {
        words.insert(words.begin(), speed.begin(), speed.end());
        return tool(words);
    };
    auto loaded = with({"--json", "--method", "stub", "load", input, "--at", "1fff2000"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(loaded.err.find("does not carry"), std::string::npos) << loaded.err;
    EXPECT_EQ(json_number(loaded.out, "payload_sent"), static_cast<long>(data.size()));
    // At the monitor's rate the board's line loses nothing, so the bytes sent
    // are one pass; at the fast rate frames may go twice.
    long wire = json_number(loaded.out, "wire_sent");
    if (rate.packable) {
        // A frame sent again (a host too busy to answer in time) counts
        // twice: packing shows only in a single pass.
        if (json_number(loaded.out, "resends") == 0) {
            EXPECT_LT(wire, static_cast<long>(data.size()) * 3 / 5) << "the frames were not packed";
        }
    } else {
        EXPECT_GE(wire, static_cast<long>(data.size())) << "random data cannot shrink";
    }
    // The start sends the stub alone; the decoder's piece follows it only
    // for a load that packs.
    const long stub_bytes = static_cast<long>(read_file(STUB_IMAGE).size());
    const long decoder_bytes = static_cast<long>(read_file(beside_stub("stub_inflate.bin")).size());
    ASSERT_GT(decoder_bytes, 0);
    const long start_sent = json_number(loaded.out, "start_sent");
    if (rate.packable) {
        EXPECT_GE(start_sent, stub_bytes + decoder_bytes);
    } else {
        EXPECT_GE(start_sent, stub_bytes);
        EXPECT_LT(start_sent, stub_bytes + decoder_bytes / 2) << "the decoder went with data that cannot pack";
    }
    // Reads and checks go through the stub as the start sends it.
    auto saved = with({"--method", "stub", "save", "1fff2000", common::hex_digits(static_cast<uint32_t>(data.size()), 1), output});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(read_file(output), as_string(data));
    auto verified = with({"--method", "stub", "verify", input, "--at", "1fff2000"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    // The stub put the monitor's rate back: its answers are exact.
    auto after = tool({"exec", "mw 1fff0000 cafe", "dw 1fff0000 1fff0003"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, word_dump_line(0x1FFF0000, {0xCAFE}));
}

INSTANTIATE_TEST_SUITE_P(Rates, StubAtEitherRate,
                         ::testing::Values(RateCase{"LineRandom", "line", false}, RateCase{"LinePacked", "line", true},
                                           RateCase{"FastRandom", nullptr, false},
                                           RateCase{"FastPacked", nullptr, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Ctrl-C in the middle of a transfer ends the tool at once: the stub is
// ended (the monitor is at its prompt for the next client) once the answer
// under way has come, and RAM a save borrowed is left as the stub used it,
// which the tool says, instead of seconds spent writing it back.
TEST_F(StubOnAPacedLine, CtrlCStopsATransferAtOnce) {
    std::string input = test_file("stub_stopped.bin", as_string(random_bytes(64 * 1024, 71)));
    // What each says on standard error, as a pattern.
    const std::pair<std::vector<std::string>, std::string> transfers[] = {
        {{"--method", "stub", "--transfer-baud", "line", "load", input, "--at", "1fff0000"}, "montool: interrupted\n"},
        {{"--method", "stub", "--transfer-baud", "line", "save", "1fff0000", "10000", temp_path("stub_stopped_back.bin")},
         "montool: interrupted\nmontool: the [0-9]+ bytes at 0x[0-9a-f]{8} that the loader stub borrowed were not "
         "written back\n"},
    };
    for (const auto &[words, said] : transfers) {
        constexpr auto AFTER = 2000ms;
        auto stopped = tool_interrupted_after(AFTER, words);
        EXPECT_EQ(stopped.status, 130) << stopped.err;
        EXPECT_TRUE(std::regex_match(stopped.err, std::regex(said))) << stopped.err;
        // The stub takes the end frame behind the frames on their way (at
        // most four of 8 KiB, and filler for the one it is in): at the
        // monitor's 153,600 bit/s about 2.7 s of line time at worst.
        EXPECT_LT(stopped.seconds - std::chrono::duration<double>(AFTER).count(), 3.0) << words[4];
        EXPECT_EQ(answer_to_enter(board_.path()), "\r\nerror.\r\nmonitor> ") << words[4];
    }
}

// One byte in a hundred lost each way: a failed frame is known as soon as
// its answer breaks off or fails to start within the latency the line has
// shown, so a transfer gets through in seconds, not the minutes a full
// timeout for every lost byte would take.
class StubOnALossyLine : public MontoolOnPty {
protected:
    StubOnALossyLine() : MontoolOnPty({"--crystal", FAST_CRYSTAL, "--garble-received", "100", "--drop-sent", "100"}) {}
};

// The load ends with every block's CRC checked on the target. The stub's
// raw image hardly ever gets through a line that garbles 1 byte in 100 of
// what the host sends, so it goes by the monitor's commands: about a minute.
TEST_F(StubOnALossyLine, ALoadGetsThrough) {
    std::string input = test_file("stub_lossy.bin", as_string(random_bytes(4096, 81)));
    auto loaded = run_montool(
        on_the_board({"--json", "--retries", "40", "--method", "stub", "load", input, "--at", "1fff3000"}), 110s);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_GT(json_number(loaded.out, "resends"), 0) << "the faults were not met";
}

}  // namespace
