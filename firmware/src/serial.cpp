// Multi-function serial channel 4 as an asynchronous port, 8N1, FIFOs off,
// polled. Its data pins are routed to pins 5 and 6 of port 0.
#include "serial.h"

#include "mmio.h"
#include "serial_registers.h"

namespace {

using namespace serial_registers;

// Port 0 function setting: pins 4..7 belong to this channel's routing.
constexpr uint32_t PFR0 = 0x40033000;
constexpr uint32_t PFR0_PINS_4_TO_7 = 0xF0;
constexpr uint32_t PFR0_PINS_5_AND_6 = 0x60;  // peripheral function; 4 and 7 stay port pins

// Extended pin function for channels 4..7: SIN4 select (bits 4-5) and SOT4
// select (bits 6-7) both 3, the location on port 0 pins 5 and 6.
constexpr uint32_t EPFR08 = 0x40033620;
constexpr uint32_t EPFR08_CH4_PINS_ON_PORT0 = 0xF0;

// One bit lasts BGR + 1 cycles of the channel's 72 MHz bus clock: 38,400 bit/s.
constexpr uint32_t BGR_RELOAD = 1874;

}  // namespace

extern "C" {

int serial_init(int) {
    mmio_modify32(EPFR08, 0, EPFR08_CH4_PINS_ON_PORT0);
    mmio_modify32(PFR0, PFR0_PINS_4_TO_7, PFR0_PINS_5_AND_6);
    // Configure only while the channel is held cleared and disabled.
    mmio_write8(SCR, SCR_PROGRAMMABLE_CLEAR);
    mmio_write8(SMR, SMR_ASYNC_NORMAL_OUTPUT_ON);
    mmio_write8(ESCR, ESCR_8N1);
    mmio_write16(BGR, BGR_RELOAD);
    mmio_write8(FCR0, FCR0_FIFOS_OFF);
    mmio_write8(SCR, SCR_RX_TX_ENABLE);
    return 0;
}

int serial_is_send_enable(int) {
    return mmio_read8(SSR) & SSR_TX_EMPTY;
}

int serial_send_byte(int index, int byte) {
    while (serial_is_send_enable(index) == 0) {
    }
    mmio_write16(TDR, static_cast<uint8_t>(byte));
    return 0;
}

int serial_is_recv_enable(int) {
    return mmio_read8(SSR) & (SSR_RX_FULL | SSR_RX_ERRORS);
}

int serial_recv_byte(int index) {
    for (;;) {
        // One status sample decides about the byte that follows it.
        int status;
        while ((status = serial_is_recv_enable(index)) == 0) {
        }
        // The data register is read even for a bad byte: that is what
        // releases the receiver for the next one.
        uint8_t byte = static_cast<uint8_t>(mmio_read16(RDR));
        if ((status & SSR_RX_ERRORS) == 0) {
            return static_cast<int>(byte);
        }
        mmio_write8(SSR, SSR_CLEAR_RX_ERRORS);
    }
}

}  // extern "C"
