// Decoding of an LZ4 block as it comes off the line.
#pragma once

#include <stdint.h>

#include "stub_link.h"

namespace stub {

// Writes the block's bytes to [address, address + length). False when the
// block does not decode to exactly that: a match before the start, or a
// sequence past the end (what damage on the line may make of a block);
// nothing outside the place is ever read or written.
bool unpack(Incoming &in, uint32_t address, uint32_t length);

}  // namespace stub
