// Faults on the console line, for testing peers: one byte in N from the
// host arrives garbled, with a framing error or, where the channel checks
// parity, a parity error (the driver drops it), one byte in N
// that the firmware sends is lost on the way out; 0 for none. Which bytes
// is drawn from one generator with a fixed seed, so a run can be repeated,
// yet a peer's resends do not meet the fault at the same place every time.
#pragma once

#include <random>

namespace vboard {

struct LineFaults {
    unsigned garble_received_every = 0;
    unsigned drop_sent_every = 0;
};

class LineFaultDraw {
public:
    explicit LineFaultDraw(const LineFaults &faults) : faults_(faults) {}

    bool drops_sent() const { return faults_.drop_sent_every != 0; }
    // Each asks the generator only while its fault is on, so that a run
    // with one fault meets it at the same bytes whatever the other's
    // setting.
    bool garble_next_received() { return draw(faults_.garble_received_every); }
    bool drop_next_sent() { return draw(faults_.drop_sent_every); }

private:
    bool draw(unsigned every) { return every != 0 && draws_() % every == 0; }

    LineFaults faults_;
    std::minstd_rand draws_{1};
};

}  // namespace vboard
