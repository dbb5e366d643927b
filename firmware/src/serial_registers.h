// Multi-function serial channel 4 in its asynchronous (UART) mode: the
// registers' addresses, widths and bits, for every program that drives the
// console channel (the monitor's driver and the host tool's loader stub).
// Offsets and bits from the chip family's peripheral manual, chapter
// "Multi-function serial interface", UART mode.
#pragma once

#include <stdint.h>

namespace serial_registers {

constexpr uint32_t MFS4 = 0x40038400;

constexpr uint32_t SMR = MFS4 + 0x00;   // mode, 8-bit
constexpr uint32_t SCR = MFS4 + 0x01;   // control, 8-bit
constexpr uint32_t ESCR = MFS4 + 0x04;  // extended control, 8-bit
constexpr uint32_t SSR = MFS4 + 0x05;   // status, 8-bit
constexpr uint32_t RDR = MFS4 + 0x08;   // receive data, 16-bit read
constexpr uint32_t TDR = MFS4 + 0x08;   // transmit data, the same place written
constexpr uint32_t BGR = MFS4 + 0x0C;   // baud rate reload, 16-bit
constexpr uint32_t FCR0 = MFS4 + 0x14;  // FIFO control 0, 8-bit

// SMR: mode 0 (asynchronous normal), one stop bit, LSB first, SOT output on.
constexpr uint32_t SMR_ASYNC_NORMAL_OUTPUT_ON = 0x01;

// SCR: the programmable clear resets the channel's state machine; the
// receiver and transmitter enables, no interrupt enables.
constexpr uint32_t SCR_PROGRAMMABLE_CLEAR = 0x80;
constexpr uint32_t SCR_RX_TX_ENABLE = 0x03;

constexpr uint32_t ESCR_8N1 = 0x00;
constexpr uint32_t FCR0_FIFOS_OFF = 0x00;

// SSR: transmit data empty, receive data full, and the receive errors
// (overrun, framing, parity); writing REC clears the errors.
constexpr uint32_t SSR_TX_EMPTY = 0x02;
constexpr uint32_t SSR_RX_FULL = 0x04;
constexpr uint32_t SSR_RX_ERRORS = 0x38;
constexpr uint32_t SSR_CLEAR_RX_ERRORS = 0x80;
// Transmit bus idle: the last stop bit has left the shift register.
constexpr uint32_t SSR_TX_BUS_IDLE = 0x01;

// One bit lasts BGR + 1 cycles of the channel's bus clock (15 bits used).
constexpr uint32_t BGR_MASK = 0x7FFF;

}  // namespace serial_registers
