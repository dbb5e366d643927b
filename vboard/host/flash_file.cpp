/*
 * Keeps the board's flash in a file across runs. Construction either decodes an existing file into
 * the power-on flash or writes a first file from the current flash, and only then subscribes to
 * flash changes. A change marks the contents dirty and tries a throttled save, which reads the
 * whole flash, encodes it and replaces the file. A failed save leaves the mark set, so a later
 * call tries again.
 */
#include "board_memory.h"
#include "flash_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "address_map.h"

namespace vboard {

namespace {

constexpr char MAGIC[8] = {'v', 'b', 'o', 'a', 'r', 'd', 'F', 'L'};
constexpr auto SAVE_INTERVAL = std::chrono::seconds(1);

uint32_t crc_of(std::span<const uint8_t> bytes) { return static_cast<uint32_t>(crc32_z(0, bytes.data(), bytes.size())); }

void put_le(std::vector<uint8_t> &into, uint32_t value) {
    for (int i = 0; i < 4; ++i) into.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t get_le(std::span<const uint8_t> bytes) {
    // The top byte is made unsigned before the shift: as a promoted int, 0x80 or more shifted by
    // 24 would not fit.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// All of it, or an error; a short write is retried from where it stopped.
bool write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t done = ::write(fd, bytes.data(), bytes.size());
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        bytes = bytes.subspan(static_cast<size_t>(done));
    }
    return true;
}

}  // namespace

std::vector<uint8_t> FlashFile::encode(std::span<const uint8_t> contents) {
    std::vector<uint8_t> file(contents.begin(), contents.end());
    // This order fixes the trailer's offsets: the mark at 0, the CRC at 8, the length at 12, where
    // decode looks for them.
    file.insert(file.end(), std::begin(MAGIC), std::end(MAGIC));
    put_le(file, crc_of(contents));
    put_le(file, static_cast<uint32_t>(contents.size()));
    return file;
}

std::vector<uint8_t> FlashFile::decode(std::span<const uint8_t> file, std::string &why) {
    // Checked first, so that the slices and trailer offsets below stay within the file.
    if (file.size() != chip::FLASH_SIZE + TRAILER_BYTES) {
        why = "is " + std::to_string(file.size()) + " bytes, not a flash file of " +
              std::to_string(chip::FLASH_SIZE + TRAILER_BYTES) + " (the 1 MiB flash and a 16-byte trailer)";
        return {};
    }
    const auto contents = file.first(chip::FLASH_SIZE), trailer = file.subspan(chip::FLASH_SIZE);
    if (!std::equal(std::begin(MAGIC), std::end(MAGIC), trailer.begin()) ||
        get_le(trailer.subspan(12)) != chip::FLASH_SIZE) {
        why = "has no flash file's trailer";
        return {};
    }
    if (get_le(trailer.subspan(8)) != crc_of(contents)) {
        why = "is damaged: its contents do not match their CRC";
        return {};
    }
    return {contents.begin(), contents.end()};
}

FlashFile::FlashFile(std::string path, Board &board) : path_(std::move(path)), board_(board) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        // Only a missing file is made anew; one that exists but cannot be opened is an error.
        if (errno != ENOENT) throw std::runtime_error(path_ + ": " + std::strerror(errno));
        // First use: the flash as the image made it.
        if (std::string error = write(vboard::read_memory(board_, chip::FLASH_BASE, chip::FLASH_SIZE)); !error.empty()) {
            throw std::runtime_error(error);
        }
    } else {
        std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string why;
        std::vector<uint8_t> contents = decode(file, why);
        if (contents.empty()) throw std::runtime_error(path_ + ": " + why);
        board_.set_power_on_flash(std::move(contents));
    }
    board_.on_flash_change([this] {
        dirty_ = true;
        save(false);
    });
}

std::string FlashFile::save(bool now) {
    // A change made outside run() (a debugger's load between runs) is
    // only seen here.
    if (board_.flash().take_changes()) dirty_ = true;
    if (!dirty_) return "";
    // Too early to write, but dirty_ stays set: after a save at 0 s, a change at 0.4 s waits for
    // the first call from 1 s on, or for save(true).
    if (!now && std::chrono::steady_clock::now() - last_save_ < SAVE_INTERVAL) return "";
    std::string error = write(vboard::read_memory(board_, chip::FLASH_BASE, chip::FLASH_SIZE));
    if (error.empty()) dirty_ = false;
    return error;
}

std::string FlashFile::write(std::span<const uint8_t> contents) {
    // Stamped before the attempt, so failing saves are held to the same interval.
    last_save_ = std::chrono::steady_clock::now();
    const std::string temporary = path_ + ".new";
    const std::vector<uint8_t> file = encode(contents);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return temporary + ": " + std::strerror(errno);
    // Synced before the rename, so the old file is not replaced by one whose bytes have not been
    // flushed.
    const bool written = write_all(fd, file) && ::fsync(fd) == 0;
    // Kept here because close may change errno.
    const int error = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path_.c_str()) != 0) {
        const std::string why = path_ + ": cannot save the flash: " + std::strerror(written ? errno : error);
        ::unlink(temporary.c_str());
        return why;
    }
    return "";
}

}  // namespace vboard
