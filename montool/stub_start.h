// Putting the loader stub in RAM and starting it. The bootstrap, a few
// dozen bytes, goes with one modify walk and is called with g; it takes the
// stub's image raw from the line, checks it and runs it, so the start costs
// little more than the image's own line time. Should the raw image not get
// through (a line that damages what the host sends), the whole stub goes
// with the monitor's commands instead.
//
// The stub holds only what every transfer needs. A piece with more (the
// deflate decoder, the flash commands) is written through the running stub
// once the line is fast, and handed to it (see StubTransfer).
//
// In RAM from the stub's place on: the bootstrap, the check word, the
// image, the work area (the stub's link; the decoder's tables when a load
// packs), the piece.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "command_transfer.h"
#include "monitor_line.h"

namespace montool {

struct StubImages {
    std::vector<uint8_t> bootstrap;  // empty: the stub goes by commands
    std::vector<uint8_t> stub;       // empty: no stub, the monitor's commands
    // The piece with the deflate decoder last (behind its mark word), and
    // perhaps commands before it; empty: none.
    std::vector<uint8_t> piece;
    // The piece's commands are what the session is for (the flash's): it
    // goes at every start, with or without its decoder.
    bool piece_always = false;
    bool empty() const { return stub.empty(); }
    // The piece up to its decoder.
    size_t piece_without_decoder() const;
    // What packing adds to the bytes sent at the start: the decoder, or
    // the whole piece when nothing else needs it.
    size_t decoder_bytes() const;
    // The bytes of the piece to send, none when the transfer needs none.
    std::vector<uint8_t> piece_to_send(bool packing) const;
};

// Where the stub's parts lie from its place on.
struct StubLayout {
    uint32_t bootstrap, image, work_area, piece, end;
};
StubLayout stub_layout(const StubImages &images, uint32_t address, bool packing);

// The bytes of RAM the stub takes at its place: with its decoder and the
// decoder's tables, or (for a transfer that packs nothing) without.
uint32_t stub_footprint(const StubImages &images, bool with_decoder = true);

// Starts the stub at `address`; returns the baud rate reload the monitor
// programmed, from the stub's hello. Throws when it cannot be started.
uint32_t start_stub(MonitorLine &line, CommandTransfer &commands, const StubImages &images, uint32_t address);

}  // namespace montool
