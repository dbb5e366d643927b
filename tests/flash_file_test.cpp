// vboard --flash FILE: the flash lives in a file, so that what was
// programmed into it is there when the board starts again.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "address_map.h"
#include "board_fixture.h"
#include "flash_file.h"
#include "image.h"
#include "program_run.h"
#include "temporary_directory.h"

namespace {

using testing_support::ProgramRun;
using testing_support::run_program;

// A file that cannot be opened gives an empty vector, not an error, so callers notice a missing
// file by its size or contents.
std::vector<uint8_t> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held. The stream is a temporary, closed at the end of the statement,
// so the bytes are written out before a board is started on the file.
void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

TEST(FlashFile, AProgramFlashedTodayBootsTomorrow) {
    testing_support::TemporaryDirectory dir;
    const std::string path = dir / "flash.bin";
    const uint32_t marker = *vboard::Image::load(FLASH_ROUTINES_ELF).symbol("program_marker");
    char go[64];
    // Bit 0 of the address marks Thumb code, the only kind a Cortex-M core runs.
    std::snprintf(go, sizeof go, "g %x 80000\r", marker | 1);

    ProgramRun first = run_program({"--flash", path, "--load", FLASH_ROUTINES_ELF, testing_support::firmware_path()}, go);
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<uint8_t> file = file_bytes(path);
    // Stops the test here on a short file, since the checks below index into it. Flash address and
    // file offset are the same number, with the trailer after the flash.
    ASSERT_EQ(file.size(), chip::FLASH_SIZE + vboard::FlashFile::TRAILER_BYTES);
    EXPECT_EQ(file[0x80000], 0xDE);
    EXPECT_EQ(file[0x80001], 0xC0);
    // The monitor's own image is in it too, as the first run booted it.
    const auto &image = testing_support::firmware_image().segments().front();
    EXPECT_TRUE(std::equal(image.bytes.begin(), image.bytes.end(), file.begin() + image.address));

    // Neither --load nor the g command this time, so the marker can only come from the file. Bytes
    // DE C0 read as the little-endian half-word c0de, and the erased half-word above it gives
    // ffff: ffffc0de.
    ProgramRun second = run_program({"--flash", path, testing_support::firmware_path()}, "iw 80000\r");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("Port 00080000 -> ffffc0de"), std::string::npos) << second.out;
}

TEST(FlashFile, OneOfTheWrongSizeOrDamagedIsRefusedAndKept) {
    testing_support::TemporaryDirectory dir;
    std::vector<uint8_t> damaged = vboard::FlashFile::encode(std::vector<uint8_t>(chip::FLASH_SIZE, 0xFF));
    // The size and trailer stay right and one erased byte goes from FF to 00, so only the CRC can
    // give it away.
    damaged[0x100] = 0;
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *why;
    } cases[] = {
        {"short.bin", std::vector<uint8_t>(10),
         "is 10 bytes, not a flash file of 1048592 (the 1 MiB flash and a 16-byte trailer)"},
        {"raw.bin", std::vector<uint8_t>(chip::FLASH_SIZE + 16, 0xFF), "has no flash file's trailer"},
        {"damaged.bin", damaged, "is damaged: its contents do not match their CRC"},
    };
    for (const auto &bad : cases) {
        const std::string path = dir / bad.name;
        write_file(path, bad.bytes);
        ProgramRun run = run_program({"--flash", path, testing_support::firmware_path()}, "");
        EXPECT_EQ(run.status, 1) << bad.name;
        EXPECT_EQ(run.err, "vboard: " + path + ": " + bad.why + "\n") << bad.name;
        // A refused file must come through byte for byte, as it may be the user's only copy.
        EXPECT_EQ(file_bytes(path), bad.bytes) << bad.name;
    }
}

}  // namespace
