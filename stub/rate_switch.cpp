#include "rate_switch.h"

#include "mmio.h"
#include "serial_registers.h"

namespace stub {

using namespace serial_registers;

Rate current_rate() { return {mmio_read16(BGR) & BGR_MASK}; }

uint32_t Rate::patience() const {
    return (mmio_read16(BGR) & BGR_MASK) == monitors ? ~0u : PATIENCE_POLLS;
}

// The reload takes effect with the next character; only the transmitter
// has to be idle, so that no byte leaves half at one rate, half at another.
__attribute__((noinline)) void Rate::move_to(Link &link, uint32_t reload) const {
    drain(link);
    mmio_write16(BGR, reload & BGR_MASK);
}

}  // namespace stub
