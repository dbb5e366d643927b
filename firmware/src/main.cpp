// Program entry: called by the reset sequence once RAM is ready.
#include "mmio.h"
#include "monitor.h"
#include "serial.h"

namespace {

// Port F registers; pin 3 is the board line that the firmware pulls low.
constexpr uint32_t PFRF = 0x4003303C;   // function: 0 = plain port pin
constexpr uint32_t PZRF = 0x4003373C;   // pseudo open-drain: only pulls low
constexpr uint32_t DDRF = 0x4003323C;   // direction: 1 = output
constexpr uint32_t PDORF = 0x4003343C;  // output data
constexpr uint32_t PORTF_PIN3 = 1u << 3;

void drive_port_f_pin3_low() {
    mmio_modify32(PFRF, PORTF_PIN3, 0);
    mmio_modify32(PZRF, 0, PORTF_PIN3);
    mmio_modify32(DDRF, 0, PORTF_PIN3);
    mmio_modify32(PDORF, PORTF_PIN3, 0);
}

}  // namespace

int main() {
    drive_port_f_pin3_low();
    serial_init(SERIAL_CONSOLE);
    // Quit returns here; the next call starts with fresh state.
    for (;;) {
        monitor_main();
    }
}
