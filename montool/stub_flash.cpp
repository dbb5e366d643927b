#include "stub_flash.h"

#include "flash_interface.h"
#include "hex_text.h"
#include "stub_frames.h"

namespace montool {

namespace {

using namespace stub_protocol;

// The longest a command may take on the chip: both halves of a large
// sector at three times their typical erase time, or the maximum program
// time of each half-word.
constexpr uint64_t ERASE_LONGEST_US = 3 * 2 * chip::flash::LARGE_SECTOR_ERASE_NS / 1000;
constexpr uint64_t PROGRAM_LONGEST_US_PER_HALFWORD = chip::flash::PROGRAM_LIMIT_NS / 1000;

std::string program_frame(uint32_t destination, uint16_t length, uint32_t source) {
    std::string frame = frame_header(PROGRAM, destination, length);
    const uint8_t data[4] = {static_cast<uint8_t>(source), static_cast<uint8_t>(source >> 8),
                             static_cast<uint8_t>(source >> 16), static_cast<uint8_t>(source >> 24)};
    frame.append(reinterpret_cast<const char *>(data), sizeof data);
    const uint32_t crc = crc32_of(data);
    for (int i = 0; i < 4; ++i) frame += static_cast<char>(crc >> (8 * i));
    return frame;
}

}  // namespace

uint32_t StubFlash::command(const std::string &frame, uint64_t longest_us, const char *what, uint32_t address) {
    stub_.begin();
    // The wait, as characters of the line at the rate it runs now.
    const size_t busy_characters = static_cast<size_t>(longest_us * line_.bit_rate() / 20'000'000);
    for (unsigned failures = 0;; ++failures) {
        line_.send_raw(frame);
        auto answer = line_.read_exactly(1 + 4, frame.size() + busy_characters);
        if (answer && (*answer)[0] == static_cast<char>(ACK)) return little_endian_word(answer->substr(1));
        line_.count_resend();
        // A frame that lost a byte leaves the stub waiting for its rest,
        // maybe for longer than the line's quiet time: sent again at once,
        // it would only finish the broken one. Bytes that are never a sync
        // byte finish it instead (its header's or its own CRC fails, so
        // nothing runs for it).
        if (!answer) line_.send_raw(std::string(frame.size(), '\0'));
        line_.discard_until_quiet();
        if (failures >= line_.settings().retries) {
            throw Failure(ExitStatus::FAILED, std::string(what) + " " + common::hex32(address) +
                                                  " through the loader stub got no answer " +
                                                  std::to_string(failures + 1) + " times; giving up");
        }
    }
}

void StubFlash::erase(const chip::Sector &sector) {
    const uint32_t result =
        command(frame_header(SECTOR_ERASE, sector.base, 0), ERASE_LONGEST_US, "erasing the sector at", sector.base);
    if (result != FLASH_DONE) {
        throw Failure(ExitStatus::FAILED, "erasing the sector at " + common::hex32(sector.base) + " failed at " +
                                              common::hex32(result) + " (the flash ran out of time)");
    }
}

void StubFlash::program(uint32_t address, std::span<const uint8_t> bytes) {
    for (size_t offset = 0; offset < bytes.size(); offset += BUFFER_BYTES) {
        const auto piece = bytes.subspan(offset, std::min<size_t>(BUFFER_BYTES, bytes.size() - offset));
        const uint32_t at = address + static_cast<uint32_t>(offset);
        stub_.write(buffer_, piece, nullptr);
        const uint32_t result =
            command(program_frame(at, static_cast<uint16_t>(piece.size()), buffer_),
                    piece.size() / 2 * PROGRAM_LONGEST_US_PER_HALFWORD, "programming", at);
        if (result != FLASH_DONE) {
            throw Failure(ExitStatus::FAILED, "programming the flash failed at " + common::hex32(result) +
                                                  " (a bit there cannot go from 0 to 1 without an erase)");
        }
    }
}

bool StubFlash::blank(uint32_t address, uint32_t length) {
    return command(frame_header(BLANK_CHECK, address, static_cast<uint16_t>(length)), length, "checking", address) ==
           FLASH_DONE;
}

}  // namespace montool
