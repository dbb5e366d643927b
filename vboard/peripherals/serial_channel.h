// Multi-function serial channel 4 in asynchronous mode, its FIFOs off: one
// byte of buffering each way. Bytes wait on the serial line in front of the
// receiver and move into the receive data register one at a time as the
// firmware takes them. In realtime a byte that arrives while the receive
// register is still full is lost to an overrun, as on the chip.
#pragma once

#include <cstdint>

#include "scheduler.h"
#include "serial_line.h"
#include "clock_generator.h"
#include "registers.h"

namespace vboard {

class SerialChannel : public RegisterBlock {
public:
    // Register offsets, a byte each unless said.
    static constexpr uint32_t SMR = 0x00;   // serial mode
    static constexpr uint32_t SCR = 0x01;   // serial control
    static constexpr uint32_t ESCR = 0x04;  // extended communication control
    static constexpr uint32_t SSR = 0x05;   // serial status
    static constexpr uint32_t RDR = 0x08;   // receive data; TDR, transmit data, when written
    static constexpr uint32_t RDR_HIGH = 0x09;  // bit 8 of the data, used only with 9 data bits
    static constexpr uint32_t BGR = 0x0C;   // baud rate generator reload, 15 bits over two bytes
    static constexpr uint32_t FCR0 = 0x14;  // FIFO control 0
    static constexpr uint32_t FCR1 = 0x15;  // FIFO control 1

    // SCR
    static constexpr uint8_t SCR_TXE = 0x01;   // transmitter enabled
    static constexpr uint8_t SCR_RXE = 0x02;   // receiver enabled
    static constexpr uint8_t SCR_TBIE = 0x04;  // transmit bus idle interrupt enabled
    static constexpr uint8_t SCR_TIE = 0x08;   // transmit interrupt enabled
    static constexpr uint8_t SCR_RIE = 0x10;   // receive interrupt enabled
    static constexpr uint8_t SCR_UPCL = 0x80;  // written 1: programmable clear of the channel; reads 0

    // SSR
    static constexpr uint8_t SSR_TBI = 0x01;   // transmit bus idle
    static constexpr uint8_t SSR_TDRE = 0x02;  // transmit data register empty
    static constexpr uint8_t SSR_RDRF = 0x04;  // receive data register full
    static constexpr uint8_t SSR_ORE = 0x08;   // overrun error: a byte came while RDR was full
    static constexpr uint8_t SSR_FRE = 0x10;   // framing error: no stop bit
    static constexpr uint8_t SSR_PE = 0x20;    // parity error
    static constexpr uint8_t SSR_ERRORS = SSR_ORE | SSR_FRE | SSR_PE;
    static constexpr uint8_t SSR_REC = 0x80;   // written 1: clear the receive errors; reads 0

    // The channel's interrupt lines in the NVIC, as the family's device
    // header numbers them (MFS4RX_IRQn, MFS4TX_IRQn).
    static constexpr unsigned RECEIVE_LINE = 15;
    static constexpr unsigned TRANSMIT_LINE = 16;

    // BGR: the reload value has 15 bits.
    static constexpr uint16_t BGR_RELOAD = 0x7FFF;

    // Status reads from the same code, one after the other, that make a
    // poll loop: the firmware waits for input if there is nothing to
    // receive, or for the transmitter.
    static constexpr unsigned IDLE_POLLS = 2;
    // ...and close together: a loop that does work between its status
    // reads (a CRC, a copy that takes in bytes as they arrive) is not
    // waiting. A poll loop, even one through a function call, runs a
    // dozen or two instructions a turn.
    static constexpr uint64_t POLL_LOOP_INSTRUCTIONS = 48;

    // busy_polls: status reads after each byte written before the transmit
    // register shows empty again, outside realtime.
    SerialChannel(BoardControl &board, const ClockGenerator &clock, SerialLine &line, Scheduler &time,
                  bool realtime, unsigned busy_polls);

    void reset() override;

    // A byte is in the receive data register, or waits there with its errors.
    bool holding_input() const { return holding_full_; }
    // One character's time on the line (start, 8 data and stop bit); 0
    // until the bit rate is set up.
    uint64_t character_ns() const;
    bool enabled() const { return (scr() & (SCR_TXE | SCR_RXE)) == (SCR_TXE | SCR_RXE); }
    uint16_t reload() const;

    // The interrupt lines as they change: receive with RIE while a byte or
    // an error waits, transmit with TIE while TDR is empty or with TBIE
    // while the line is idle.
    void on_interrupt_lines(std::function<void(unsigned line, bool asserted)> listener) {
        on_lines_ = std::move(listener);
    }
    // Looks again, bytes that are due moving into the receive register as
    // the receiver takes them: after input arrived, for instance.
    void update_interrupts();
    // A byte arriving would raise the receive line.
    bool receive_interrupt_armed() const { return (scr() & (SCR_RIE | SCR_RXE)) == (SCR_RIE | SCR_RXE); }

    // The status register read and the transmit data register written, as
    // the register table does them, for a path that skips the table.
    uint8_t read_status() { return status(); }
    void write_transmit_data(uint8_t value) { write_data(value); }

private:
    void define_registers();
    uint8_t status();
    void watch_polls(uint8_t value);
    uint8_t peek_status() const;
    uint8_t take_received();
    void write_control(uint8_t value);
    void write_data(uint8_t value);
    void take_from_line();
    void transmit(uint8_t byte);
    // Realtime: the firmware can only spin on the status until then.
    void pass_time_until(uint64_t when_ns);

    BoardControl &board_;
    const ClockGenerator &clock_;
    SerialLine &line_;
    Scheduler &time_;
    const bool realtime_;
    const unsigned busy_polls_;
    unsigned busy_polls_left_ = 0;
    uint8_t scr() const;

    bool enabled_ = false;  // both directions on, as of the last control write
    uint8_t holding_ = 0;
    bool holding_full_ = false;
    uint8_t errors_ = 0;
    unsigned polls_ = 0;
    uint32_t poll_site_ = 0;
    uint64_t poll_run_ = UINT64_MAX;
    uint8_t poll_value_ = 0;
    // A byte written while the transmitter was off.
    uint8_t transmit_data_ = 0;
    bool transmit_waiting_ = false;
    std::function<void(unsigned, bool)> on_lines_;
    bool receive_line_ = false;
    bool transmit_line_ = false;
};

}  // namespace vboard
