#include "serial_channel.h"

#include <algorithm>
#include <utility>

namespace vboard {

namespace {

constexpr uint64_t NS_PER_SECOND = 1'000'000'000;
// ESCR.L's data lengths.
constexpr unsigned DATA_BITS[8] = {8, 5, 6, 7, 9, 8, 8, 8};

}  // namespace

SerialChannel::SerialChannel(BoardControl &board, const ClockGenerator &clock, SerialLine &line, Scheduler &time,
                             bool realtime, unsigned busy_polls)
    : RegisterBlock(0x100),
      board_(board),
      clock_(clock),
      line_(line),
      time_(time),
      realtime_(realtime),
      busy_polls_(busy_polls) {
    line_.time_characters_by([this] { return character_ns(); });
    define_registers();
    control_ = &at_offset(SCR);
    set_frame_format();
}

// Offsets, widths and reset values as the family's peripheral manual gives
// them for the channel in UART mode (all registers 0 after reset, BGR's 15
// reload bits in two byte lanes).
void SerialChannel::define_registers() {
    using Mode = RegisterBlock::Mode;
    declare({"SMR", SMR, 1}).writes([this](uint32_t) { set_frame_format(); });
    declare({"SCR", SCR, 1}).writes([this](uint32_t value) {
        write_control(static_cast<uint8_t>(value));
        update_interrupts();
    });
    declare({"ESCR", ESCR, 1}).writes([this](uint32_t) { set_frame_format(); });
    declare({"SSR", SSR, 1})
        .reads([this] { return status(); })
        .peeks([this] { return peek_status(); })
        .writes([this](uint32_t value) {
            if (value & SSR_REC) errors_ = 0;
            update_interrupts();
        });
    declare({"RDR", RDR, 1})
        .reads([this] { return take_received(); })
        .peeks([this] { return static_cast<uint32_t>(holding_); })
        .writes([this](uint32_t value) { write_data(static_cast<uint8_t>(value)); })
        .written_as("TDR");
    // Bit 8 of the data, used only with 9 data bits: reads 0, takes writes.
    declare({"RDR", RDR_HIGH, 1, Mode::READ_WRITE, 0, 0}).written_as("TDR");
    declare({"BGR", BGR, 2, Mode::READ_WRITE, 0, BGR_RELOAD}).lanes({"BGR0", "BGR1"});
    declare({"FCR0", FCR0, 1});
    declare({"FCR1", FCR1, 1});
    // With the FIFOs off (the channel has none in this model) the counts
    // only hold what is written.
    declare({"FBYTE", FBYTE, 2}).lanes({"FBYTE1", "FBYTE2"});
}

uint16_t SerialChannel::reload() const {
    return static_cast<uint16_t>(at_offset(BGR).value());
}

uint64_t SerialChannel::character_ns() const {
    uint64_t bus_hz = clock_.apb2_clock_hz();
    if (bus_hz == 0 || reload() == 0) {
        return 0;
    }
    return frame_format().bits() * NS_PER_SECOND * (uint64_t{reload()} + 1) / bus_hz;
}

// From the family's peripheral manual (multi-function serial interface,
// UART: SMR.BDS and SBL, ESCR.L, P, PEN and ESBL). The 5 to 7 reserved
// data lengths take 8 bits, as the reset value does.
void SerialChannel::set_frame_format() {
    const auto smr = static_cast<uint8_t>(at_offset(SMR).value());
    const auto escr = static_cast<uint8_t>(at_offset(ESCR).value());
    FrameFormat &format = format_;
    format = {};
    format.data_bits = DATA_BITS[escr & ESCR_L];
    if (escr & ESCR_PEN) format.parity = (escr & ESCR_P) ? FrameFormat::Parity::ODD : FrameFormat::Parity::EVEN;
    format.stop_bits = 1 + ((smr & SMR_SBL) ? 1 : 0) + ((escr & ESCR_ESBL) ? 2 : 0);
    format.msb_first = (smr & SMR_BDS) != 0;
}

void SerialChannel::write(uint32_t offset, unsigned width, uint32_t value) {
    // The ninth data bit is taken before the byte below it, whose write
    // sends the character.
    if (offset == RDR && width >= 2) transmit_high_ = static_cast<uint16_t>(value & 0x100);
    RegisterBlock::write(offset, width, value);
}

void SerialChannel::reset() {
    // A reset clears the receive register as on the chip, and with it the
    // byte the firmware had not read yet: a loss like any other, counted.
    if (holding_full_) line_.lose_to_reset();
    RegisterBlock::reset();
    set_frame_format();
    enabled_ = false;
    holding_ = 0;
    holding_full_ = false;
    errors_ = 0;
    polls_ = 0;
    transmit_waiting_ = false;
    transmit_high_ = 0;
    line_.reset_transmitter();
    busy_polls_left_ = 0;
    receive_line_ = transmit_line_ = false;
}

// Without realtime the line waits for the receiver: the next byte moves in
// once the register is free and any error of the previous byte is cleared.
// In realtime every byte that is due arrives, and one that finds the
// register still full is lost to an overrun.
void SerialChannel::take_from_line() {
    if (!(scr() & SCR_RXE)) {
        return;
    }
    const uint64_t now = realtime_ ? time_.now_ns() : 0;
    while (line_.due(now)) {
        if (holding_full_ || errors_ != 0) {
            if (!realtime_) {
                return;
            }
            errors_ |= SSR_ORE;
            line_.lose_to_overrun();
            continue;
        }
        SerialLine::Arrival next = line_.take();
        // A shorter character has only its low bits.
        holding_ = static_cast<uint8_t>(next.byte & frame_format().data_mask());
        holding_full_ = next.data_full;
        errors_ = next.errors & SSR_ERRORS;
    }
}

void SerialChannel::transmit(uint16_t character) {
    busy_polls_left_ = busy_polls_;
    line_.send(character & frame_format().data_mask());
}

// The status as it stands: no byte moves from the line, no poll is
// counted, no busy poll used up.
uint8_t SerialChannel::peek_status() const {
    return errors_ | (busy_polls_left_ > 0 ? 0 : SSR_TDRE | SSR_TBI) | (holding_full_ ? SSR_RDRF : 0);
}

uint8_t SerialChannel::status() {
    take_from_line();
    if (realtime_ && time_.now_ns() < line_.transmit_register_free_ns()) {
        // The firmware can only spin on the flag until the line is free:
        // skip the spinning and let the board's time pass at once, but not
        // past the next byte that comes in, which a loop that also takes in
        // what it receives must see on its own, as on the chip.
        const uint64_t next = (scr() & SCR_RXE) ? line_.next_arrival_after(time_.now_ns()) : 0;
        const uint64_t free = line_.transmit_register_free_ns();
        pass_time_until(next != 0 ? std::min(next, free) : free);
    }
    uint8_t value = errors_;
    if (busy_polls_left_ > 0) {
        --busy_polls_left_;  // still shifting the last byte out
    } else if (!transmit_waiting_ && !line_.transmitter_held()) {
        value |= SSR_TDRE | SSR_TBI;
    }
    if (holding_full_) {
        value |= SSR_RDRF;
    }
    watch_polls(value);
    update_interrupts();
    return value;
}

bool SerialChannel::quiet() const {
    constexpr uint8_t INTERRUPTS = SCR_RIE | SCR_TIE | SCR_TBIE;
    return !realtime_ && busy_polls_ == 0 && transmitter_free() && !holding_full_ && errors_ == 0 &&
           !line_.carrying_input() && !(scr() & INTERRUPTS) && !receive_line_ && !transmit_line_;
}

// A status read as status() makes it where nothing is received or on its
// way and the transmitter is free, and watch_polls() only counts it (below
// IDLE_POLLS): the same poll state after it. The control register is not
// looked at, nor realtime, the busy polls or the interrupt lines: quiet()
// held when the image was served, and only a write, which leaves the image
// (console_page.h), or a run's start, which looks again, changes them.
bool SerialChannel::take_plain_status_read() {
    if (!transmitter_free() || holding_full_ || errors_ != 0 || line_.carrying_input()) return false;
    constexpr uint8_t value = SSR_TDRE | SSR_TBI;
    const uint32_t site = board_.access_site();
    const uint64_t run = board_.access_run();
    const uint64_t accesses = board_.accesses();
    const bool same = site == poll_site_ && value == poll_value_ && accesses == poll_accesses_ + 1;
    if (!(same && run == poll_run_ && polls_ != 0)) {
        const unsigned polls = same && run - poll_run_ <= POLL_LOOP_INSTRUCTIONS ? polls_ + 1 : 1;
        if (polls >= IDLE_POLLS) return false;
        polls_ = polls;
        poll_site_ = site;
        poll_run_ = run;
        poll_value_ = value;
    }
    poll_accesses_ = accesses;
    return true;
}

uint8_t SerialChannel::status_as_read() const {
    const bool empty = busy_polls_left_ == 0 && !transmit_waiting_ && !line_.transmitter_held();
    return errors_ | (empty ? SSR_TDRE | SSR_TBI : 0) | (holding_full_ ? SSR_RDRF : 0);
}

// A poll loop reads the status again and again from the same code, with
// nothing else of the channel's or any other model's in between, and finds
// it the same; a single read from anywhere else (a dump, a port read at the
// console) is only a look. Reads made in one run of a block, as two in a
// row in straight-line code, are one look, and the code goes on past them.
// The firmware waits only where the code is a poll loop (see
// BoardControl::polling): a loop that counts down to a timeout, or also
// reads a timer, goes on with board time moving, as on the chip. Only the
// far end of the line holding the output stops any loop that asks for the
// transmitter: the chip itself never holds it.
void SerialChannel::watch_polls(uint8_t value) {
    const uint32_t site = board_.access_site();
    const uint64_t run = board_.access_run();
    const uint64_t accesses = board_.accesses();
    const bool alone = accesses == poll_accesses_ + 1;  // the previous status read the only access since
    poll_accesses_ = accesses;
    const bool same = site == poll_site_ && value == poll_value_ && alone;
    if (same && run == poll_run_ && polls_ != 0) return;
    // The run counts instructions: a loop that works between its reads
    // comes back to them far later than a poll loop does.
    const bool close = run - poll_run_ <= POLL_LOOP_INSTRUCTIONS;
    polls_ = same && close ? polls_ + 1 : 1;
    poll_site_ = site;
    poll_run_ = run;
    poll_value_ = value;
    if (polls_ < IDLE_POLLS) {
        return;
    }
    if (line_.transmitter_held() && !transmit_waiting_) {
        board_.stop_for_output();
    } else if (!board_.polling()) {
        if (!waits_for_a_byte_on_its_way(value)) {
            keep_to_wall_clock();
            return;
        }
        pass_time_until(line_.next_arrival_after(time_.now_ns()));
    } else if (transmit_waiting_) {
        board_.declare_lockup("waits for the serial transmitter, which is disabled");
    } else if (value != (SSR_TDRE | SSR_TBI)) {
        return;
    } else if (!(scr() & SCR_RXE)) {
        board_.declare_lockup("waits for serial input, and the receiver is disabled");
    } else if (!line_.carrying_input()) {
        board_.stop_for_input();
    } else if (realtime_) {
        // The next byte is on its way: the loop spins until it arrives, so
        // board time passes to it at once. Stopping the board and waking it
        // again for every byte would hold a fast line to the host's pace.
        pass_time_until(line_.next_arrival_after(time_.now_ns()));
    } else {
        return;
    }
    polls_ = 0;
}

// Realtime: a byte is on its way and the status cannot change before it
// comes. Board time passes to it there, even in code that could end the wait
// by itself, as the host cannot run a loop of status reads at the chip's
// pace (each costs the engine far more than the chip's few cycles): spun
// through, the line would run as slowly as the host runs the loop. Only a
// timeout shorter than a character's time could tell.
bool SerialChannel::waits_for_a_byte_on_its_way(uint8_t value) const {
    return realtime_ && value == (SSR_TDRE | SSR_TBI) && (scr() & SCR_RXE) && line_.carrying_input() &&
           !transmit_waiting_;
}

// Realtime: code that polls on without waiting runs at the chip's pace, so
// that its timeout takes as long as on the chip.
void SerialChannel::keep_to_wall_clock() {
    if (realtime_ && time_.lead_ns() > Scheduler::MAX_LEAD_NS) board_.pace();
}

void SerialChannel::pass_time_until(uint64_t when_ns) {
    if (time_.skip_to_ns(when_ns)) board_.pace();
}

uint8_t SerialChannel::take_received() {
    polls_ = 0;
    take_from_line();
    if (holding_full_) line_.count_delivered();
    holding_full_ = false;
    update_interrupts();
    return holding_;
}

// Told the new value once the register holds it; enabled() before the
// write is kept in enabled_ for the moment the channel comes on.
void SerialChannel::write_control(uint8_t value) {
    bool was_enabled = enabled_;
    at_offset(SCR).set(value & ~SCR_UPCL);  // the clear bit reads back as 0
    enabled_ = enabled();
    if (value & SCR_UPCL) {
        holding_full_ = false;
        errors_ = 0;
        transmit_waiting_ = false;
    }
    if (transmit_waiting_ && (scr() & SCR_TXE)) {
        transmit_waiting_ = false;
        transmit(transmit_data_);
    }
    if (!was_enabled && enabled()) {
        uint64_t bus_hz = clock_.apb2_clock_hz();
        line_.rate_set(bus_hz / (uint64_t{reload()} + 1));
    }
}

// With the transmitter off the byte waits in the data register, and the
// register shows full, until the transmitter is turned on.
void SerialChannel::write_data(uint8_t value) {
    polls_ = 0;
    const auto character = static_cast<uint16_t>(transmit_high_ | value);
    transmit_high_ = 0;
    if (scr() & SCR_TXE) {
        transmit(character);
    } else {
        transmit_data_ = character;
        transmit_waiting_ = true;
    }
    update_interrupts();
}

void SerialChannel::look_at_interrupts() {
    const uint8_t control = scr();
    if (control & SCR_RIE) take_from_line();
    const uint8_t state = peek_status();
    const bool transmit_empty = !transmit_waiting_ && !line_.transmitter_held() && (state & SSR_TDRE);
    const bool receive = (control & SCR_RIE) && (state & (SSR_RDRF | SSR_ERRORS));
    const bool transmit = ((control & SCR_TIE) && transmit_empty) || ((control & SCR_TBIE) && transmit_empty);
    if (receive != receive_line_ && on_lines_) on_lines_(RECEIVE_LINE, receive);
    if (transmit != transmit_line_ && on_lines_) on_lines_(TRANSMIT_LINE, transmit);
    receive_line_ = receive;
    transmit_line_ = transmit;
}

}  // namespace vboard
