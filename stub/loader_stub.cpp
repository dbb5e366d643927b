// Loader stub: written into RAM by the host tool (by the bootstrap, or with
// the monitor's commands) and started there, so transfers run at the speed
// of the line instead of the monitor's text. It uses the console channel as
// the monitor left it (polled, FIFOs off), at the monitor's bit rate or a
// faster one the host asks for, keeps its state in registers, its own small
// frame and the work area the caller names, and returns to the monitor on
// the end frame.
//
// It runs from wherever the tool puts it: every branch and literal is
// relative to the program counter, and it has no data of its own.
#include <stdint.h>

#include "inflate.h"
#include "mmio.h"
#if STUB_FLASH_COMMANDS
#include "flash_commands.h"
#endif
#include "rate_switch.h"
#include "stub_link.h"
#include "stub_protocol.h"

namespace {

using namespace stub_protocol;
using stub::Incoming;
using stub::Link;

struct Header {
    uint32_t type, address, length;
};

// Type, address and length after the sync byte; false when their CRC fails
// or the header broke off.
bool receive_header(Link &link, Header &header) {
    Incoming in{link, ~0u, false};
    header.type = in.take();
    header.address = in.take_number(4);
    header.length = in.take_number(2);
    uint32_t expected = ~in.crc;
    return in.take_number(4) == expected && !in.broken;
}

void answer(Link &link, uint32_t code, uint32_t address) {
    stub::send(link, code);
    stub::send_word(link, address);
}

// The data of a write frame go straight to their place as they come, raw or
// decoded; a frame whose CRC fails is answered NAK and sent again over the
// same bytes. So is one that lost a byte after its header checked out: the
// host need not wait out its timeout, and what is left of the frame passes
// while the stub looks for the next sync byte.
void take_write(Link &link, const Header &header) {
    Incoming in{link, ~0u, false};
    bool decoded = true;
    if (header.type == PACKED) {
        // The decoder's tables follow the ring in the work area.
        auto &tables = *reinterpret_cast<stub::InflateTables *>(&link + 1);
        uint32_t reach = in.take_number(REACH_BYTES);
        decoded = stub::inflate(in, tables, header.address, header.length, reach);
    } else {
        for (uint32_t i = 0; i < header.length; ++i) mmio_write8(header.address + i, in.take());
    }
    uint32_t expected = ~in.crc;
    bool whole = decoded && in.take_number(CRC_BYTES) == expected && !in.broken;
    answer(link, whole ? ACK : NAK, header.address);
}

#if STUB_FLASH_COMMANDS
// A program frame's data: where in RAM the bytes to program are. The
// answer comes when the flash is done.
void take_program(Link &link, const Header &header) {
    Incoming in{link, ~0u, false};
    uint32_t source = in.take_number(4);
    uint32_t expected = ~in.crc;
    if (in.take_number(CRC_BYTES) != expected || in.broken) return stub::send(link, NAK);
    stub::send(link, ACK);
    stub::send_word(link, flash_program(header.address, source, header.length));
}
#endif

static_assert(sizeof(Link) + sizeof(stub::InflateTables) == WORK_AREA_BYTES, "the work area as the host lays it out");

}  // namespace

// The entry, first in the image, with the work area from the bootstrap or g.
extern "C" __attribute__((section(".text.entry"), used)) int loader_stub(Link *work) {
    Link &link = *work;
    link.head = link.tail = 0;
    const stub::Rate rate = stub::current_rate();
    // Sent from an immediate: a table would be an absolute address.
    stub::send_word(link, HELLO);
    stub::send(link, rate.monitors);
    stub::send(link, rate.monitors >> 8);
    // Just moved to a rate the host asked for: what comes first must be a
    // good frame, or the host could not follow.
    bool on_trial = false;
    for (;;) {
        int first = stub::receive(link, rate.patience());
        Header header;
        if (first != SYNC || !receive_header(link, header)) {
            if (first == stub::NOTHING || on_trial) rate.move_back(link);
            on_trial = false;
            continue;
        }
        on_trial = false;
        switch (header.type) {
        case WRITE:
        case PACKED: take_write(link, header); break;
        case READ:
        case CHECK:
            stub::send(link, ACK);
            stub::send_word(link, stub::memory_crc(link, header.address, header.length, header.type == READ));
            break;
        case RATE:
            answer(link, ACK, header.address);
            rate.move_to(link, header.address);
            on_trial = true;
            break;
#if STUB_FLASH_COMMANDS
        case SECTOR_ERASE:
        case BLANK_CHECK:
            stub::send(link, ACK);
            stub::send_word(link, header.type == SECTOR_ERASE ? flash_erase_sector(header.address)
                                                               : flash_blank_check(header.address, header.length));
            break;
        case PROGRAM: take_program(link, header); break;
#endif
        case END:
            stub::send(link, ACK);
            rate.move_back(link);
            return 0;
        default: break;
        }
    }
}
