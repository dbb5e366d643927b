// Polled driver of the console's serial channel.
#pragma once

// The board has one serial device; the driver serves it whatever index is
// passed, and callers name it with this value.
constexpr int SERIAL_CONSOLE = 0;

extern "C" {
int serial_init(int index);
int serial_is_send_enable(int index);
int serial_send_byte(int index, int byte);
int serial_is_recv_enable(int index);
int serial_recv_byte(int index);
}
