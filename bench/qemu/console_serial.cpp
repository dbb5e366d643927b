// The monitor's serial driver for QEMU's mps2-an385 machine, so that the
// benchmark can time the monitor's own dump code on QEMU beside the board.
// Its UART is the APB UART of ARM's Cortex-M System Design Kit (its
// technical reference manual gives the registers below). Input comes from
// a fixed line and the quit command; when they run out the program ends
// through semihosting.
#include <stdint.h>

#include "qemu_console_dump.h"
#include "serial.h"

namespace {

constexpr uint32_t UART0 = 0x40004000;
constexpr uint32_t DATA = UART0 + 0x00;
constexpr uint32_t STATE = UART0 + 0x04;
constexpr uint32_t CTRL = UART0 + 0x08;
constexpr uint32_t BAUDDIV = UART0 + 0x10;
constexpr uint32_t STATE_TX_FULL = 0x01;
constexpr uint32_t CTRL_TX_ENABLE = 0x01;
constexpr uint32_t BAUDDIV_LEAST = 16;

// The dump the benchmark types on the board, given when the image is
// built (qemu_console_dump.h). The board's external RAM at 0x60000000 is the machine's 16 MiB of
// RAM at 0x21000000 here: the same zeros, text of the same length.
const char SCRIPT[] = DUMP_COMMAND "\rq\r";
int position;

uint32_t read32(uint32_t address) { return *reinterpret_cast<volatile uint32_t *>(address); }
void write32(uint32_t address, uint32_t value) { *reinterpret_cast<volatile uint32_t *>(address) = value; }

// SYS_EXIT with ADP_Stopped_ApplicationExit.
[[noreturn]] void exit_through_semihosting() {
    register uint32_t operation asm("r0") = 0x18;
    register uint32_t reason asm("r1") = 0x20026;
    asm volatile("bkpt 0xab" : : "r"(operation), "r"(reason));
    for (;;) {
    }
}

}  // namespace

extern "C" {

int serial_init(int) {
    write32(BAUDDIV, BAUDDIV_LEAST);
    write32(CTRL, CTRL_TX_ENABLE);
    return 0;
}

int serial_is_send_enable(int) { return (read32(STATE) & STATE_TX_FULL) == 0; }

int serial_send_byte(int index, int byte) {
    while (serial_is_send_enable(index) == 0) {
    }
    write32(DATA, static_cast<uint8_t>(byte));
    return 0;
}

int serial_is_recv_enable(int) { return 1; }

int serial_recv_byte(int) {
    if (SCRIPT[position] == '\0') exit_through_semihosting();
    return static_cast<unsigned char>(SCRIPT[position++]);
}

}
