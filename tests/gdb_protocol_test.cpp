// The debug stub on the wire, against a fake target: framing, checksums and
// resends, no-ack mode, malformed and unknown packets, a packet over the
// size offered, a client that vanishes mid-packet, binary escapes, and the
// answers of the commands that GDB builds on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "gdb_client.h"
#include "gdb_fake_target.h"
#include "packet.h"
#include "server.h"

using ::testing::HasSubstr;

namespace {

using namespace vboard::gdb;
using testing_support::FakeTarget;
using testing_support::RawGdbClient;

// Runs server and client in one thread: the server handles its sockets when pump() is called, and
// connect() hands pump() to each client as a callback. A test then checks two sides, the bytes the
// client gets back and the calls the fake target logged.
class GdbProtocol : public ::testing::Test {
protected:
    // Declared before the server, which is built on it and so has to be destroyed first.
    FakeTarget target;
    // Port 0 lets the system pick a free port, which connect() learns from server.port().
    Server server{target, 0, false};

    // One turn of the server: it names the descriptors it waits on, and is called only if one is
    // ready. The zero timeout makes the poll return at once, so a client waiting for bytes can
    // call this again and again.
    void pump() {
        std::vector<pollfd> fds;
        server.poll_fds(fds);
        if (::poll(fds.data(), fds.size(), 0) > 0) server.service(fds);
    }
    std::unique_ptr<RawGdbClient> connect() {
        auto client = std::make_unique<RawGdbClient>(server.port(), [this] { pump(); });
        EXPECT_TRUE(client->connected());
        return client;
    }
};

// The payloads of the packets in bytes from the wire, expanded, joined by '|'.
std::string payloads(std::string_view wire) {
    std::string out;
    // Starts at the first '$', which passes over a leading '+'. A payload holds neither '$' nor
    // '#' unescaped, so the next '#' ends it; the two checksum digits behind it are skipped by the
    // search for the next '$'.
    for (size_t at = wire.find('$'); at != std::string_view::npos; at = wire.find('$', at + 1)) {
        auto hash = wire.find('#', at);
        if (!out.empty()) out += "|";
        out += RawGdbClient::expand(wire.substr(at + 1, hash - at - 1));
    }
    return out;
}

std::string hex_of(std::string_view text) {
    return to_hex(text);
}

TEST_F(GdbProtocol, AConnectingDebuggerHaltsTheCoreAndLearnsWhatIsOffered) {
    auto gdb = connect();
    std::string supported = gdb->transact("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm");
    EXPECT_EQ(supported,
              "PacketSize=4000;QStartNoAckMode+;qXfer:features:read+;qXfer:memory-map:read+;swbreak+;hwbreak+;"
              "vContSupported+;ReverseStep+;ReverseContinue+");
    // Connecting alone halts the core; the query adds no call to the target.
    EXPECT_EQ(target.log, std::vector<std::string>{"halt"});
    EXPECT_EQ(gdb->transact("vMustReplyEmpty"), "");
    EXPECT_EQ(gdb->transact("qAttached"), "1");
    EXPECT_EQ(gdb->transact("qOffsets"), "Text=0;Data=0;Bss=0");
    target.registers[13] = 0x1fff8000;
    target.registers[15] = 0x00000101;
    // Registers travel as hex in the target's byte order, low byte first: r13, 0x1fff8000, becomes
    // 0080ff1f, and the pc, 0x101, becomes 01010000. The stop carries sp, lr and pc, so GDB need
    // not ask for them.
    EXPECT_EQ(gdb->transact("?"), "T05" "0d:0080ff1f;0e:00000000;0f:01010000;thread:1;");
}

TEST_F(GdbProtocol, ABadChecksumIsNakedAndANakedReplyIsSentAgain) {
    auto gdb = connect();
    // The checksum is the sum of the payload's bytes modulo 256. For qOffsets that is 843, so 4b
    // would be right and 00 is not.
    gdb->write("$qOffsets#00");
    EXPECT_EQ(gdb->read_some(50), "-");
    gdb->write(vboard::gdb::frame("qOffsets"));
    std::string first = gdb->read_packet();
    EXPECT_EQ(first, "+" + frame_compressed("Text=0;Data=0;Bss=0"));
    gdb->write("-");
    // The resent reply comes without a '+', as a '-' is no packet to acknowledge.
    EXPECT_EQ(gdb->read_packet(), frame_compressed("Text=0;Data=0;Bss=0"));
    gdb->write("+");
    gdb->write("-");  // nothing waits for an acknowledgement any more
    EXPECT_EQ(gdb->read_some(50), "");
}

TEST_F(GdbProtocol, NoAckModeEndsTheAcknowledgementsBothWays) {
    auto gdb = connect();
    EXPECT_EQ(gdb->transact("QStartNoAckMode"), "OK");
    gdb->write(frame("qOffsets"));
    EXPECT_EQ(gdb->read_packet(), frame("Text=0;Data=0;Bss=0"));
    // A corrupted packet is dropped without a NAK; the next is answered.
    gdb->write("$qOffsets#00" + frame("qAttached"));
    // Both packets went out in one write, so the decoder has to find the second right behind the
    // dropped one. The reply has no '+' in front in this mode.
    EXPECT_EQ(gdb->read_packet(), frame("1"));
}

TEST_F(GdbProtocol, MalformedAndUnknownPacketsGetAnErrorOrAnEmptyReply) {
    auto gdb = connect();
    // An empty reply is the protocol's way to say that a command is not supported; E16 answers one
    // that is known but malformed. Among the latter are an address of nine digits, more than 32
    // bits hold, a length that differs from the data given, an escape with no byte after it, and a
    // register number past the last.
    const std::pair<const char *, const char *> cases[] = {
        {"", ""},
        {"qNoSuchQuery", ""},
        {"vNoSuchThing", ""},
        {"j", ""},
        {"Z9,1fff0000,4", ""},
        {"m", "E16"},
        {"m1fff0000", "E16"},
        {"m1fff0000,", "E16"},
        {"mxyz,4", "E16"},
        {"m123456789,4", "E16"},
        {"M1fff0000,4:0011", "E16"},
        {"M1fff0000,2:zz11", "E16"},
        {"X1fff0000,2", "E16"},
        {"X1fff0000,1:}", "E16"},
        {"X1fff0000,3:ab", "E16"},
        {"p", "E16"},
        {"p99", "E16"},
        {"P0f", "E16"},
        {"P0f=123", "E16"},
        {"G123", "E16"},
        {"Z0,1fff0000", "E16"},
        {"vCont;", "E16"},
        {"vCont;x", "E16"},
        {"vCont;r100", "E16"},
        {"qXfer:features:read:target.xml:zz,10", "E16"},
        {"qXfer:features:read:other.xml:0,10", "E00"},
        {"qXfer:nosuchobject:read::0,10", ""},
        {"qRcmd,zz", "E16"},
        {"vFlashWrite:zz:ab", "E16"},
        {"bc!", ""},
    };
    for (const auto &[packet, reply] : cases) {
        EXPECT_EQ(gdb->transact(packet), reply) << "packet " << packet;
    }
    // The connection is still in step after all of them.
    EXPECT_EQ(gdb->transact("qAttached"), "1");
    // Nothing above reached the target beyond the halt on connecting.
    EXPECT_EQ(target.log, std::vector<std::string>{"halt"});
}

TEST_F(GdbProtocol, APacketOverTheSizeOfferedIsRefusedAndTheNextIsAnswered) {
    auto gdb = connect();
    // The length in the header agrees with the data, 0x5000 bytes, so only the size of the packet,
    // over the 0x4000 offered, can be the reason to refuse it.
    std::string huge = "X1fff0000,5000:" + std::string(0x5000, 'a');
    EXPECT_EQ(gdb->transact(huge), "E16");
    EXPECT_EQ(target.ram[0], 0);
    // The largest packet allowed is taken whole.
    std::string largest = "M1fff0000,1ff0:" + std::string(2 * 0x1ff0, '7');
    // 15 characters of header and 2 * 0x1ff0 = 16352 hex digits make 16367, just under the 16384
    // offered.
    ASSERT_LE(largest.size(), MAX_PACKET_PAYLOAD);
    EXPECT_EQ(gdb->transact(largest), "OK");
    // The last byte written, so the packet was not cut short.
    EXPECT_EQ(target.ram[0x1fef], 0x77);
}

TEST_F(GdbProtocol, AClientThatVanishesMidPacketIsDetachedAndTheNextOneStartsClean) {
    {
        auto gdb = connect();
        EXPECT_EQ(gdb->transact("qAttached"), "1");
        // Announces four bytes, brings two and never sends the '#'. The client's destructor at the
        // end of this block then drops the connection.
        gdb->write("$M1fff0000,4:0102");  // cut off
        gdb->read_some(20);
    }
    // The server learns of the closed connection from its socket, perhaps not on the first turn,
    // so it gets up to 50 turns a millisecond apart.
    for (int i = 0; i < 50 && server.attached(); ++i) {
        pump();
        ::usleep(1000);
    }
    EXPECT_FALSE(server.attached());
    EXPECT_EQ(target.log, (std::vector<std::string>{"halt", "detach"}));
    // Losing the debugger counts as a detach: a core it had halted must not stay halted for good.
    EXPECT_TRUE(server.core_may_run());
    EXPECT_EQ(target.ram[0], 0);

    auto next = connect();
    // The half packet must not be joined to the new client's first one, and its two bytes were
    // never written.
    EXPECT_EQ(next->transact("m1fff0000,4"), "00000000");
}

TEST_F(GdbProtocol, OnlyOneDebuggerAtATime) {
    auto first = connect();
    EXPECT_EQ(first->transact("qAttached"), "1");
    // The second connection is accepted first, as only then can a reply tell it why it is turned
    // away.
    auto second = connect();
    second->write(frame("qAttached"));
    // Told why, in a failure reply GDB shows, and then the connection goes.
    EXPECT_EQ(second->read_some(200), "+" + frame("E.another debugger is attached to this board; one at a time"));
    EXPECT_EQ(first->transact("qOffsets"), "Text=0;Data=0;Bss=0");
}

TEST_F(GdbProtocol, BinaryWritesUndoTheEscapes) {
    auto gdb = connect();
    // '}' then the byte XOR 0x20 stands for each of # $ } * and for any byte.
    std::string data = "a}\x03}\x04}]}\x0a" "b";
    // The length counts the bytes after the escapes are undone: ten on the wire, six in memory.
    EXPECT_EQ(gdb->transact("X1fff0010,6:" + data), "OK");
    EXPECT_EQ(std::vector<uint8_t>(target.ram.begin() + 0x10, target.ram.begin() + 0x16),
              (std::vector<uint8_t>{'a', '#', '$', '}', '*', 'b'}));
    EXPECT_EQ(gdb->transact("X1fff0010,0:"), "OK");  // GDB probing for X
    EXPECT_EQ(gdb->transact("m1fff0010,6"), "6123247d2a62");
    // A well-formed write that the target refuses gets E0e, apart from the E16 of a malformed
    // packet.
    EXPECT_EQ(gdb->transact("X0,1:a"), "E0e");
}

TEST_F(GdbProtocol, RegistersAndMemoryReadAndWrite) {
    auto gdb = connect();
    // Each register holds its own number in the low byte, so one out of place in the reply shows.
    for (unsigned n = 0; n < REGISTER_COUNT; ++n) target.registers[n] = 0x01020300 + n;
    std::string all = gdb->transact("g");
    ASSERT_EQ(all.size(), REGISTER_COUNT * 8);
    EXPECT_EQ(all.substr(0, 16), "0003020101030201");
    // Register 22, 0x16 in the low byte, is the last: eight digits are left from its offset on.
    EXPECT_EQ(all.substr(22 * 8), "16030201");
    EXPECT_EQ(gdb->transact("P0f=01100000"), "OK");
    EXPECT_EQ(target.registers[15], 0x1001u);
    // Register numbers are hex too: p10 asks for register 16.
    EXPECT_EQ(gdb->transact("p10"), "10030201");
    // Sixteen digits set only r0, to 0, and r1, to 0xffffffff.
    EXPECT_EQ(gdb->transact("G" + std::string(8, '0') + "ffffffff"), "OK");
    EXPECT_EQ(target.registers[1], 0xffffffffu);
    EXPECT_EQ(target.registers[2], 0x01020302u);  // a short G leaves the rest

    EXPECT_EQ(gdb->transact("M1fff0100,4:deadbeef"), "OK");
    // Memory goes in address order with no byte swap. The read starts two bytes before the write,
    // so zeros show on both sides of it.
    EXPECT_EQ(gdb->transact("m1fff00fe,8"), "0000deadbeef0000");
    EXPECT_EQ(gdb->transact("m40000000,4"), "E0e");
    EXPECT_EQ(gdb->transact("M40000000,1:00"), "E0e");
    EXPECT_EQ(gdb->transact("m1fff0000,0"), "");
}

TEST_F(GdbProtocol, TargetDescriptionAndMemoryMapReadInWindows) {
    auto gdb = connect();
    // Fetches a document as GDB does, in windows of at most 0x40 bytes. A reply starts with 'm' if
    // more follows and 'l' if it is the last; the offset moves on by the text received, not by the
    // size asked for.
    auto read_document = [&](const std::string &request) {
        std::string document;
        for (int offset = 0; offset < 100000;) {
            char window[64];
            std::snprintf(window, sizeof window, "%x,%x", offset, 0x40);
            std::string part = gdb->transact(request + window);
            // Returned as the document, so that the caller's check fails and prints the reply at
            // fault.
            if (part.empty() || (part[0] != 'm' && part[0] != 'l')) return "<bad window " + part + ">";
            document += part.substr(1);
            offset += static_cast<int>(part.size() - 1);
            if (part[0] == 'l') break;
        }
        return document;
    };
    std::string description = read_document("qXfer:features:read:target.xml:");
    EXPECT_THAT(description, HasSubstr("<feature name=\"org.gnu.gdb.arm.m-profile\">"));
    EXPECT_THAT(description, HasSubstr("<reg name=\"xpsr\" bitsize=\"32\"/>\n</feature>"));
    EXPECT_THAT(description, HasSubstr("<reg name=\"control\""));
    EXPECT_EQ(description.back(), '\n');
    std::string map = read_document("qXfer:memory-map:read::");
    EXPECT_THAT(map, HasSubstr("<memory type=\"flash\" start=\"0x00000000\" length=\"0x00100000\">\n"
                               "<property name=\"blocksize\">0x10000</property>\n</memory>"));
    EXPECT_THAT(map, HasSubstr("<memory type=\"ram\" start=\"0x1fff0000\" length=\"0x00010000\"/>"));
    // An offset past the end is no error but an empty last window.
    EXPECT_EQ(gdb->transact("qXfer:features:read:target.xml:ffff,10"), "l");
}

TEST_F(GdbProtocol, RunControlReportsTheStopThatTheRunLoopSees) {
    auto gdb = connect();
    EXPECT_EQ(gdb->transact("vCont?"), "vCont;c;C;s;S;r");
    EXPECT_EQ(gdb->transact("Z0,100,2"), "OK");
    EXPECT_EQ(gdb->transact("Z2,1fff0100,4"), "OK");
    EXPECT_EQ(gdb->transact("z2,1fff0100,4"), "OK");

    gdb->write(frame("vCont;c:1"));
    // A resume is only acknowledged; its reply is the stop, sent when the core halts.
    EXPECT_EQ(gdb->read_some(30), "+");  // no reply while it runs
    EXPECT_TRUE(server.core_may_run());
    // A packet other than Ctrl-C is ignored while the core runs.
    gdb->write(frame("g"));
    EXPECT_EQ(gdb->read_some(30), "+");
    target.registers[15] = 0x100;
    // The test plays the run loop here, which reports a stop that the core came to by itself.
    server.core_stopped({StopReason::Why::SOFTWARE_BREAK, Signal::TRAP, PointKind::WRITE_WATCH, 0, ""});
    EXPECT_EQ(payloads(gdb->read_packet()), "T05swbreak:;0d:00000000;0e:00000000;0f:00010000;thread:1;");
    gdb->write("+");
    EXPECT_FALSE(server.core_may_run());

    gdb->write(frame("c"));
    EXPECT_EQ(gdb->read_some(30), "+");
    // The interrupt is a bare byte outside any packet. The server halts the target and reports
    // signal 2 without waiting for core_stopped().
    gdb->write("\x03");
    EXPECT_EQ(payloads(gdb->read_packet()), "T02""0d:00000000;0e:00000000;0f:00010000;thread:1;");
    gdb->write("+");

    // Steps while the pc stays in the range 0x100 to 0x108, logged below in decimal as 256 and
    // 264; the action after it is for threads not named.
    gdb->write(frame("vCont;r100,108:1;c"));
    gdb->read_some(20);
    server.core_stopped({StopReason::Why::WATCH, Signal::TRAP, PointKind::ACCESS_WATCH, 0x1fff0100,
                         "bus fault reading 0x00000000"});
    // The stop's message goes out first, as a console output packet of its own, and the stop reply
    // follows.
    std::string stop = gdb->read_packet();
    stop += gdb->read_packet();
    EXPECT_EQ(gdb->read_some(20), "");
    EXPECT_EQ(payloads(stop), "O" + hex_of("bus fault reading 0x00000000\n") + "|" +
                                  "T05awatch:1fff0100;0d:00000000;0e:00000000;0f:00010000;thread:1;");
    gdb->write("+");
    // Neither the 'g' sent while the core ran nor the reported stops left a call here; the only
    // halt after the first came from the interrupt byte.
    EXPECT_EQ(target.log, (std::vector<std::string>{"halt", "insert 0 256 2", "insert 2 536805632 4",
                                                    "remove 2 536805632 4", "resume 0 0 0", "resume 0 0 0", "halt",
                                                    "resume 2 256 264"}));
}

TEST_F(GdbProtocol, MonitorCommandsAnswerAsConsoleOutput) {
    auto gdb = connect();
    // Sends a command in hex and gathers the text of the output packets before the final OK. The
    // result begins with OK or ERR, so one comparison checks both the status and the text.
    auto monitor = [&](std::string_view command) {
        gdb->write(frame("qRcmd," + hex_of(command)));
        std::string got = gdb->read_some(60);
        gdb->write("+");
        std::string text;
        for (size_t at = got.find("$O"); at != std::string::npos; at = got.find("$O", at + 1)) {
            // The closing OK packet starts with "$O" too, but carries no hex text.
            if (got.compare(at, 4, "$OK#") == 0) continue;
            auto hex = got.substr(at + 2, got.find('#', at) - at - 2);
            // The run lengths have to be expanded before the hex digits can be read.
            auto bytes = from_hex(RawGdbClient::expand(hex));
            text += bytes ? std::string(bytes->begin(), bytes->end()) : "<bad hex>";
        }
        bool ok = got.find("$OK#") != std::string::npos;
        return (ok ? "OK " : "ERR ") + text;
    };
    // The odd address is rounded down to the width: 40038405 reads at 0x40038404, which the log
    // shows as 1073972228.
    EXPECT_EQ(monitor("peek 2 40038405"), "OK 0x40038404: 0x005a\n");
    EXPECT_EQ(monitor("poke w 0x1fff0000 1ff"), "OK 0x1fff0000 <- 0x000001ff\n");
    // A value too wide for the access keeps its low byte: 0x1ff is written as 0xff, 255 in the
    // log.
    EXPECT_EQ(monitor("poke 1 1fff0000 1ff"), "OK 0x1fff0000 <- 0xff\n");
    EXPECT_EQ(monitor("stats"), "OK instructions executed: 42\n");
    EXPECT_EQ(monitor("reset halt"), "OK reset, core at the reset vector\n");
    EXPECT_EQ(monitor("lockup"), "OK no lockup\n");
    EXPECT_EQ(monitor("trace on"), "OK trace on\n");
    // A command used wrongly still ends in OK, with the usage as its text.
    EXPECT_EQ(monitor("peek 3 0"), "OK usage: peek 1|2|4 ADDR\n");
    EXPECT_EQ(monitor("explode"), "OK unknown monitor command; \"monitor help\" lists them\n");
    EXPECT_THAT(monitor("help"), HasSubstr("poke WIDTH ADDR VALUE"));
    EXPECT_EQ(target.log, (std::vector<std::string>{"halt", "bus read 2 1073972228", "bus write 4 536805376 511",
                                                    "bus write 1 536805376 255", "reset halt", "trace on"}));
}

TEST_F(GdbProtocol, FlashProgrammingAndDetach) {
    auto gdb = connect();
    EXPECT_EQ(gdb->transact("vFlashErase:0,10000"), "OK");
    // The literal is split since "\x04ab" would be read as one escape. Unescaped the data is '#',
    // '$', 'a', 'b', the four bytes of the log's "flash 0 4".
    EXPECT_EQ(gdb->transact("vFlashWrite:0:}\x03}\x04" "ab"), "OK");
    EXPECT_EQ(gdb->transact("vFlashDone"), "OK");
    // Past the end of the 0x100000 bytes of flash in the memory map. The log below has this erase
    // as well, so it is the target that refuses it, and the server passes the refusal on.
    EXPECT_EQ(gdb->transact("vFlashErase:200000,10000"), "E0e");
    EXPECT_EQ(gdb->transact("D"), "OK");
    EXPECT_EQ(target.log, (std::vector<std::string>{"halt", "erase 0 65536", "flash 0 4", "flash done",
                                                    "erase 2097152 65536", "detach"}));
    EXPECT_FALSE(server.attached());
    EXPECT_TRUE(server.core_may_run());
}

TEST(GdbPackets, RunLengthEncodingRoundTripsAndNeverUsesTheFramingCharacters) {
    // A run's count is sent as a character, the repeats plus 29, so 6 and 7 repeats would give '#'
    // and '$', which must not appear. Lengths up to 299 also need more than one count, as a single
    // printable character reaches only 97.
    for (size_t length = 1; length < 300; ++length) {
        std::string payload = "x" + std::string(length, '0') + "y";
        std::string encoded = run_length_encode(payload);
        EXPECT_EQ(RawGdbClient::expand(encoded), payload) << length;
        EXPECT_EQ(encoded.find_first_of("#$"), std::string::npos) << length;
        EXPECT_LE(encoded.size(), payload.size());
    }
}

TEST(GdbPackets, DecoderTakesPacketsInAnyPieces) {
    PacketDecoder decoder;
    std::vector<PacketEvent> events;
    std::string wire = "+" + frame("m0,4") + "\x03" + "-" + "noise" + frame("qC");
    // One byte at a time is the hardest split: the decoder has to keep its state between any two
    // bytes, even within a checksum.
    for (char ch : wire) decoder.feed(std::string_view(&ch, 1), events);
    // Events come in the order of the wire, and the bytes of "noise", outside any packet, give
    // none.
    EXPECT_EQ(events, (std::vector<PacketEvent>{{PacketEvent::Kind::ACK, ""},
                                                {PacketEvent::Kind::PACKET, "m0,4"},
                                                {PacketEvent::Kind::INTERRUPT, ""},
                                                {PacketEvent::Kind::NAK, ""},
                                                {PacketEvent::Kind::PACKET, "qC"}}));
    EXPECT_FALSE(decoder.inside_packet());
}

}  // namespace
