// Multi-function serial channel 4 in asynchronous mode, its FIFOs off: one
// byte of buffering each way. Bytes from the console line queue up in front
// of the receiver and move into the receive data register one at a time as
// the firmware takes them. In realtime the line keeps to the programmed bit
// rate both ways, and a byte that arrives while the receive register is
// still full is lost to an overrun, as on the chip.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "clock_generator.h"
#include "peripheral.h"

namespace vboard {

class SerialChannel : public Peripheral {
public:
    static constexpr uint32_t BASE = 0x40038400;
    static constexpr uint32_t SMR = 0x00;
    static constexpr uint32_t SCR = 0x01;
    static constexpr uint32_t ESCR = 0x04;
    static constexpr uint32_t SSR = 0x05;
    static constexpr uint32_t RDR = 0x08;  // TDR when written
    static constexpr uint32_t BGR = 0x0C;
    static constexpr uint32_t FCR0 = 0x14;

    static constexpr uint8_t SCR_TXE = 0x01;
    static constexpr uint8_t SCR_RXE = 0x02;
    static constexpr uint8_t SCR_UPCL = 0x80;

    static constexpr uint8_t SSR_TBI = 0x01;   // transmit bus idle
    static constexpr uint8_t SSR_TDRE = 0x02;  // transmit data register empty
    static constexpr uint8_t SSR_RDRF = 0x04;  // receive data register full
    static constexpr uint8_t SSR_ORE = 0x08;
    static constexpr uint8_t SSR_FRE = 0x10;
    static constexpr uint8_t SSR_PE = 0x20;
    static constexpr uint8_t SSR_ERRORS = SSR_ORE | SSR_FRE | SSR_PE;
    static constexpr uint8_t SSR_REC = 0x80;   // written: clear receive errors

    // Status polls with nothing to receive and nothing to send before the
    // firmware counts as waiting for input.
    static constexpr unsigned IDLE_POLLS = 2;

    using Transmit = std::function<void(uint8_t)>;

    // busy_polls: status reads after each byte written before the transmit
    // register shows empty again, outside realtime.
    SerialChannel(BoardControl &board, const ClockGenerator &clock, bool realtime, unsigned busy_polls,
                  Transmit transmit);

    uint32_t base() const override { return BASE; }
    uint32_t size() const override { return 0x100; }
    uint32_t read(uint32_t offset, unsigned width) override;
    uint32_t peek(uint32_t offset, unsigned width) override;
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;

    // A byte arrives on the line. errors: SSR_ORE, SSR_FRE and/or SSR_PE
    // flagged with it; data_full false flags the errors without the byte
    // showing as received.
    void receive(uint8_t byte, uint8_t errors = 0, bool data_full = true);
    bool input_pending() const { return !line_.empty() || holding_full_; }
    // Power-on: nothing on its way to the receiver.
    void clear_line() { line_.clear(); last_arrival_ns_ = 0; }
    // Realtime: the firmware was waiting for input while the host could not
    // run it; the bytes still on the line come in from now on at their
    // spacing, rather than all at once.
    void resume_line(uint64_t now_ns);
    // Realtime: when the next byte on the line is due, 0 if none is.
    uint64_t next_arrival_ns() const { return line_.empty() ? 0 : line_.front().arrival_ns; }
    // One character's time on the line (start, 8 data and stop bit); 0
    // until the bit rate is set up.
    uint64_t character_ns() const;
    uint64_t bytes_received() const { return bytes_received_; }
    uint64_t bytes_sent() const { return bytes_sent_; }
    bool enabled() const { return (scr_ & (SCR_TXE | SCR_RXE)) == (SCR_TXE | SCR_RXE); }
    uint16_t reload() const { return bgr_; }
    // Called once the firmware turns receiver and transmitter on.
    void on_enabled(std::function<void()> callback) { on_enabled_ = std::move(callback); }

private:
    struct LineByte {
        uint8_t byte;
        uint8_t errors;
        bool data_full;
        uint64_t arrival_ns;
    };

    uint8_t status();
    void take_from_line();

    void transmit(uint8_t byte);

    BoardControl &board_;
    const ClockGenerator &clock_;
    const bool realtime_;
    const unsigned busy_polls_;
    unsigned busy_polls_left_ = 0;
    Transmit transmit_;
    std::function<void()> on_enabled_;
    std::deque<LineByte> line_;
    uint8_t smr_ = 0, scr_ = 0, escr_ = 0, fcr0_ = 0;
    uint16_t bgr_ = 0;
    uint8_t holding_ = 0;
    bool holding_full_ = false;
    uint8_t errors_ = 0;
    unsigned idle_polls_ = 0;
    uint64_t last_arrival_ns_ = 0;
    uint64_t line_free_ns_ = 0;  // transmitter: when the last byte is out
    uint64_t tdr_free_ns_ = 0;   // when the data register can take the next
    uint64_t bytes_received_ = 0;
    uint64_t bytes_sent_ = 0;
};

}  // namespace vboard
