// Reads a 32-bit little-endian ARM ELF file: the bytes of its loadable
// segments at their load addresses, and its symbols.
#pragma once

#include <span>

#include "image.h"

namespace vboard {

// Every segment is checked against the file and the memories before a byte
// of it is copied. Throws ImageError.
Image read_elf(std::span<const uint8_t> file, std::span<const Memory> memories);

bool has_elf_magic(std::span<const uint8_t> file);

}  // namespace vboard
