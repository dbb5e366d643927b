// Loader stub: written into RAM by the host tool (by the bootstrap, or with
// the monitor's commands) and started there, so transfers run at the speed
// of the line instead of the monitor's text. It uses the console channel as
// the monitor left it (polled, FIFOs off), at the monitor's bit rate or a
// faster one the host asks for, keeps its state in registers, its own small
// frame and the work area the caller names, and returns to the monitor on
// the end frame.
//
// It holds only what every transfer needs, since it crosses the line at the
// monitor's rate at every start: writes, reads and checks, the rate change
// and the end. The frames of any other type go to the piece the host hands
// over (the deflate decoder, the flash commands), sent once the line is fast.
//
// It runs from wherever the tool puts it: every branch and literal is
// relative to the program counter, and it has no data of its own.
#include <stdint.h>

#include "mmio.h"
#include "rate_switch.h"
#include "stub_link.h"
#include "stub_protocol.h"

namespace {

using namespace stub_protocol;
using stub::Incoming;
using stub::Link;

static_assert(sizeof(Link) == LINK_BYTES, "the work area as the host lays it out");

}  // namespace

// The entry, with the work area from the bootstrap's jump or from g.
extern "C" __attribute__((section(".text.entry"), used)) int loader_stub(Link *work) {
    Link &link = *work;
    link.head = link.tail = link.piece = 0;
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
        // Type, address and length after the sync byte, and their CRC.
        Incoming in{link, ~0u, false};
        uint32_t type = 0, address = 0, length = 0;
        if (first == SYNC) {
            type = in.take();
            address = in.take_number(4);
            length = in.take_number(2);
        }
        if (first != SYNC || !in.holds()) {
            if (first == stub::NOTHING || on_trial) rate.move_back(link);
            on_trial = false;
            continue;
        }
        on_trial = false;
        uint32_t code = ACK, word = address;
        if (type == WRITE) {
            // The data go straight to their place as they come; a frame
            // whose CRC fails is answered NAK and sent again over the same
            // bytes. So is one that lost a byte after its header checked
            // out: the host need not wait out its timeout, and what is left
            // of the frame passes while the stub looks for the next sync byte.
            in.crc = ~0u;
            for (uint32_t i = 0; i < length; ++i) mmio_write8(address + i, in.take());
            if (!in.holds()) code = NAK;
        } else if (type == PIECE) {
            link.piece = address | 1;
        } else if (type != READ && type != CHECK && type != RATE && type != END) {
            if (link.piece != 0) reinterpret_cast<stub::Piece>(link.piece)(in, type, address, length);
            continue;
        }
        // Every answer starts with its code; all but the end's carry a word:
        // the frame's address, or the CRC of what a read or check covers.
        stub::send(link, code);
        if (type == END) {
            rate.move_back(link);
            return 0;
        }
        if (type == READ || type == CHECK) word = stub::memory_crc(link, address, length, type == READ);
        stub::send_word(link, word);
        if (type == RATE) {
            rate.move_to(link, word);
            on_trial = true;
        }
    }
}
