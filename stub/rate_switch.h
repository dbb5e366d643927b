// The channel's bit rate while the stub runs: moved on the host's word,
// back to the monitor's own when no good frame comes at the new rate (the
// host could not follow, or went away), and always before the stub returns.
#pragma once

#include <stdint.h>

#include "stub_link.h"

namespace stub {

struct Rate {
    uint32_t monitors;  // the reload the monitor programmed
    // Status polls the stub waits for a frame at a rate other than the
    // monitor's before it goes back: about half a second at 144 MHz.
    static constexpr uint32_t PATIENCE_POLLS = 10'000'000;

    // How long to wait for the next frame's sync byte.
    uint32_t patience() const;
    // After the last byte sent has left the line.
    void move_to(Link &link, uint32_t reload) const;
    void move_back(Link &link) const { move_to(link, monitors); }
};

Rate current_rate();

}  // namespace stub
