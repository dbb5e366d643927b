// The chip's address map is written once, for the board and the host tool;
// the firmware's link script states its memories on its own. They must
// agree, or the firmware links for memory the board does not have.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "address_map.h"
#include "board_fixture.h"

namespace {

struct LinkedMemory {
    uint64_t origin = 0, length = 0;
};

// "ROM (rx)  : ORIGIN = 0x00000000, LENGTH = 128K" from the MEMORY block.
LinkedMemory linked(const std::string &script, const std::string &name) {
    std::smatch found;
    const std::regex line(name + R"(\s*\([a-z]*\)\s*:\s*ORIGIN\s*=\s*(0x[0-9A-Fa-f]+)\s*,\s*LENGTH\s*=\s*(\d+)([KM]?))");
    if (!std::regex_search(script, found, line)) {
        ADD_FAILURE() << "no memory " << name << " in the link script";
        return {};
    }
    const uint64_t unit = found[3] == "K" ? 1024 : found[3] == "M" ? 1024 * 1024 : 1;
    return {std::stoull(found[1], nullptr, 16), std::stoull(found[2]) * unit};
}

TEST(AddressMap, AgreesWithTheFirmwaresLinkScript) {
    std::ifstream file(LINK_SCRIPT);
    std::stringstream text;
    text << file.rdbuf();
    const LinkedMemory rom = linked(text.str(), "ROM"), ram = linked(text.str(), "RAM");
    EXPECT_EQ(rom.origin, chip::FLASH_BASE);
    EXPECT_LE(rom.length, chip::FLASH_SIZE);
    EXPECT_EQ(ram.origin, chip::SRAM_BASE);
    EXPECT_EQ(ram.length, chip::SRAM_SIZE);
    // The monitor fits the sector that montool refuses to touch.
    EXPECT_EQ(chip::MONITOR_SECTOR.base, chip::FLASH_BASE);
    for (const auto &segment : testing_support::firmware_image().segments()) {
        if (segment.address < chip::SRAM_BASE) {
            EXPECT_LE(segment.address + segment.bytes.size(), chip::MONITOR_SECTOR.end());
        }
    }
    // The stack the image starts on is the top of SRAM as the map has it.
    EXPECT_EQ(testing_support::symbol("_main_stack"), chip::SRAM_BASE + chip::SRAM_SIZE);
}

}  // namespace
