#include "stub_link.h"

#include "mmio.h"
#include "serial_registers.h"

namespace stub {

namespace {

using namespace serial_registers;

// Status polls without a byte after which a frame that stopped coming is
// given up: about 50 ms at 144 MHz, much less than the host waits before it
// sends again, much more than any gap inside a frame.
constexpr uint32_t FRAME_GAP_POLLS = 1'000'000;

// A consumer slower than the line for a while (a decoder after a long
// match) then takes from the ring without ever waiting, so taking looks at
// the receiver too: every few bytes, which is often enough, and far enough
// apart not to be a loop that only waits for input, as the virtual board
// tells one.
constexpr uint32_t LOOK_EVERY = 4;

}  // namespace

__attribute__((noinline)) uint32_t look(Link &link) { return pump(link); }

int receive(Link &link, uint32_t polls) {
    if (link.tail % LOOK_EVERY == 0) look(link);
    while (link.head == link.tail) {
        if (polls-- == 0) return NOTHING;
        look(link);
    }
    return link.ring[link.tail++ % stub_protocol::RING_BYTES];
}

// Bytes keep arriving while bytes go out back to back: every look at the
// status that could show the transmitter free also takes in a byte that
// has come, and one more look follows, so that a byte that arrives just
// after the look that found the transmitter free does not wait in the
// receiver for the next byte to overrun it.
__attribute__((noinline)) void send(Link &link, uint32_t byte) {
    while ((look(link) & SSR_TX_EMPTY) == 0) {
    }
    look(link);
    mmio_write16(TDR, byte & 0xFF);
}

__attribute__((noinline)) void send_word(Link &link, uint32_t word) {
    for (int i = 0; i < 4; ++i, word >>= 8) send(link, word);
}

void answer(Link &link, uint32_t code, uint32_t address) {
    send(link, code);
    send_word(link, address);
}

void drain(Link &link) {
    while ((look(link) & SSR_TX_BUS_IDLE) == 0) {
    }
}

__attribute__((noinline)) uint32_t crc_step(uint32_t crc, uint32_t byte) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
        crc = (crc >> 1) ^ (stub_protocol::CRC_POLYNOMIAL & (0u - (crc & 1)));
    }
    return crc;
}

__attribute__((noinline)) uint32_t Incoming::take() {
    if (broken) return 0;
    int byte = receive(link, FRAME_GAP_POLLS);
    if (byte == NOTHING) {
        broken = true;
        return 0;
    }
    crc = crc_step(crc, static_cast<uint32_t>(byte));
    return static_cast<uint32_t>(byte);
}

__attribute__((noinline)) uint32_t Incoming::take_number(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value |= take() << (8 * i);
    return value;
}

__attribute__((noinline)) bool Incoming::holds() {
    uint32_t expected = ~crc;
    return take_number(stub_protocol::CRC_BYTES) == expected && !broken;
}

__attribute__((noinline)) uint32_t memory_crc(Link &link, uint32_t address, uint32_t length, bool sending) {
    uint32_t crc = ~0u;
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t byte = mmio_read8(address + i);
        // Nothing else comes while the host waits for this answer.
        if (sending) send(link, byte);
        crc = crc_step(crc, byte);
    }
    return ~crc;
}

}  // namespace stub
