// The deflate format as RFC 1951 (the DEFLATE compressed data format,
// version 1.3) gives it: blocks stored, with the fixed codes or
// with codes of their own (section 3.2), bits taken from each byte's least
// significant end first, Huffman codes from their most significant bit.
// Codes are walked bit by bit over the count of codes of each length, which
// needs no lookup table but the symbols in code order.
//
// Everything here sits in a section of its own that the link script puts
// last, so the host can leave it off the image when it sends nothing packed.
// Lengths, distances and the order of the code length codes are worked out,
// not looked up: a table would be an absolute address, and the stub runs
// wherever it is put.
#include "inflate.h"

#include "mmio.h"

#define PACKING __attribute__((section(".text.packing"), noinline))

namespace stub {

namespace {

constexpr uint32_t MAX_CODE_BITS = 15;
constexpr uint32_t END_OF_BLOCK = 256;
constexpr uint32_t LITERAL_CODES = 288;
constexpr uint32_t DISTANCE_CODES = 30;
constexpr uint32_t CODE_LENGTH_CODES = 19;
constexpr int INVALID = -1;
// Bytes copied between looks at the receiver: fewer than a character's
// time at the fastest rate.
constexpr uint32_t PUMP_EVERY = 32;

// A pass over the symbols takes longer than a character takes to arrive
// at the fastest rate, so it looks at the receiver as it goes: every few
// symbols, so that the looks are far enough apart not to be a loop that
// only waits for input, as the virtual board tells one.
constexpr uint32_t LOOK_EVERY = 16;

__attribute__((always_inline)) inline void look_in_passing(Link &link, uint32_t symbol) {
    if (symbol % LOOK_EVERY == 0) pump(link);
}

struct Bits {
    Incoming &in;
    uint32_t held;
    uint32_t count;
};

PACKING uint32_t take_bits(Bits &bits, uint32_t wanted) {
    while (bits.count < wanted) {
        bits.held |= bits.in.take() << bits.count;
        bits.count += 8;
    }
    uint32_t value = bits.held & ((1u << wanted) - 1);
    bits.held >>= wanted;
    bits.count -= wanted;
    return value;
}

// Counts the codes of each length and lists the symbols by code; false
// for a set of lengths that no prefix code has (more codes of a length than
// there is room for).
PACKING bool build(HuffmanCode &code, const uint8_t *lengths, uint32_t symbols, Link &link) {
    for (uint32_t bits = 0; bits <= MAX_CODE_BITS; ++bits) code.counts[bits] = 0;
    for (uint32_t symbol = 0; symbol < symbols; ++symbol) {
        ++code.counts[lengths[symbol]];
        look_in_passing(link, symbol);
    }
    code.counts[0] = 0;
    int room = 1;
    uint16_t first[MAX_CODE_BITS + 1];
    first[1] = 0;
    for (uint32_t bits = 1; bits <= MAX_CODE_BITS; ++bits) {
        room = 2 * room - code.counts[bits];
        if (room < 0) return false;
        if (bits < MAX_CODE_BITS) first[bits + 1] = static_cast<uint16_t>(first[bits] + code.counts[bits]);
    }
    for (uint32_t symbol = 0; symbol < symbols; ++symbol) {
        if (lengths[symbol] != 0) code.symbols[first[lengths[symbol]]++] = static_cast<uint16_t>(symbol);
        look_in_passing(link, symbol);
    }
    return true;
}

// The next symbol: codes of each length follow on from the last code of
// the length before, doubled (RFC 1951, 3.2.2).
PACKING int decode(Bits &bits, const HuffmanCode &code) {
    int value = 0, first = 0, index = 0;
    for (uint32_t length = 1; length <= MAX_CODE_BITS; ++length) {
        value |= static_cast<int>(take_bits(bits, 1));
        int count = code.counts[length];
        if (value - first < count) return code.symbols[index + value - first];
        index += count;
        first = (first + count) << 1;
        value <<= 1;
    }
    return INVALID;
}

// Lengths 3 to 258 (codes 257 to 285) and distances 1 to 32768 (codes 0 to
// 29): a few base values, each group of four (two for distances) with one
// more extra bit than the group before.
PACKING uint32_t match_length(Bits &bits, uint32_t code) {
    if (code < 8) return code + 3;
    if (code == 28) return 258;
    uint32_t extra = (code >> 2) - 1;
    return ((4 + (code & 3)) << extra) + 3 + take_bits(bits, extra);
}

PACKING uint32_t match_distance(Bits &bits, uint32_t code) {
    if (code < 4) return code + 1;
    uint32_t extra = (code >> 1) - 1;
    return ((2 + (code & 1)) << extra) + 1 + take_bits(bits, extra);
}

// The order the code length codes' lengths come in: 16, 17, 18, 0, then 8
// and 7, 9 and 6, and so on outwards to 15.
PACKING uint32_t code_length_symbol(uint32_t index) {
    if (index < 3) return 16 + index;
    if (index == 3) return 0;
    uint32_t step = (index - 4) / 2;
    return (index & 1) ? 7 - step : 8 + step;
}

PACKING bool read_dynamic_codes(Bits &bits, InflateTables &tables) {
    uint32_t literals = take_bits(bits, 5) + 257;
    uint32_t distances = take_bits(bits, 5) + 1;
    uint32_t code_lengths = take_bits(bits, 4) + 4;
    if (literals > 286 || distances > DISTANCE_CODES) return false;
    for (uint32_t i = 0; i < CODE_LENGTH_CODES; ++i) {
        tables.lengths[code_length_symbol(i)] = i < code_lengths ? static_cast<uint8_t>(take_bits(bits, 3)) : 0;
    }
    if (!build(tables.distances, tables.lengths, CODE_LENGTH_CODES, bits.in.link)) return false;
    for (uint32_t at = 0; at < literals + distances;) {
        int symbol = decode(bits, tables.distances);
        if (symbol == INVALID) return false;
        if (symbol < 16) {
            tables.lengths[at++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t repeated = 0;
        uint32_t times;
        if (symbol == 16) {
            if (at == 0) return false;
            repeated = tables.lengths[at - 1];
            times = 3 + take_bits(bits, 2);
        } else if (symbol == 17) {
            times = 3 + take_bits(bits, 3);
        } else {
            times = 11 + take_bits(bits, 7);
        }
        if (at + times > literals + distances) return false;
        while (times-- != 0) tables.lengths[at++] = repeated;
    }
    if (tables.lengths[END_OF_BLOCK] == 0) return false;
    return build(tables.literals, tables.lengths, literals, bits.in.link) &&
           build(tables.distances, tables.lengths + literals, distances, bits.in.link);
}

// The fixed codes (RFC 1951, 3.2.6).
PACKING void set_fixed_codes(InflateTables &tables, Link &link) {
    for (uint32_t symbol = 0; symbol < LITERAL_CODES; ++symbol) {
        tables.lengths[symbol] = symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
        look_in_passing(link, symbol);
    }
    build(tables.literals, tables.lengths, LITERAL_CODES, link);
    for (uint32_t symbol = 0; symbol < DISTANCE_CODES; ++symbol) tables.lengths[symbol] = 5;
    build(tables.distances, tables.lengths, DISTANCE_CODES, link);
}

struct Output {
    uint32_t address, length, reach, done;
};

PACKING bool stored_block(Bits &bits, Output &out) {
    bits.held = 0;
    bits.count = 0;  // to the byte boundary
    uint32_t size = take_bits(bits, 16);
    if ((take_bits(bits, 16) ^ size) != 0xFFFF || size > out.length - out.done) return false;
    while (size-- != 0) mmio_write8(out.address + out.done++, bits.in.take());
    return true;
}

PACKING bool coded_block(Bits &bits, const InflateTables &tables, Output &out) {
    for (;;) {
        int symbol = decode(bits, tables.literals);
        if (symbol < 0 || symbol > 285) return false;
        if (symbol < static_cast<int>(END_OF_BLOCK)) {
            if (out.done == out.length) return false;
            mmio_write8(out.address + out.done++, static_cast<uint32_t>(symbol));
            continue;
        }
        if (symbol == static_cast<int>(END_OF_BLOCK)) return true;
        uint32_t length = match_length(bits, static_cast<uint32_t>(symbol) - 257);
        int distance_code = decode(bits, tables.distances);
        if (distance_code < 0 || distance_code >= static_cast<int>(DISTANCE_CODES)) return false;
        uint32_t distance = match_distance(bits, static_cast<uint32_t>(distance_code));
        if (distance > out.done + out.reach || length > out.length - out.done) return false;
        // A match may overlap what it makes: byte by byte, in order.
        for (uint32_t at = out.address + out.done; length != 0; --length, ++at) {
            mmio_write8(at, mmio_read8(at - distance));
            if (++out.done % PUMP_EVERY == 0) pump(bits.in.link);
        }
    }
}

}  // namespace

PACKING bool inflate(Incoming &in, InflateTables &tables, uint32_t address, uint32_t length) {
    Bits bits{in, 0, 0};
    Output out{address, length, in.take_number(stub_protocol::REACH_BYTES), 0};
    for (bool last = false; !last;) {
        last = take_bits(bits, 1) != 0;
        uint32_t type = take_bits(bits, 2);
        bool good;
        if (type == 0) {
            good = stored_block(bits, out);
        } else if (type == 1) {
            set_fixed_codes(tables, in.link);
            good = coded_block(bits, tables, out);
        } else if (type == 2) {
            good = read_dynamic_codes(bits, tables) && coded_block(bits, tables, out);
        } else {
            good = false;
        }
        if (!good || in.broken) return false;
    }
    return out.done == length;
}

}  // namespace stub
