// The LZ4 block format ("LZ4 Block Format Description", lz4 project
// documentation): a series of sequences, each a token (literal count in the
// high four bits, match length less four in the low four), the count's
// extra bytes (added while they are 255) when its nibble is 15, the
// literals, then a 16-bit little-endian offset back into the output and the
// match length's extra bytes. The last sequence has literals only, and ends
// the block: here, where the output reaches its length.
#include "lz4_block.h"

#include "mmio.h"

namespace stub {

namespace {

constexpr uint32_t NIBBLE_MAX = 15;
constexpr uint32_t BYTE_MAX = 255;
constexpr uint32_t MIN_MATCH = 4;
// Bytes copied between looks at the receiver: fewer than a character's
// time at the fastest rate.
constexpr uint32_t PUMP_EVERY = 32;

uint32_t count(Incoming &in, uint32_t nibble) {
    if (nibble == NIBBLE_MAX) {
        uint32_t more;
        do {
            more = in.take();
            nibble += more;
        } while (more == BYTE_MAX);
    }
    return nibble;
}

}  // namespace

bool unpack(Incoming &in, uint32_t address, uint32_t length) {
    uint32_t done = 0;
    for (;;) {
        uint32_t token = in.take();
        for (uint32_t literals = count(in, token >> 4); literals != 0; --literals) {
            if (done == length) return false;
            mmio_write8(address + done++, in.take());
        }
        if (done == length) return !in.broken;
        uint32_t offset = in.take_number(2);
        if (offset == 0 || offset > done || in.broken) return false;
        // A match may overlap what it makes: byte by byte, in order.
        for (uint32_t match = count(in, token & NIBBLE_MAX) + MIN_MATCH; match != 0; --match) {
            if (done == length) return false;
            mmio_write8(address + done, mmio_read8(address + done - offset));
            // A long match takes longer than a character takes to arrive.
            if (++done % PUMP_EVERY == 0) pump(in.link);
        }
    }
}

}  // namespace stub
