// Reads an Intel HEX file (as objcopy -O ihex writes it): data records with
// extended linear or segment addresses, ending in an end-of-file record.
#pragma once

#include <span>

#include "image.h"

namespace vboard {

// Records that follow on from each other become one segment. Throws
// ImageError naming the line of a malformed record, or a segment that lies
// outside the memories or overlaps another.
Image read_ihex(std::span<const uint8_t> file, std::span<const Memory> memories);

// Text that starts as a HEX record does: a colon and two hex digits.
bool looks_like_ihex(std::span<const uint8_t> file);

}  // namespace vboard
