// The peripheral models on their own, without firmware: each built alone
// (or with the few parts it needs) and driven by register accesses as the
// bus hands them over, asserting what a read returns, what a write leaves
// and the name the trace shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock_generator.h"
#include "core.h"
#include "gpio.h"
#include "peripheral_bus.h"
#include "scheduler.h"
#include "serial_channel.h"
#include "serial_line.h"

namespace {

using vboard::RegisterBlock;
using Mode = RegisterBlock::Mode;

// One access and what it must give: a write when `write`, else a read
// (and a peek, which must agree) expected to return `value`.
struct Access {
    // Chooses how perform() uses the entry: a write is only carried out, with nothing checked at
    // that point, so its effect shows only in a later read of the same table.
    bool write;
    // Counted in bytes from the start of the model's own registers, not a bus address;
    // PeripheralBus, tested at the end, is what takes full addresses.
    uint32_t offset;
    // In bytes: 1, 2 or 4 in the tables here.
    unsigned width;
    uint32_t value;
};

// W and R keep the tables short enough to read as a script of accesses, and fix the `write` flag
// so that no row has to spell it out.
constexpr Access W(uint32_t offset, unsigned width, uint32_t value) { return {true, offset, width, value}; }
constexpr Access R(uint32_t offset, unsigned width, uint32_t value) { return {false, offset, width, value}; }

// Runs the accesses in order on one model, so each sees what the earlier ones left. A mismatch
// does not stop the run: the later accesses are still made, and the index in the message tells
// which row failed, counted from 0.
void perform(vboard::Peripheral &model, const std::vector<Access> &accesses) {
    for (size_t i = 0; i < accesses.size(); ++i) {
        const Access &a = accesses[i];
        if (a.write) {
            model.write(a.offset, a.width, a.value);
            continue;
        }
        // The peek has to come first: a read may change the model, as a status read of the serial
        // channel does when it takes a byte from the line, and a peek after it would no longer
        // look at the same state.
        EXPECT_EQ(model.peek(a.offset, a.width), a.value) << "peek, access " << i;
        EXPECT_EQ(model.read(a.offset, a.width), a.value) << "read, access " << i;
    }
}

// A block of one register of each kind.
class Sample : public RegisterBlock {
    // The base class asks for this override; nothing is handed to the visitor, so last_key is not
    // part of the state it sees.
    void own_state(vboard::StateVisitor &) override {}

public:
    Sample() : RegisterBlock(0x20) {
        // The last number is the mask of writable bits. The reset value is 0x200, and writing
        // 0xFFFFFFFF leaves 0x0000FFFF, because the upper half is outside the mask.
        declare({"CTL", 0x00, 4, Mode::READ_WRITE, 0x00000200, 0x0000FFFF});
        declare({"STR", 0x04, 4, Mode::READ_ONLY, 0x12345678});
        // A read of KEY gives 0 whatever was written, so the hook is the only way for a test to
        // see that the value arrived.
        declare({"KEY", 0x08, 2, Mode::WRITE_ONLY, 0}).writes([this](uint32_t value) { last_key = value; });
        // The lanes name the single bytes, DATA0 at 0x0C and DATA1 at 0x0D; a write of the whole
        // register goes by the name OUT, a read by DATA.
        declare({"DATA", 0x0C, 2}).lanes({"DATA0", "DATA1"}).written_as("OUT");
    }
    uint32_t last_key = 0;
};

// One row of a table, shared by the register block, clock generator and port suites. The name
// becomes the end of the test's name, so it must be unique within its suite and hold only letters,
// digits and underscores.
struct BlockCase {
    const char *name;
    std::vector<Access> accesses;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of BlockCase. Without
// it a parameter would be printed as the raw bytes of the struct.
void PrintTo(const BlockCase &c, std::ostream *os) {
    *os << c.name;
}

class RegisterBlockAccesses : public ::testing::TestWithParam<BlockCase> {};

// The block is built afresh for each row, so a row starts from the reset values and does not
// depend on the rows before it.
TEST_P(RegisterBlockAccesses, GiveWhatTheDeclarationsSay) {
    Sample block;
    perform(block, GetParam().accesses);
}

// Bytes are little-endian. In ByteWriteMergesWithTheRest, 0xAB at offset 1 replaces the 0x12 of
// 0x1234 and gives 0xAB34. In AWordAcrossTwoRegisters the word at 0x0A covers 0x0A to 0x0D: its
// low half has no register and reads 0, and DATA at 0x0C fills the high half, hence 0x5A5A0000.
INSTANTIATE_TEST_SUITE_P(
    Table, RegisterBlockAccesses,
    ::testing::Values(
        BlockCase{"ResetValues", {R(0x00, 4, 0x200), R(0x04, 4, 0x12345678), R(0x08, 2, 0), R(0x0C, 2, 0)}},
        BlockCase{"OnlyWritableBitsChange", {W(0x00, 4, 0xFFFFFFFF), R(0x00, 4, 0x0000FFFF)}},
        BlockCase{"ByteWriteMergesWithTheRest", {W(0x00, 4, 0x1234), W(0x01, 1, 0xAB), R(0x00, 4, 0xAB34)}},
        BlockCase{"ReadOnlyAtEveryWidthAndAddress",
                  {W(0x04, 4, 0), W(0x05, 1, 0xFF), W(0x06, 2, 0xFFFF), R(0x04, 4, 0x12345678)}},
        BlockCase{"HalfWordsOfAWord", {R(0x06, 2, 0x1234), R(0x07, 1, 0x12)}},
        BlockCase{"WriteOnlyReadsZero", {W(0x08, 2, 0xBEEF), R(0x08, 2, 0)}},
        BlockCase{"AWordAcrossTwoRegisters", {W(0x0C, 2, 0x5A5A), R(0x0A, 4, 0x5A5A0000)}},
        BlockCase{"AGapReadsZero", {R(0x10, 4, 0)}}),
    [](const auto &info) { return std::string(info.param.name); });

// The last argument of register_name tells a write from a read. It matters where the two sides
// have different names, as at 0x0C; an offset that no register covers gives an empty name.
TEST(RegisterBlock, NamesEachLaneAndTheWriteSideAndResetsToTheDeclaredValues) {
    Sample block;
    EXPECT_EQ(block.register_name(0x00, 4, false), "CTL");
    EXPECT_EQ(block.register_name(0x03, 1, false), "CTL") << "a byte of a register without lanes";
    EXPECT_EQ(block.register_name(0x0C, 2, false), "DATA");
    EXPECT_EQ(block.register_name(0x0C, 1, false), "DATA0");
    EXPECT_EQ(block.register_name(0x0D, 1, false), "DATA1");
    EXPECT_EQ(block.register_name(0x0C, 2, true), "OUT");
    EXPECT_EQ(block.register_name(0x10, 4, false), "");
    // The access spans 0x0A to 0x0D, and only its last two bytes belong to DATA.
    EXPECT_TRUE(block.handles(0x0A, 4)) << "one byte answered is enough";
    EXPECT_FALSE(block.handles(0x10, 4));

    block.write(0x08, 2, 0xFA05);
    EXPECT_EQ(block.last_key, 0xFA05u);
    // CTL is moved off its reset value first, so that the 0x200 read after reset() can only come
    // from the declaration.
    block.write(0x00, 4, 0x5555);
    block.reset();
    EXPECT_EQ(block.read(0x00, 4), 0x200u);
}

// --- the clock generator -------------------------------------------------------

class ClockGeneratorAccesses : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ClockGeneratorAccesses, HoldAndRefuseAsTheChip) {
    vboard::ClockGenerator clock(4'000'000);
    perform(clock, GetParam().accesses);
}

using vboard::ClockGenerator;

// PLL_CTL2 keeps its low six bits, so all ones written read back as 0x3F. In the clock switch row
// nothing advances time between the write to SCM_CTL and the read of SCM_STR, so the status has to
// follow within the write itself.
INSTANTIATE_TEST_SUITE_P(
    Table, ClockGeneratorAccesses,
    ::testing::Values(
        BlockCase{"ResetValues",
                  {R(ClockGenerator::SCM_CTL, 4, 0), R(ClockGenerator::APBC0_PSR, 4, 0x01),
                   R(ClockGenerator::APBC1_PSR, 4, 0x80), R(ClockGenerator::APBC2_PSR, 4, 0x80)}},
        // The byte once stuck where a word would have been refused.
        BlockCase{"StatusIsReadOnlyAtEveryWidth",
                  {W(0x005, 1, 0xFF), W(0x006, 2, 0xFFFF), W(0x004, 4, 0xFF), R(0x004, 4, 0), R(0x005, 1, 0),
                   R(0x006, 2, 0)}},
        BlockCase{"ReservedBitsReadZero", {W(ClockGenerator::PLL_CTL2, 4, 0xFFFFFFFF), R(ClockGenerator::PLL_CTL2, 4, 0x3F)}},
        BlockCase{"ClockSwitchShowsInTheStatusAtOnce", {W(ClockGenerator::SCM_CTL, 4, 0x80), R(ClockGenerator::SCM_STR, 1, 0x80)}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ClockGenerator, NamesEveryRegisterItModels) {
    vboard::ClockGenerator clock(4'000'000);
    const std::pair<uint32_t, const char *> names[] = {
        {0x000, "SCM_CTL"},   {0x005, "SCM_STR"},  {0x008, "STB_CTL"},  {0x00C, "RST_STR"},
        {0x010, "BSC_PSR"},   {0x01C, "APBC2_PSR"}, {0x030, "CSW_TMR"}, {0x034, "PSW_TMR"},
        {0x03C, "PLL_CTL2"},  {0x054, "DBWDT_CTL"},
    };
    // A failure prints the offset in decimal: 0x054 shows as 84.
    for (const auto &[offset, name] : names) EXPECT_EQ(clock.register_name(offset, 4, false), name) << offset;
}

// --- the ports --------------------------------------------------------------------

class GpioAccesses : public ::testing::TestWithParam<BlockCase> {};

// Nothing drives the pins from outside, so PDIR follows from the other registers alone.
// InputsReadTheirPullUps: pins 4 and 5 have pull-ups, but pin 4 is an output whose data is still
// 0, so only pin 5 reads high, 0x20. OpenDrainOneLetsGo: pins 2 and 3 both output a one as open
// drain, which drives nothing, and only pin 2 has a pull-up, hence 0x04.
TEST_P(GpioAccesses, InputDataFollowsThePins) {
    vboard::Gpio gpio;
    perform(gpio, GetParam().accesses);
}

// Port 2: DDR2 at 0x208, PDOR2 0x408, PDIR2 0x308, PCR2 0x108, PZR2 0x708.
INSTANTIATE_TEST_SUITE_P(
    Table, GpioAccesses,
    ::testing::Values(
        BlockCase{"ResetValues", {R(vboard::Gpio::PFR, 4, 0x1F), R(vboard::Gpio::ADE, 4, 0xFFFFFFFF)}},
        BlockCase{"InputDataIsReadOnly", {W(0x208, 4, 0x0F), W(0x408, 4, 0x05), W(0x308, 4, 0xFF), W(0x309, 1, 0xFF),
                                          R(0x308, 4, 0x05)}},
        BlockCase{"InputsReadTheirPullUps", {W(0x108, 4, 0x30), W(0x208, 4, 0x10), R(0x308, 4, 0x20)}},
        BlockCase{"OpenDrainOneLetsGo",
                  {W(0x208, 4, 0x0C), W(0x408, 4, 0x0C), W(0x708, 4, 0x0C), W(0x108, 4, 0x04), R(0x308, 4, 0x04)}},
        // Port 1's pins are analog inputs until ADE lets them go.
        BlockCase{"AnalogPinsReadZero", {W(0x104, 4, 0xFF), R(0x304, 4, 0), W(vboard::Gpio::ADE, 4, 0), R(0x304, 4, 0xFF)}},
        // The console's pins idle high once the channel has them.
        BlockCase{"SerialPinsIdleHigh", {R(0x300, 4, 0), W(0x620, 4, 0xF0), W(0x000, 4, 0x7F), R(0x300, 4, 0x60)}}),
    [](const auto &info) { return std::string(info.param.name); });

// Within a group the ports lie 4 bytes apart, so port F is at 0x3C from the group's start. 0x040
// would be the next port after it, and must get no name, not that of a neighbour.
TEST(Gpio, EveryRegisterHasItsName) {
    vboard::Gpio gpio;
    const std::pair<uint32_t, const char *> names[] = {
        {0x03C, "PFRF"}, {0x104, "PCR1"}, {0x23C, "DDRF"}, {0x300, "PDIR0"}, {0x43C, "PDORF"},
        {0x500, "ADE"},  {0x580, "SPSR"}, {0x620, "EPFR08"}, {0x648, "EPFR18"}, {0x73C, "PZRF"},
    };
    for (const auto &[offset, name] : names) EXPECT_EQ(gpio.register_name(offset, 4, false), name) << offset;
    EXPECT_EQ(gpio.register_name(0x040, 4, false), "") << "no port 16";
}

// --- the serial channel, its line and board time ------------------------------------

// What the channel asked of the board.
class FakeBoard : public vboard::BoardControl {
public:
    // Requests are only noted, in the order they come, and the call returns at once; a test then
    // compares the whole list, which also catches a request made twice.
    void stop_for_input() override { asked.push_back("input wait"); }
    void stop_for_output() override { asked.push_back("output wait"); }
    void declare_lockup(const char *why) override { asked.push_back(why); }
    // Stands for the place in the code that makes the access. A test changes `site` to have the
    // next read come from somewhere else.
    uint32_t access_site() const override { return site; }
    // Each access as if made by a run of its block of its own: a loop.
    uint64_t access_run() const override { return ++run; }
    bool polling() override { return loop; }
    // Each access counted as the board's bus counts it; other_access() is one
    // of another model's.
    uint64_t accesses() const override { return seen++; }
    // Leaves a gap in the numbers accesses() hands out, by which the channel can tell that its own
    // two reads did not follow each other directly.
    void other_access() { ++seen; }
    void request_reset(vboard::ResetCause, const char *why) override { asked.push_back(why); }
    void pace() override {}

    std::vector<std::string> asked;
    uint32_t site = 0x100;
    bool loop = true;  // the code reading is a poll loop
    // This and `seen` are mutable because the const overrides above count up with every call.
    mutable uint64_t run = 0;
    mutable uint64_t seen = 0;
};

// Core cannot be built without an owner; since no code is run on it here, the check has nothing to
// do.
class NoChecks : public vboard::Core::Owner {
public:
    void check(uint32_t, bool) override {}
};

// A channel on a line, with the clock and board time it runs by; no core
// runs, so board time stands at 0.
struct ChannelParts {
    // The order of the members matters: they are built from top to bottom, and each takes the ones
    // it needs from above, the channel last of all. Moving one above a part it uses would hand it
    // an object that is not built yet.
    NoChecks owner;
    vboard::Core core{owner};
    vboard::ClockGenerator clock{4'000'000};
    vboard::Scheduler time{core, clock};
    vboard::SerialLine line{time, false};
    FakeBoard board;
    vboard::SerialChannel channel{board, clock, line, time, false, 0};
};

using vboard::SerialChannel;

// BGR does not keep its top bit, so 0xFFFF reads 0x7FFF; 0x07 written to its upper byte then
// leaves the lower one alone, 0x07FF. Bit 7 of SCR reads back as 0, so 0x83 gives 0x03. RDR and
// TDR share one offset, and only the direction of the access tells them apart.
TEST(SerialChannel, RegistersHoldTheirBitsAndNameTheirLanes) {
    ChannelParts parts;
    perform(parts.channel, {R(SerialChannel::SMR, 1, 0), W(SerialChannel::BGR, 2, 0xFFFF),
                          R(SerialChannel::BGR, 2, 0x7FFF), W(SerialChannel::BGR + 1, 1, 0x07),
                          R(SerialChannel::BGR, 2, 0x07FF), W(SerialChannel::SCR, 1, 0x83),
                          R(SerialChannel::SCR, 1, 0x03)});
    EXPECT_EQ(parts.channel.register_name(SerialChannel::BGR, 2, true), "BGR");
    EXPECT_EQ(parts.channel.register_name(SerialChannel::BGR, 1, true), "BGR0");
    EXPECT_EQ(parts.channel.register_name(SerialChannel::BGR + 1, 1, false), "BGR1");
    EXPECT_EQ(parts.channel.register_name(SerialChannel::RDR, 1, false), "RDR");
    EXPECT_EQ(parts.channel.register_name(SerialChannel::RDR, 2, true), "TDR");
    EXPECT_EQ(parts.channel.register_name(SerialChannel::SSR, 1, false), "SSR");
    EXPECT_EQ(parts.channel.register_name(SerialChannel::FBYTE, 2, false), "FBYTE");
    EXPECT_EQ(parts.channel.register_name(SerialChannel::FBYTE, 1, true), "FBYTE1");
    EXPECT_EQ(parts.channel.register_name(SerialChannel::FBYTE + 1, 1, false), "FBYTE2");
    EXPECT_TRUE(parts.channel.handles(SerialChannel::FBYTE + 1, 1)) << "no longer unhandled";
}

TEST(SerialChannel, ABytePassesEachWayAndARepeatedIdlePollIsAnInputWait) {
    ChannelParts parts;
    parts.channel.write(SerialChannel::SCR, 1, SerialChannel::SCR_TXE | SerialChannel::SCR_RXE);
    parts.line.receive('k');
    // perform() cannot be used here, since peek and read must differ: the byte is still on the
    // line, and only the status read below brings it into the channel and sets SSR_RDRF.
    EXPECT_EQ(parts.channel.peek(SerialChannel::SSR, 1), SerialChannel::SSR_TDRE | SerialChannel::SSR_TBI)
        << "a look moves nothing from the line";
    EXPECT_EQ(parts.channel.read(SerialChannel::SSR, 1),
              SerialChannel::SSR_TDRE | SerialChannel::SSR_TBI | SerialChannel::SSR_RDRF);
    EXPECT_EQ(parts.channel.read(SerialChannel::RDR, 1), uint32_t{'k'});
    parts.channel.write(SerialChannel::RDR, 1, 'o');
    EXPECT_EQ(parts.line.take_output(), "o");
    EXPECT_TRUE(parts.board.asked.empty());

    // The first idle read is only a look; the second, from the same place with no other access
    // between, makes it a wait.
    parts.channel.read(SerialChannel::SSR, 1);
    parts.channel.read(SerialChannel::SSR, 1);
    EXPECT_EQ(parts.board.asked, std::vector<std::string>{"input wait"});
}

// Only a poll loop waits: code that can still end by itself (a countdown,
// a timer read between two status reads) goes on, receiver off or not.
TEST(SerialChannel, RepeatedIdlePollsOutsideAPollLoopAreNoWait) {
    // The `+ 0` gives the second value the promoted type that `|` gives the first; the braced list
    // of a range-for must have a single type.
    for (const uint8_t control : {SerialChannel::SCR_TXE | SerialChannel::SCR_RXE, SerialChannel::SCR_TXE + 0}) {
        ChannelParts parts;
        parts.channel.write(SerialChannel::SCR, 1, control);
        parts.board.loop = false;
        for (int i = 0; i < 4; ++i) parts.channel.read(SerialChannel::SSR, 1);
        // Now the code counts as a poll loop, but another model is accessed before each read. That
        // includes the first, which would otherwise follow directly on the last read of the loop
        // above.
        parts.board.loop = true;
        for (int i = 0; i < 4; ++i) {
            parts.board.other_access();
            parts.channel.read(SerialChannel::SSR, 1);
        }
        EXPECT_TRUE(parts.board.asked.empty()) << int{control};
        parts.channel.read(SerialChannel::SSR, 1);
        // Only the number of requests is checked, because the text depends on the receiver: an
        // input wait when it is enabled, a lockup when it is not.
        EXPECT_EQ(parts.board.asked.size(), 1u) << "the same poll again, alone, waits";
    }
}

// Three idle reads, from 0x100, 0x200 and 0x200: only the last repeats the place of the one before
// it. With SCR_RXE clear no byte can ever end the wait, so the channel declares a lockup instead
// of asking for input.
TEST(SerialChannel, AWaitOnADisabledReceiverIsALockup) {
    ChannelParts parts;
    parts.channel.write(SerialChannel::SCR, 1, SerialChannel::SCR_TXE);
    parts.channel.read(SerialChannel::SSR, 1);
    parts.board.site = 0x200;  // another place: only a look, not yet a loop
    parts.channel.read(SerialChannel::SSR, 1);
    EXPECT_TRUE(parts.board.asked.empty());
    parts.channel.read(SerialChannel::SSR, 1);
    EXPECT_EQ(parts.board.asked, std::vector<std::string>{"waits for serial input, and the receiver is disabled"});
}

// Board time stays at 0, so what is scheduled for 0 is due at once, yet runs only when run_due()
// is called. The entry for 10 is not reached and remains as the next deadline; with nothing
// scheduled the deadline is NEVER.
TEST(Scheduler, RunsWhatIsDueInOrderAndNothingCancelled) {
    ChannelParts parts;
    std::vector<int> ran;
    EXPECT_EQ(parts.time.next_deadline(), vboard::Scheduler::NEVER);
    parts.time.schedule(0, [&] { ran.push_back(2); });
    unsigned cancelled = parts.time.schedule(0, [&] { ran.push_back(3); });
    parts.time.schedule(10, [&] { ran.push_back(4); });
    EXPECT_EQ(parts.time.next_deadline(), 0u);
    parts.time.cancel(cancelled);
    parts.time.run_due();
    EXPECT_EQ(ran, std::vector<int>{2});
    EXPECT_EQ(parts.time.next_deadline(), 10u);
}

// --- the bus ----------------------------------------------------------------------------

TEST(PeripheralBus, RoutesMasksTracesOnceAndCountsWhatNoRegisterAnswers) {
    Sample block;
    vboard::PeripheralBus bus;
    bus.attach(block, 0x40000000, 0x20, "SMP");
    std::vector<std::string> traced;
    bus.observe([&](const vboard::BusAccess &access) { traced.push_back(vboard::format_access(access)); });

    // The value is wider than the access: only 0x5678 reaches CTL, and the trace shows the masked
    // value too.
    bus.write(0x40000000, 2, 0x12345678);
    EXPECT_EQ(bus.read(0x40000000, 4), 0x5678u) << "masked to the access's width";
    // Two ways to go unanswered: a gap inside the attached block, and an address outside any
    // block. Both read 0, are traced as unhandled and are counted.
    EXPECT_EQ(bus.read(0x40000010, 4), 0u);
    EXPECT_EQ(bus.read(0x50000000, 1), 0u);
    // A peek is not an access: it leaves no line in the trace below and does not count.
    EXPECT_EQ(bus.peek(0x40000004, 4), 0x12345678u);
    // The number of digits follows the width: four for 2 bytes, eight for 4, two for 1.
    EXPECT_EQ(traced, (std::vector<std::string>{"w 2 0x40000000 0x5678", "r 4 0x40000000 0x00005678",
                                                "r 4 0x40000010 0x00000000 unhandled",
                                                "r 1 0x50000000 0x00 unhandled"}));
    EXPECT_EQ(bus.unhandled_accesses(), 2u);
    // The bus takes off the block's base, 0x40000000, and looks up offset 0x0D, then puts the name
    // given to attach() in front. Where no register answers the result is empty, without even that
    // prefix.
    EXPECT_EQ(bus.register_name(0x4000000D, 1, false), "SMP.DATA1");
    EXPECT_EQ(bus.register_name(0x40000010, 4, false), "");
}

}  // namespace
