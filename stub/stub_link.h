// The stub's side of the line: the console channel polled, with a ring in
// the work area that takes every byte that arrives while the stub is busy
// elsewhere (answering, decoding, working out a CRC). The host keeps
// several frames on their way, so the receiver must be emptied within a
// character's time, whatever the stub is doing: every loop that takes
// longer calls pump().
#pragma once

#include <stdint.h>

#include "mmio.h"
#include "serial_registers.h"
#include "stub_protocol.h"

namespace stub {

constexpr int NOTHING = -1;

struct Link {
    uint32_t head;  // counts bytes in, and taken out
    uint32_t tail;
    // The piece the host sent for the frames the stub itself does not
    // take (its entry, with the Thumb bit), or 0.
    uint32_t piece;
    uint8_t ring[stub_protocol::RING_BYTES];
};

// A frame's header, its CRC checked.
struct Header {
    uint32_t type, address, length;
};

struct Incoming;
// A piece's entry: takes the rest of the frame whose header it is given,
// with the stub's own Incoming (on the stub's stack already: the piece
// adds as little to the stack as it can), and answers it.
using Piece = void (*)(Incoming &in, uint32_t type, uint32_t address, uint32_t length);

// Moves a byte that has arrived into the ring. A byte with a receive error
// is dropped (the frame it belongs to fails its CRC), as is one that finds
// the ring full. Returns the status it saw.
//
// A byte that `status` shows into the ring.
__attribute__((always_inline)) inline uint32_t take_in(Link &link, uint32_t status) {
    using namespace serial_registers;
    if ((status & (SSR_RX_FULL | SSR_RX_ERRORS)) == 0) return status;
    // Reading the data register releases the receiver, even for a bad byte.
    uint32_t byte = mmio_read16(RDR);
    if (status & SSR_RX_ERRORS) {
        mmio_write8(SSR, SSR_CLEAR_RX_ERRORS);
    } else if (link.head - link.tail < stub_protocol::RING_BYTES) {
        link.ring[link.head++ % stub_protocol::RING_BYTES] = static_cast<uint8_t>(byte);
    }
    return status;
}

// Inline in the decoder's loops, so that each reads the status from its
// own code, apart from the loops that wait for the line: the virtual board
// tells a poll loop by the place it reads from.
__attribute__((always_inline)) inline uint32_t pump(Link &link) {
    return take_in(link, mmio_read8(serial_registers::SSR));
}
// The same, once: every wait for the line goes through it, which keeps the
// stub that the start sends small.
uint32_t look(Link &link);
// The next byte, or NOTHING when none came within `polls` status reads.
int receive(Link &link, uint32_t polls);
void send(Link &link, uint32_t byte);
void send_word(Link &link, uint32_t word);
// ACK or NAK, and the frame's address.
void answer(Link &link, uint32_t code, uint32_t address);
// Waits until the last byte has left the line, taking in what arrives.
void drain(Link &link);

uint32_t crc_step(uint32_t crc, uint32_t byte);

// The bytes of one frame as they come, with the CRC of those taken. A frame
// that stops coming is broken: from then on every byte reads as 0.
struct Incoming {
    Link &link;
    uint32_t crc;
    bool broken;

    uint32_t take();
    // A little-endian number of `count` bytes.
    uint32_t take_number(int count);
    // Takes the CRC that ends a frame: whether it is that of the bytes
    // taken before it, and none of them was missing.
    bool holds();
};

// The CRC of memory, read a byte at a time (and sent, when `sending`); the
// host sends nothing meanwhile.
uint32_t memory_crc(Link &link, uint32_t address, uint32_t length, bool sending);

}  // namespace stub
