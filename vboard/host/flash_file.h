// The board's flash kept in a file, so that a program flashed today boots
// tomorrow: the contents come from the file when it exists, and are made
// from the image when it does not; they go back to it while the board runs
// (at most once a second) and when it ends.
//
// The file is the flash's 1 MiB as they lie from address 0, then a trailer
// of 16 bytes: "vboardFL", the CRC-32 of the contents and their length,
// little-endian. A file of another length, or whose CRC does not match, is
// refused. Each save writes a new file beside it and renames it over the
// old one, so a board killed while it saves leaves the old file whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "board.h"

namespace vboard {

class FlashFile {
public:
    static constexpr uint32_t TRAILER_BYTES = 16;

    // Throws std::runtime_error naming the file for one that cannot be
    // read, has the wrong size or is damaged, or cannot be made.
    FlashFile(std::string path, Board &board);
    FlashFile(const FlashFile &) = delete;
    FlashFile &operator=(const FlashFile &) = delete;

    // Writes the contents back if they changed since the last save; now
    // regardless of the last save's time. "" or what went wrong.
    std::string save(bool now);

    // The file's bytes for given contents, and the contents of file bytes
    // (empty if they are no flash file), for the tests and the tool.
    static std::vector<uint8_t> encode(std::span<const uint8_t> contents);
    static std::vector<uint8_t> decode(std::span<const uint8_t> file, std::string &why);

private:
    std::string write(std::span<const uint8_t> contents);

    std::string path_;
    Board &board_;
    bool dirty_ = false;
    std::chrono::steady_clock::time_point last_save_{};
};

}  // namespace vboard
