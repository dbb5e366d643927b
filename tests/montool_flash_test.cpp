// montool flash and erase as users meet them: build/montool on the virtual
// board's pseudo-terminal in realtime, files programmed into sectors above
// the monitor and read back byte for byte, on a clean line and on one that
// loses bytes; and the monitor's own sector refused before anything is sent.
#include <gtest/gtest.h>

#include "hex_text.h"
#include "montool_session.h"

namespace {

using namespace testing_support;

constexpr uint32_t SMALL_SECTOR = 0x4000;  // the 16 KiB sector above the monitor's
constexpr uint32_t SMALL_SECTOR_SIZE = 0x4000;

class MontoolFlash : public MontoolOnPty {
protected:
    // The whole small sector as the target holds it.
    std::string small_sector() {
        std::string path = temp_path("sector_back.bin");
        auto saved = tool({"save", "4000", "4000", path});
        EXPECT_EQ(saved.status, 0) << saved.err;
        return read_file(path);
    }
};

TEST_F(MontoolFlash, AFileGoesIntoItsSectorAndTheRestOfTheSectorIsKeptOrErased) {
    const std::string first = as_string(random_bytes(3001, 1)), second = as_string(random_bytes(100, 2));
    auto flashed = tool({"--json", "flash", test_file("first.bin", first), "--at", "4801", "--verify"});
    ASSERT_EQ(flashed.status, 0) << flashed.err;
    EXPECT_EQ(json_number(flashed.out, "sectors_erased"), 1);
    EXPECT_EQ(json_number(flashed.out, "sectors_kept"), 0) << "the sector was erased around the file";
    std::string expected(SMALL_SECTOR_SIZE, '\xFF');
    expected.replace(0x801, first.size(), first);
    EXPECT_EQ(small_sector(), expected);

    // The same again: nothing to do.
    auto again = tool({"--json", "flash", test_file("first.bin", first), "--at", "4801"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(json_number(again.out, "sectors_skipped"), 1);
    EXPECT_EQ(json_number(again.out, "sectors_erased"), 0);

    // Another file in the same sector: what the first left is read back and kept.
    auto beside = tool({"--json", "flash", test_file("second.bin", second), "--at", "6000", "--verify"});
    ASSERT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(json_number(beside.out, "sectors_kept"), 1);
    expected.replace(0x2000, second.size(), second);
    EXPECT_EQ(small_sector(), expected);

    auto erased = tool({"erase", "4000", "4000"});
    ASSERT_EQ(erased.status, 0) << erased.err;
    EXPECT_NE(erased.err.find("montool: erased 1 sector (0x00004000-0x00007fff)"), std::string::npos) << erased.err;
    auto after = tool({"exec", "dw 4800 4803"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, word_dump_line(0x4800, {0xFFFFFFFF}));
}

TEST_F(MontoolFlash, AnElfInFlashRunsWithGo) {
    // At the monitor's own rate, where the test above runs at the faster
    // transfer rate: the flash stub's waits follow the rate in use.
    auto flashed = tool({"--transfer-baud", "line", "flash", FLASH_STORE_ARGUMENT_ELF, "--verify", "--go", "1234"});
    ASSERT_EQ(flashed.status, 0) << flashed.err;
    EXPECT_NE(flashed.err.find("montool: flashed "), std::string::npos) << flashed.err;
    // The routine runs from flash and returns to the monitor.
    auto after = tool({"exec", "dw 1fff0000 1fff0003"});
    EXPECT_EQ(after.status, 0) << after.err;
}

class MontoolFlashOnAFaultyLine : public MontoolOnPty {
protected:
    MontoolFlashOnAFaultyLine()
        : MontoolOnPty({"--crystal", FAST_CRYSTAL, "--garble-received", "150", "--drop-sent", "700"}) {}
};

TEST_F(MontoolFlashOnAFaultyLine, DamagedFramesAreSentAgainAndTheFlashEndsUpAsTheFile) {
    // In the small sector, so that its CRC checks are few.
    const std::string data = as_string(random_bytes(1024, 3));
    const std::string file = test_file("faulty_flash.bin", data);
    auto flashed = tool({"--json", "--timeout", "1000", "flash", file, "--at", "4000", "--verify"});
    ASSERT_EQ(flashed.status, 0) << flashed.err;
    EXPECT_GT(json_number(flashed.out, "resends"), 0) << "the faults were not met";
    std::string path = temp_path("faulty_flash_back.bin");
    auto saved = tool({"--timeout", "1000", "save", "4000", "400", path});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(read_file(path), data);
}

// Refused before the port is even opened: there is none here.
TEST(MontoolFlashRefusal, TheMonitorsSectorAndWhatIsNoFlashAreRefusedWithStatus2) {
    const std::string file = test_file("small.bin", "\x01\x02\x03\x04");
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"flash", FLASH_ROUTINE_ELF},
         "runs over the monitor's own sector 0x00000000-0x00003fff, which montool never erases or writes; nothing "
         "sent"},
        {{"flash", file, "--at", "3ffe"}, "0x00003ffe-0x00004001 runs over the monitor's own sector"},
        {{"flash", STORE_ARGUMENT_ELF}, "is not in the flash (0x00000000-0x000fffff)"},
        {{"erase", "0", "4000"}, "erase: 0x00000000-0x00003fff runs over the monitor's own sector"},
        {{"erase", "20000", "100"}, "erase: 0x00020000 and 0x00000100 are not whole sectors"},
        {{"--method", "commands", "flash", file, "--at", "20000"}, "--method commands cannot"},
    };
    for (const auto &refused : cases) {
        std::vector<std::string> words = {"--port", "/nonexistent/port"};
        words.insert(words.end(), refused.words.begin(), refused.words.end());
        ProgramRun run = run_montool(words);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(refused.message), std::string::npos) << run.err;
    }
}

}  // namespace
