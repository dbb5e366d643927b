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
    static constexpr uint32_t FBYTE = 0x18;  // FIFO byte counts, FBYTE1 and FBYTE2 in its two bytes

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
    // SMR, asynchronous mode (the family's peripheral manual, multi-function
    // serial interface, UART registers)
    static constexpr uint8_t SMR_BDS = 0x04;  // bit direction: most significant bit first
    static constexpr uint8_t SMR_SBL = 0x08;  // stop bit length, low bit
    // ESCR, asynchronous mode
    static constexpr uint8_t ESCR_L = 0x07;     // data length: 0 8 bits, 1 5, 2 6, 3 7, 4 9
    static constexpr uint8_t ESCR_P = 0x08;     // parity odd (set) or even
    static constexpr uint8_t ESCR_PEN = 0x10;   // parity on
    static constexpr uint8_t ESCR_ESBL = 0x40;  // stop bit length, high bit: with SBL, 1 to 4 stop bits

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
    void write(uint32_t offset, unsigned width, uint32_t value) override;

    // A byte is in the receive data register, or waits there with its errors.
    bool holding_input() const { return holding_full_; }
    // One character's time on the line (start, data, parity and stop
    // bits); 0 until the bit rate is set up.
    uint64_t character_ns() const;
    // The frame SMR and ESCR set: 8N1 from reset.
    const FrameFormat &frame_format() const { return format_; }
    bool checks_parity() const { return frame_format().parity != FrameFormat::Parity::NONE; }
    bool enabled() const { return (scr() & (SCR_TXE | SCR_RXE)) == (SCR_TXE | SCR_RXE); }
    uint16_t reload() const;

    // The interrupt lines as they change: receive with RIE while a byte or
    // an error waits, transmit with TIE while TDR is empty or with TBIE
    // while the line is idle.
    void on_interrupt_lines(std::function<void(unsigned line, bool asserted)> listener) {
        on_lines_ = std::move(listener);
    }
    // Looks again, bytes that are due moving into the receive register as
    // the receiver takes them: after input arrived, for instance. Only a
    // channel with an interrupt enabled (or a line still raised) looks: the
    // monitor's own polling and each byte it sends pay one test of SCR.
    void update_interrupts() {
        constexpr uint8_t INTERRUPTS = SCR_RIE | SCR_TIE | SCR_TBIE;
        if ((scr() & INTERRUPTS) || receive_line_ || transmit_line_) look_at_interrupts();
    }
    // A byte arriving would raise the receive line.
    bool receive_interrupt_armed() const { return (scr() & (SCR_RIE | SCR_RXE)) == (SCR_RIE | SCR_RXE); }

    // The status register read and the transmit data register written, as
    // the register table does them, for a path that skips the table.
    uint8_t read_status() { return status(); }
    void write_transmit_data(uint8_t value) { write_data(value); }
    // Nothing received or on its way, no error, the transmitter free and
    // taking bytes at once, no interrupt enabled or raised, outside
    // realtime: a status read finds the transmitter empty and nothing
    // received, and does no more than count a poll.
    bool quiet() const;
    // The transmitter takes the next byte at once.
    bool transmitter_free() const { return busy_polls_left_ == 0 && !transmit_waiting_ && !line_.transmitter_held(); }
    // While quiet() holds: a status read made now, if it would return TDRE
    // and TBI and change no more than the poll count (it makes no poll
    // loop's wait); true once made. False, with nothing changed, otherwise.
    bool take_plain_status_read();
    // The status as a read would find it, without reading it.
    uint8_t status_as_read() const;

private:
    void define_registers();
    void set_frame_format();
    uint8_t status();
    void watch_polls(uint8_t value);
    void keep_to_wall_clock();
    bool waits_for_a_byte_on_its_way(uint8_t value) const;
    uint8_t peek_status() const;
    uint8_t take_received();
    void write_control(uint8_t value);
    void write_data(uint8_t value);
    void take_from_line();
    void transmit(uint16_t character);
    // Realtime: the firmware can only spin on the status until then.
    void pass_time_until(uint64_t when_ns);

    BoardControl &board_;
    const ClockGenerator &clock_;
    SerialLine &line_;
    Scheduler &time_;
    const bool realtime_;
    const unsigned busy_polls_;
    unsigned busy_polls_left_ = 0;
    uint8_t scr() const { return static_cast<uint8_t>(control_->value()); }
    void look_at_interrupts();
    // SCR, looked at on every status read and byte sent: found once (the
    // block's registers stay where they were declared).
    const Register *control_ = nullptr;

    // Worked out at each write of SMR or ESCR, not at each character.
    FrameFormat format_;
    bool enabled_ = false;  // both directions on, as of the last control write
    uint8_t holding_ = 0;
    bool holding_full_ = false;
    uint8_t errors_ = 0;
    unsigned polls_ = 0;
    uint32_t poll_site_ = 0;
    uint64_t poll_run_ = UINT64_MAX;
    uint8_t poll_value_ = 0;
    uint64_t poll_accesses_ = 0;  // BoardControl::accesses() at the last status read
        // A character written while the transmitter was off.
    uint16_t transmit_data_ = 0;
    // TDR's ninth bit, which comes in the same half-word as the others.
    uint16_t transmit_high_ = 0;
    bool transmit_waiting_ = false;
    std::function<void(unsigned, bool)> on_lines_;
    bool receive_line_ = false;
    bool transmit_line_ = false;
    void own_state(StateVisitor &visitor) override {
        visitor.field("busy polls left", busy_polls_left_);
        visitor.field("enabled", enabled_);
        visitor.field("holding", holding_);
        visitor.field("holding full", holding_full_);
        visitor.field("errors", errors_);
        visitor.field("polls", polls_);
        visitor.field("poll site", poll_site_);
        visitor.field("poll run", poll_run_);
        visitor.field("poll value", poll_value_);
        visitor.field("poll accesses", poll_accesses_);
        visitor.field("frame format", format_);
        visitor.field("transmit data", transmit_data_);
        visitor.field("transmit high bits", transmit_high_);
        visitor.field("transmit waiting", transmit_waiting_);
        visitor.field("receive line", receive_line_);
        visitor.field("transmit line", transmit_line_);
    }
};

}  // namespace vboard
