// Loader stub: written into RAM by the host tool and started with the
// monitor's g, so transfers run at the speed of the line instead of the
// monitor's text. It uses the console channel as the monitor left it (same
// bit rate, polled, FIFOs off), keeps everything in registers and its own
// small frame, and returns to the monitor on the end frame.
//
// It runs from wherever the tool puts it: every branch and literal is
// relative to the program counter, and it has no data of its own.
#include <stdint.h>

#include "mmio.h"
#if STUB_FLASH_COMMANDS
#include "flash_commands.h"
#endif
#include "serial_registers.h"
#include "stub_protocol.h"

namespace {

using namespace stub_protocol;

using namespace serial_registers;

// Status polls without a byte after which a frame that stopped coming is
// given up: about 50 ms at 144 MHz, much less than the host waits before it
// sends again, much more than any gap inside a frame.
constexpr uint32_t FRAME_GAP_POLLS = 1'000'000;
constexpr int NOTHING = -1;

// The next byte, or NOTHING when none came within `polls` status reads or
// it came with a receive error (the frame it belongs to is lost then).
int receive(uint32_t polls) {
    for (; polls != 0; --polls) {
        uint32_t status = mmio_read8(SSR);
        if ((status & (SSR_RX_FULL | SSR_RX_ERRORS)) == 0) continue;
        // Reading the data register releases the receiver, even for a bad byte.
        uint32_t byte = mmio_read16(RDR) & 0xFF;
        if ((status & SSR_RX_ERRORS) == 0) return static_cast<int>(byte);
        mmio_write8(SSR, SSR_CLEAR_RX_ERRORS);
        return NOTHING;
    }
    return NOTHING;
}

void send(uint32_t byte) {
    while ((mmio_read8(SSR) & SSR_TX_EMPTY) == 0) {
    }
    mmio_write16(TDR, byte & 0xFF);
}

uint32_t crc_step(uint32_t crc, uint32_t byte) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
        crc = (crc >> 1) ^ (CRC_POLYNOMIAL & (0u - (crc & 1)));
    }
    return crc;
}

void send_word(uint32_t word) {
    for (int i = 0; i < 4; ++i, word >>= 8) send(word);
}

// False when the frame broke off before `count` bytes came.
bool receive_bytes(uint8_t *into, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        int byte = receive(FRAME_GAP_POLLS);
        if (byte == NOTHING) return false;
        into[i] = static_cast<uint8_t>(byte);
    }
    return true;
}

uint32_t little_endian(const uint8_t *bytes, int count) {
    uint32_t value = 0;
    while (count-- > 0) value = value << 8 | bytes[count];
    return value;
}

// The CRC of memory, read a byte at a time (and sent, for a read frame).
uint32_t memory_crc(uint32_t address, uint32_t length, bool sending) {
    uint32_t crc = ~0u;
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t byte = mmio_read8(address + i);
        if (sending) send(byte);
        crc = crc_step(crc, byte);
    }
    return ~crc;
}

// The data of a write frame go straight to their place as they come; a
// frame whose CRC fails is answered NAK and sent again over the same bytes.
// So is one that lost a byte after its header checked out: the host need
// not wait out its timeout, and what is left of the frame passes while the
// stub looks for the next sync byte.
void take_write(uint32_t address, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        int byte = receive(FRAME_GAP_POLLS);
        if (byte == NOTHING) {
            send(NAK);
            return;
        }
        mmio_write8(address + i, static_cast<uint32_t>(byte));
    }
    uint8_t sent[CRC_BYTES];
    bool whole = receive_bytes(sent, CRC_BYTES);
    send(whole && little_endian(sent, CRC_BYTES) == memory_crc(address, length, false) ? ACK : NAK);
}

#if STUB_FLASH_COMMANDS
// A program frame's data: where in RAM the bytes to program are.
void take_program(uint32_t destination, uint32_t length) {
    uint8_t data[4 + CRC_BYTES];
    if (!receive_bytes(data, sizeof data)) return send(NAK);
    uint32_t crc = ~0u;
    for (unsigned i = 0; i < 4; ++i) crc = crc_step(crc, data[i]);
    if (little_endian(data + 4, CRC_BYTES) != ~crc) return send(NAK);
    send(ACK);
    send_word(flash_program(destination, little_endian(data, 4), length));
}
#endif

}  // namespace

// The entry, first in the image; the argument from g is not used.
extern "C" __attribute__((section(".text.entry"), used)) int loader_stub(uint32_t) {
    // Sent from an immediate: a table would be an absolute address.
    send_word(HELLO);
    for (;;) {
        if (receive(~0u) != SYNC) continue;
        // Type, address, length, CRC of those.
        uint8_t header[HEADER_BYTES - 1];
        if (!receive_bytes(header, sizeof header)) continue;
        uint32_t crc = ~0u;
        for (unsigned i = 0; i < HEADER_CHECKED_BYTES; ++i) crc = crc_step(crc, header[i]);
        if (little_endian(header + HEADER_CHECKED_BYTES, CRC_BYTES) != ~crc) continue;
        uint32_t type = header[0];
        uint32_t address = little_endian(header + 1, 4);
        uint32_t length = little_endian(header + 5, 2);
        if (type == WRITE) {
            take_write(address, length);
        } else if (type == READ || type == CHECK) {
            send(ACK);
            send_word(memory_crc(address, length, type == READ));
#if STUB_FLASH_COMMANDS
        } else if (type == SECTOR_ERASE || type == BLANK_CHECK) {
            send(ACK);
            send_word(type == SECTOR_ERASE ? flash_erase_sector(address) : flash_blank_check(address, length));
        } else if (type == PROGRAM) {
            take_program(address, length);
#endif
        } else if (type == END) {
            send(ACK);
            return 0;
        }
    }
}
