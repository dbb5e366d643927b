// Putting the loader stub in RAM and starting it. The bootstrap, a few
// dozen bytes, goes with the monitor's modify walks and is called with g;
// it takes the stub's image raw from the line, checks it and runs it, so
// the start costs little more than the image's own line time. Should the
// raw image not get through (a line that damages what the host sends), the
// whole stub goes with the monitor's commands instead.
//
// In RAM from the stub's place on: the bootstrap, the image, its check
// word, the work area.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "command_transfer.h"
#include "monitor_line.h"

namespace montool {

struct StubImages {
    std::vector<uint8_t> bootstrap;  // empty: the stub goes by commands
    std::vector<uint8_t> stub;  // empty: no stub, the monitor's commands
    bool empty() const { return stub.empty(); }
    // The image up to its deflate decoder, which is last behind a mark
    // word: all of it for an image without one.
    size_t without_decoder() const;
    size_t decoder_bytes() const { return stub.size() - without_decoder(); }
};

// The bytes of RAM the stub takes at its place: with its decoder and the
// decoder's tables, or (for a transfer that packs nothing) without.
uint32_t stub_footprint(const StubImages &images, bool with_decoder = true);

// Starts the stub at `address`; returns the baud rate reload the monitor
// programmed, from the stub's hello. Throws when it cannot be started.
// `with_decoder`: the whole image, for packed frames; else the image up to
// its decoder.
uint32_t start_stub(MonitorLine &line, CommandTransfer &commands, const StubImages &images, uint32_t address,
                    bool with_decoder);

}  // namespace montool
