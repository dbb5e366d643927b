// Reads through the monitor's own commands on a line that loses bytes of
// what the monitor sends: a dump line that lost any byte is known by its
// length and asked for again, alone or with its neighbours, as often as the
// loss seen makes sense of, and a line too bad for that is given up soon,
// naming the range.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "line_loss.h"
#include "montool_session.h"

namespace {

using namespace testing_support;
using ::testing::HasSubstr;

struct LossCase {
    const char *name;
    size_t expected, received;  // one reply's characters
    unsigned retries;
    unsigned at_least, at_most;
};

class LineLossRetries : public ::testing::TestWithParam<LossCase> {};

// 66 characters: one word dump line and its line end.
TEST_P(LineLossRetries, GrowWithTheLossSeenWithinTheirBounds) {
    const LossCase &loss = GetParam();
    montool::LineLoss line;
    line.note(loss.expected, loss.received);
    const unsigned retries = line.retries_for(66, loss.retries);
    EXPECT_GE(retries, loss.at_least);
    EXPECT_LE(retries, loss.at_most);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineLossRetries,
    ::testing::Values(LossCase{"CleanLineKeepsTheRetriesGiven", 1000, 1000, 5, 5, 5},
                      LossCase{"NothingCountedYet", 0, 0, 5, 5, 5},
                      // A line gets through about 1 time in 4: enough tries
                      // that one still fails by chance about once in a billion.
                      LossCase{"OneInFifty", 5000, 4900, 5, 60, 75},
                      LossCase{"OneInThirtyHitsTheCeiling", 3000, 2900, 5, 100, 100},
                      // Hardly a line in 20 gets through: more tries would
                      // only put off the failure.
                      LossCase{"OneInTenIsHopeless", 1000, 900, 5, 5, 5},
                      LossCase{"NoRetriesStayNone", 5000, 4900, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// One byte in 50 of the board's output lost, at 153,600 bit/s: a save and a
// verify through the stub each read the RAM the stub borrows with word
// dumps first and write it back with modify walks after. Both complete, the
// file is the source byte for byte, and what the borrowed RAM held before
// is there again. 4 KiB is enough to meet the faults many times over
// (montool_bench times 16 KiB), and keeps the test well inside its time
// limit in the sanitizer's build.
class MontoolOnAOneInFiftyOutput : public MontoolOnPty {
protected:
    MontoolOnAOneInFiftyOutput() : MontoolOnPty({"--crystal", FAST_CRYSTAL, "--drop-sent", "50"}) {}
};

TEST_F(MontoolOnAOneInFiftyOutput, SaveAndVerifyCompleteIntactAndPutTheBorrowedRamBack) {
    const auto data = random_bytes(4 * 1024, 52), below_stack = random_bytes(3 * 1024, 53);
    const std::string input = test_file("fifty_out.bin", as_string(data)), output = temp_path("fifty_out_back.bin");
    const std::string held = test_file("fifty_held.bin", as_string(below_stack)), held_back = temp_path("fifty_held_back.bin");
    // Below the monitor's stack, where the stub goes for a transfer
    // elsewhere; the loads put theirs out of the way, since a load keeps
    // the RAM its stub used.
    ASSERT_EQ(tool({"--stub-at", "20008000", "load", held, "--at", "2000f000"}).status, 0);
    ASSERT_EQ(tool({"--stub-at", "20008000", "load", input, "--at", "1fff0000"}).status, 0);

    // Each reads the borrowed RAM dump line by dump line, most lines more
    // than once: about 40 s here, twice that in the sanitizer's build.
    auto saved = run_montool(on_the_board({"--json", "save", "1fff0000", "1000", output}), 240s);
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_GT(json_number(saved.out, "resends"), 0) << "the faults were not met";
    EXPECT_EQ(read_file(output), as_string(data));
    auto verified = run_montool(on_the_board({"verify", input, "--at", "1fff0000"}), 240s);
    EXPECT_EQ(verified.status, 0) << verified.err;

    auto kept = tool({"--method", "commands", "save", "2000f000", "c00", held_back});
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(read_file(held_back), as_string(below_stack));
}

// One byte in ten lost: hardly a dump line comes whole. The save gives up
// within seconds, naming the range it could not read (and the loss, when a
// dump's command got through to show it), and is no lockup (4) and no
// missing monitor (3).
class MontoolOnAOneInTenOutput : public MontoolOnPty {
protected:
    MontoolOnAOneInTenOutput() : MontoolOnPty({"--crystal", FAST_CRYSTAL, "--drop-sent", "10"}) {}
};

TEST_F(MontoolOnAOneInTenOutput, SaveGivesUpNamingTheRange) {
    auto saved = run_montool(on_the_board({"save", "1fff0000", "4000", temp_path("one_in_ten.bin")}), 60s);
    EXPECT_EQ(saved.status, 1) << saved.err;
    EXPECT_TRUE(std::regex_search(
        saved.err, std::regex("^montool: reading 0x[0-9a-f]{8} to 0x[0-9a-f]{8} failed [0-9]+ times; giving up(: the "
                              "monitor's output loses about 1 character in [0-9]+)?\n$")))
        << saved.err;
}

}  // namespace
