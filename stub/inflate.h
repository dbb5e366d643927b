// Inflating a raw deflate stream as it comes off the line, straight into
// its place in memory.
#pragma once

#include <stdint.h>

#include "stub_link.h"

namespace stub {

// A canonical Huffman code as the decoder walks it: how many codes there
// are of each length, and the symbols in the order of their codes.
struct HuffmanCode {
    uint16_t counts[16];
    uint16_t symbols[288];
};

// The decoder's tables, in the work area behind the receive ring.
struct InflateTables {
    HuffmanCode literals;
    HuffmanCode distances;  // also the code lengths' own code while a header is read
    uint8_t lengths[288 + 32];
};

// Takes how far back before `address` the stream may reach (into what
// earlier frames of the same transfer wrote), then writes the stream's
// bytes to [address, address + length). False when the stream does not decode to exactly
// that many bytes (what damage on the line may make of it); nothing outside
// the place and the reach is read, nothing outside the place written.
bool inflate(Incoming &in, InflateTables &tables, uint32_t address, uint32_t length);

}  // namespace stub
