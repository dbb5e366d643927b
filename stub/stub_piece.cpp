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
using stub::Header;
using stub::Incoming;
using stub::Link;

// A packed write frame: how far back its stream may reach, the stream,
// decoded straight to its place as it comes, and the CRC of the packed
// bytes. Answered as a write frame.
void take_packed(Link &link, const Header &header) {
    Incoming in{link, ~0u, false};
    // The decoder's tables follow the stub's link in the work area.
    auto &tables = *reinterpret_cast<stub::InflateTables *>(&link + 1);
    uint32_t reach = in.take_number(REACH_BYTES);
    bool decoded = stub::inflate(in, tables, header.address, header.length, reach);
    bool whole = decoded && in.holds();
    stub::answer(link, whole ? ACK : NAK, header.address);
}

#if STUB_FLASH_COMMANDS
// A program frame's data: where in RAM the bytes to program are. The
// answer comes when the flash is done.
void take_program(Link &link, const Header &header) {
    Incoming in{link, ~0u, false};
    uint32_t source = in.take_number(4);
    if (!in.holds()) return stub::send(link, NAK);
    stub::send(link, ACK);
    stub::send_word(link, flash_program(header.address, source, header.length));
}
#endif

static_assert(sizeof(Link) + sizeof(stub::InflateTables) == WORK_AREA_BYTES, "the work area as the host lays it out");

}  // namespace

extern "C" __attribute__((section(".text.entry"), used)) void stub_piece(Link &link, const Header &header) {
    switch (header.type) {
    case PACKED: take_packed(link, header); break;
#if STUB_FLASH_COMMANDS
    case SECTOR_ERASE:
    case BLANK_CHECK:
        stub::send(link, ACK);
        stub::send_word(link, header.type == SECTOR_ERASE ? flash_erase_sector(header.address)
                                                           : flash_blank_check(header.address, header.length));
        break;
    case PROGRAM: take_program(link, header); break;
#endif
    default: break;
    }
}
