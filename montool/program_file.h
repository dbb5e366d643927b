// Program and memory files: ELF, Intel HEX, S-records and raw binary, read
// into a memory image and written from one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory_image.h"

namespace montool {

enum class FileFormat { ELF, IHEX, SREC, BINARY };

std::optional<FileFormat> format_by_name(std::string_view name);
// From the file's first bytes, then its name; raw binary if neither says.
FileFormat guess_format(const std::string &path, std::span<const uint8_t> contents);

// Throws a failure naming the file (and the line) when it is bad. A raw
// binary needs `at`; for the other formats `at` moves the whole image so
// that its lowest address lands there.
MemoryImage read_program(const std::string &path, std::optional<FileFormat> format, std::optional<uint32_t> at);
void write_program(const std::string &path, FileFormat format, const MemoryImage &image);

// The readers and writers of each format; `source` names the file in
// messages.
MemoryImage read_elf(const std::string &source, std::span<const uint8_t> contents);
MemoryImage read_intel_hex(const std::string &source, std::string_view text);
std::string write_intel_hex(const MemoryImage &image);
MemoryImage read_srecords(const std::string &source, std::string_view text);
std::string write_srecords(const MemoryImage &image, std::string_view header);

}  // namespace montool
