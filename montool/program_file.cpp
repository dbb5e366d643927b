/*
 * Loads a file into a memory image and writes an image back out, leaving the parsing and layout of
 * ELF, Intel HEX and S-records to their own functions. Reading keeps a fixed order: the bytes are
 * taken in whole, the format is settled, the content is parsed or wrapped, and the image is
 * normalised and only then moved. A file that cannot be opened, or an image left without segments,
 * ends in a Failure that names the path.
 */
#include "program_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "exit_status.h"
#include "hex_text.h"

namespace montool {

namespace {

std::vector<uint8_t> read_whole(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw Failure(ExitStatus::FAILED, path + ": cannot read");
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string_view as_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// Takes the first segment as the lowest, so the segments must already be in address order. With
// segments at 0x1000 and 0x1400 and `at` 0x8000, they land at 0x8000 and 0x8400, and an entry of
// 0x1010 becomes 0x8010. The unsigned arithmetic wraps, so the order of subtracting and adding
// does no harm.
void move_to(MemoryImage &image, uint32_t at) {
    if (image.segments.empty()) return;
    uint32_t lowest = image.segments.front().address;
    for (auto &segment : image.segments) segment.address = segment.address - lowest + at;
    if (image.entry) image.entry = *image.entry - lowest + at;
}

}  // namespace

std::optional<FileFormat> format_by_name(std::string_view name) {
    if (name == "elf") return FileFormat::ELF;
    if (name == "ihex" || name == "hex") return FileFormat::IHEX;
    if (name == "srec") return FileFormat::SREC;
    if (name == "bin") return FileFormat::BINARY;
    return std::nullopt;
}

FileFormat guess_format(const std::string &path, std::span<const uint8_t> contents) {
    std::string_view start = as_text(contents.first(std::min<size_t>(contents.size(), 4)));
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the \x7f escape.
    if (start == "\x7f" "ELF") return FileFormat::ELF;
    // The search covers the whole path, so for "a.d/prog" the extension is "d/prog", which matches
    // nothing below and leaves the choice to the first bytes.
    auto dot = path.rfind('.');
    std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
    for (auto &ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (extension == "hex" || extension == "ihex" || extension == "ihx") return FileFormat::IHEX;
    if (extension == "srec" || extension == "s19" || extension == "s28" || extension == "s37" ||
        extension == "mot") {
        return FileFormat::SREC;
    }
    if (extension == "elf" || extension == "axf") return FileFormat::ELF;
    if (extension == "bin" || extension == "raw") return FileFormat::BINARY;
    if (!start.empty() && start[0] == ':') return FileFormat::IHEX;
    if (start.size() >= 2 && start[0] == 'S' && start[1] >= '0' && start[1] <= '9') return FileFormat::SREC;
    return FileFormat::BINARY;
}

MemoryImage read_program(const std::string &path, std::optional<FileFormat> format, std::optional<uint32_t> at) {
    std::vector<uint8_t> contents = read_whole(path);
    FileFormat kind = format.value_or(guess_format(path, contents));
    MemoryImage image;
    switch (kind) {
    case FileFormat::ELF: image = read_elf(path, contents); break;
    case FileFormat::IHEX: image = read_intel_hex(path, as_text(contents)); break;
    case FileFormat::SREC: image = read_srecords(path, as_text(contents)); break;
    case FileFormat::BINARY:
        if (!at) throw Failure(ExitStatus::USAGE, path + ": a raw binary needs --at ADDR");
        image.segments.push_back({*at, std::move(contents)});
        break;
    }
    image.normalise(path);
    if (image.segments.empty()) throw Failure(ExitStatus::FAILED, path + ": holds no data to load");
    // A raw binary was already placed at `at` when its segment was made.
    if (at && kind != FileFormat::BINARY) move_to(image, *at);
    return image;
}

void write_program(const std::string &path, FileFormat format, const MemoryImage &image) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw Failure(ExitStatus::FAILED, path + ": cannot write");
    switch (format) {
    case FileFormat::IHEX: file << write_intel_hex(image); break;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the
    // header.
    case FileFormat::SREC: file << write_srecords(image, path.substr(path.rfind('/') + 1)); break;
    case FileFormat::BINARY:
        for (const auto &segment : image.segments) {
            file.write(reinterpret_cast<const char *>(segment.bytes.data()),
                       static_cast<std::streamsize>(segment.bytes.size()));
        }
        break;
    case FileFormat::ELF: throw Failure(ExitStatus::USAGE, "saving as ELF is not offered; use bin, ihex or srec");
    }
    // Flushing brings out errors still hidden in the buffer, such as a full disk; a failed earlier
    // write also shows here, because the stream stays in its failed state.
    if (!file.flush()) throw Failure(ExitStatus::FAILED, path + ": write failed");
}

}  // namespace montool
