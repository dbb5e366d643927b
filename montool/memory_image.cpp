/*
 * Reads ELF, Intel HEX, S-record or raw binary files into address-sorted segments, and writes them
 * out again in all but ELF. A read goes through the format's reader, then normalise, then move_to
 * if an address was given; move_to relies on the order normalise leaves. The end of the address
 * space is checked in the reader's callback, while joining and again on the move, which can push a
 * good segment out.
 */
#include "memory_image.h"

#include <algorithm>
#include <fstream>

#include "exit_status.h"
#include "hex_text.h"
#include "output_file.h"

namespace montool {

namespace {

// More than the chip's whole address space holds in any of the formats.
constexpr uint64_t MAX_FILE_BYTES = uint64_t{1} << 33;

// A view of the same memory, not a copy, so the bytes have to outlive it.
std::string_view as_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// One past the last address; a segment may end exactly here, so the checks use > and not >=.
constexpr uint64_t ADDRESS_SPACE_END = uint64_t{1} << 32;

// Data past the end of the address space is a range outside the map, as
// any other: refused as the user's to correct, whatever its length. It is
// said in bytes, as a range would end past 32 bits.
[[noreturn]] void past_the_end(const std::string &source, uint64_t begin, uint64_t end) {
    throw Failure(ExitStatus::USAGE, source + ": " + std::to_string(end - begin) + " bytes at " +
                                         common::hex32(static_cast<uint32_t>(begin)) +
                                         " run past the end of the address space; nothing sent");
}

// Keeps the distances between segments: those at 0x1000 and 0x1800, moved to 0x20000000, land at
// 0x20000000 and 0x20000800.
void move_to(MemoryImage &image, uint32_t at, const std::string &source) {
    if (image.segments.empty()) return;
    uint32_t lowest = image.segments.front().address;
    for (auto &segment : image.segments) {
        // Widened first, so that a sum past 32 bits fails the check below and does not wrap to a
        // low address.
        const uint64_t moved = uint64_t{segment.address} - lowest + at;
        if (moved + segment.bytes.size() > ADDRESS_SPACE_END) past_the_end(source, moved, moved + segment.bytes.size());
        segment.address = static_cast<uint32_t>(moved);
    }
    // Unsigned arithmetic wraps, so an entry below the lowest segment still moves by the same
    // distance.
    if (image.entry) image.entry = *image.entry - lowest + at;
}

common::ProgramFile read_file(const std::vector<uint8_t> &contents, FileFormat kind, std::optional<uint32_t> at,
                              const common::SegmentCheck &check) {
    switch (kind) {
    case FileFormat::ELF: return common::read_elf(contents, check);
    case FileFormat::IHEX: return common::read_intel_hex(as_text(contents), check);
    case FileFormat::SREC: return common::read_srecords(as_text(contents), check);
    case FileFormat::BINARY: break;
    }
    // read_program has already refused a binary without an address.
    return common::read_binary(contents, *at, check);
}

}  // namespace

void MemoryImage::normalise(const std::string &source) {
    // An empty segment inside another's range would otherwise count as an overlap below.
    std::erase_if(segments, [](const Segment &segment) { return segment.bytes.empty(); });
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment &a, const Segment &b) { return a.address < b.address; });
    std::vector<Segment> joined;
    for (auto &segment : segments) {
        if (segment.end() > ADDRESS_SPACE_END) past_the_end(source, segment.address, segment.end());
        // The last run's end is the highest so far, as the segments are sorted and the runs do not
        // overlap. After a run from 0x100 to 0x110, a segment at 0x10F is refused and one at 0x110
        // is appended.
        if (!joined.empty() && segment.address < joined.back().end()) {
            throw Failure(ExitStatus::FAILED, source + ": data overlaps at " + common::hex32(segment.address));
        }
        if (!joined.empty() && segment.address == joined.back().end()) {
            auto &last = joined.back().bytes;
            last.insert(last.end(), segment.bytes.begin(), segment.bytes.end());
        } else {
            joined.push_back(std::move(segment));
        }
    }
    segments = std::move(joined);
}

size_t MemoryImage::total_bytes() const {
    size_t total = 0;
    for (const auto &segment : segments) total += segment.bytes.size();
    return total;
}

MemoryImage read_program(const std::string &path, std::optional<FileFormat> format, std::optional<uint32_t> at,
                         SegmentContents contents) {
    MemoryImage image;
    FileFormat kind = FileFormat::BINARY;
    try {
        std::vector<uint8_t> bytes = common::read_whole_file(path, MAX_FILE_BYTES);
        kind = format.value_or(common::guess_format(path, bytes));
        if (kind == FileFormat::BINARY && !at) throw Failure(ExitStatus::USAGE, path + ": a raw binary needs --at ADDR");
        // The ELF reader makes its segments in the order it checks them;
        // only its segments have zeros beyond their bytes in the file.
        std::vector<size_t> in_the_file;
        auto inside_the_address_space = [&](std::span<const common::SegmentView> pieces) {
            for (const auto &piece : pieces) {
                // Empty pieces may lie anywhere, as normalise drops them; their size is still
                // recorded to keep the indexes in step.
                if (piece.size() != 0 && piece.end() > ADDRESS_SPACE_END) past_the_end(path, piece.address, piece.end());
                in_the_file.push_back(piece.bytes.size());
            }
        };
        common::ProgramFile program = read_file(bytes, kind, at, inside_the_address_space);
        if (contents == SegmentContents::IN_THE_FILE && kind == FileFormat::ELF) {
            // A segment with 0x40 bytes in the file and 0x100 in memory keeps 0x40. This has to
            // precede normalise, which drops, sorts and joins segments, so the indexes would no
            // longer match.
            for (size_t i = 0; i < in_the_file.size(); ++i) program.segments[i].bytes.resize(in_the_file[i]);
        }
        image.segments = std::move(program.segments);
        image.entry = program.entry;
    } catch (const common::FileError &error) {
        throw Failure(ExitStatus::FAILED, path + ": " + error.what());
    }
    image.normalise(path);
    // A raw binary got its address when it was read.
    if (at && kind != FileFormat::BINARY) move_to(image, *at, path);
    return image;
}

void write_program(OutputFile &file, FileFormat format, const MemoryImage &image) {
    const std::string &path = file.path();
    switch (format) {
    case FileFormat::IHEX: file.write(common::write_intel_hex(image.segments, image.entry)); break;
    case FileFormat::SREC:
        // Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole path.
        file.write(common::write_srecords(image.segments, image.entry, path.substr(path.rfind('/') + 1)));
        break;
    case FileFormat::BINARY:
        for (const auto &segment : image.segments) file.write(as_text(segment.bytes));
        break;
    case FileFormat::ELF: throw Failure(ExitStatus::USAGE, "saving as ELF is not offered; use bin, ihex or srec");
    }
    // An ELF request has thrown before this, so it commits nothing.
    file.commit();
}

void write_program(const std::string &path, FileFormat format, const MemoryImage &image) {
    OutputFile file(path);
    write_program(file, format, image);
}

}  // namespace montool
