/*
 * Works out which format a program file has, reads files from disk, and turns a raw image into a
 * program of one segment. guess_format looks for the ELF magic first, then at the path's ending,
 * then at the first characters. Reading goes through a FileDescriptor, so the file is closed on
 * return and on a throw alike.
 */
#include "program_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace common {

namespace {

// Owns the descriptor until destruction. Copying is deleted because two owners would close the
// same number twice. When the constructor throws, the destructor does not run, so close is not
// called with -1.
class FileDescriptor {
public:
    explicit FileDescriptor(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw FileError(std::string("cannot open: ") + std::strerror(errno));
    }
    ~FileDescriptor() { ::close(fd_); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string lower_case(std::string_view text) {
    std::string lower(text);
    // tolower is undefined for negative values other than EOF, so the character goes through
    // unsigned char first.
    for (auto &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower;
}

std::optional<FileFormat> format_of_ending(std::string_view path) {
    auto dot = path.rfind('.');
    // A slash after the last dot means the dot belongs to a directory: build.elf/image has no
    // ending.
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return std::nullopt;
    const std::string ending = lower_case(path.substr(dot + 1));
    for (const char *name : {"elf", "axf", "out"}) {
        if (ending == name) return FileFormat::ELF;
    }
    for (const char *name : {"hex", "ihex", "ihx"}) {
        if (ending == name) return FileFormat::IHEX;
    }
    for (const char *name : {"srec", "s19", "s28", "s37", "mot"}) {
        if (ending == name) return FileFormat::SREC;
    }
    if (ending == "bin" || ending == "raw") return FileFormat::BINARY;
    return std::nullopt;
}

}  // namespace

std::optional<FileFormat> format_by_name(std::string_view name) {
    if (name == "elf") return FileFormat::ELF;
    if (name == "ihex" || name == "hex") return FileFormat::IHEX;
    if (name == "srec") return FileFormat::SREC;
    if (name == "bin") return FileFormat::BINARY;
    return std::nullopt;
}

FileFormat guess_format(std::string_view path, std::span<const uint8_t> contents) {
    auto starts = [&](size_t at, auto test) { return contents.size() > at && test(contents[at]); };
    // The literal is in two parts because E is a hex digit and would otherwise be read into the
    // \x7f escape.
    if (contents.size() >= 4 && std::memcmp(contents.data(), "\x7f" "ELF", 4) == 0) return FileFormat::ELF;
    if (auto by_ending = format_of_ending(path)) return *by_ending;
    const auto hex = [](uint8_t ch) { return std::isxdigit(ch) != 0; };
    if (starts(0, [](uint8_t ch) { return ch == ':'; }) && starts(1, hex) && starts(2, hex)) return FileFormat::IHEX;
    if (starts(0, [](uint8_t ch) { return ch == 'S'; }) && starts(1, [](uint8_t ch) { return ch >= '0' && ch <= '9'; }) &&
        starts(2, hex)) {
        return FileFormat::SREC;
    }
    return FileFormat::BINARY;
}

ProgramFile read_binary(std::span<const uint8_t> file, uint32_t address, const SegmentCheck &check) {
    if (file.empty()) {
        throw FileError("empty file, nothing to load");
    }
    // The view refers to the caller's bytes, so both checks can refuse the placement before the
    // copy is made.
    const SegmentView whole{"the image", address, file};
    if (check) check({&whole, 1});
    check_apart({&whole, 1});
    ProgramFile program;
    program.segments.push_back({address, {file.begin(), file.end()}});
    return program;
}

std::vector<uint8_t> read_whole_file(const std::string &path, uint64_t max_bytes) {
    FileDescriptor file(path);
    struct stat status{};
    // Opening a directory read-only succeeds on POSIX systems, so it is refused here, ahead of the
    // read.
    if (::fstat(file.get(), &status) == 0 && S_ISDIR(status.st_mode)) {
        throw FileError("is a directory");
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[64 * 1024];
    for (;;) {
        ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0) {
            // A signal interrupted the call before it read anything, so it is simply repeated.
            if (errno == EINTR) continue;
            throw FileError(std::string("cannot read: ") + std::strerror(errno));
        }
        if (got == 0) {
            return bytes;
        }
        // Tested before the insert, so bytes never grows past max_bytes; a file of exactly that
        // size passes.
        if (bytes.size() + static_cast<size_t>(got) > max_bytes) {
            throw FileError("larger than any memory of the board");
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
}

}  // namespace common
