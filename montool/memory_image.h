// What a program file holds, as the tool loads, verifies and saves it:
// runs of bytes at addresses, and perhaps an entry point; read from and
// written to the files both tools share the readers of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "program_file.h"

namespace montool {

using common::FileFormat;
using common::format_by_name;
using common::Segment;

struct MemoryImage {
    std::vector<Segment> segments;
    std::optional<uint32_t> entry;

    // Sorted by address, touching runs joined; throws on an overlap.
    void normalise(const std::string &source);
    size_t total_bytes() const;
};

// What of an ELF segment counts: all it takes in memory, its bytes in the
// file followed by the zeros up to its size in memory (its .bss), as a load
// places it; or only its bytes in the file, as a verify compares it: the
// program clears its .bss itself, and uses it once it runs.
enum class SegmentContents { IN_MEMORY, IN_THE_FILE };

// Throws a failure naming the file (and the line) when it is bad. A raw
// binary needs `at`; for the other formats `at` moves the whole image so
// that its lowest address lands there.
MemoryImage read_program(const std::string &path, std::optional<FileFormat> format, std::optional<uint32_t> at,
                         SegmentContents contents = SegmentContents::IN_MEMORY);
class OutputFile;
// Writes the image into the file and commits it; throws FAILED when the
// file cannot be written, naming the system's reason.
void write_program(OutputFile &file, FileFormat format, const MemoryImage &image);
void write_program(const std::string &path, FileFormat format, const MemoryImage &image);

}  // namespace montool
