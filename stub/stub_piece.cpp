// A piece of the loader stub: code that only some transfers need, which the
// host writes through the running stub at the transfer's rate and hands
// over with a piece frame. The stub passes it every frame of a type it does
// not take itself, its header checked; the piece takes the rest of the
// frame and answers. It has its own copy of the line's functions, working
// on the stub's work area, so it calls nothing in the stub.
//
// Position-independent like the stub, its entry first; the deflate decoder
// last, behind the packing mark, so that the host can leave it off when it
// sends nothing packed.
#include <stdint.h>

#include "inflate.h"
#include "mmio.h"
#if STUB_FLASH_COMMANDS
#include "flash_commands.h"
#endif
#include "stub_link.h"
#include "stub_protocol.h"

namespace {

using namespace stub_protocol;
using stub::Incoming;
using stub::Link;

// A packed write frame: how far back its stream may reach, the stream,
// decoded straight to its place as it comes, and the CRC of the packed
// bytes. Answered as a write frame.
void take_packed(Incoming &in, uint32_t address, uint32_t length) {
    // The decoder's tables follow the stub's link in the work area.
    auto &tables = *reinterpret_cast<stub::InflateTables *>(&in.link + 1);
    bool decoded = stub::inflate(in, tables, address, length);
    bool whole = decoded && in.holds();
    stub::answer(in.link, whole ? ACK : NAK, address);
}

#if STUB_FLASH_COMMANDS
// A program frame's data: where in RAM the bytes to program are. The
// answer comes when the flash is done.
void take_program(Incoming &in, uint32_t address, uint32_t length) {
    uint32_t source = in.take_number(4);
    if (!in.holds()) return stub::send(in.link, NAK);
    stub::send(in.link, ACK);
    stub::send_word(in.link, flash_program(address, source, length));
}
#endif

static_assert(sizeof(Link) + sizeof(stub::InflateTables) == WORK_AREA_BYTES, "the work area as the host lays it out");

}  // namespace

// The CRC of a frame's data starts after its header's.
extern "C" __attribute__((section(".text.entry"), used)) void stub_piece(Incoming &in, uint32_t type, uint32_t address,
                                                                        uint32_t length) {
    in.crc = ~0u;
    switch (type) {
    case PACKED: take_packed(in, address, length); break;
#if STUB_FLASH_COMMANDS
    case SECTOR_ERASE:
    case BLANK_CHECK:
        stub::send(in.link, ACK);
        stub::send_word(in.link, type == SECTOR_ERASE ? flash_erase_sector(address) : flash_blank_check(address, length));
        break;
    case PROGRAM: take_program(in, address, length); break;
#endif
    default: break;
    }
}
