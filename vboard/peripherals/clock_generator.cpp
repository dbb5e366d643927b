#include "clock_generator.h"

#include <algorithm>
#include <utility>

namespace vboard {

namespace {

enum MasterClock : uint32_t {
    HIGH_SPEED_CR = 0,
    MAIN_OSC = 1,
    MAIN_PLL = 2,
    LOW_SPEED_CR = 4,
    SUB_OSC = 5,
};

constexpr unsigned BASE_CLOCK_DIVIDERS[8] = {1, 2, 3, 4, 6, 8, 16, 16};
constexpr uint32_t APBC_CLOCK_ON = 0x80;

// The stabilisation waits, from the family's peripheral manual (clock
// generation chapter, the CSW_TMR and PSW_TMR tables): the main
// oscillator's MOWT field counts 2^1, then 2^5 to 2^15, then 2^17 to 2^23
// in steps of 4, cycles of the high-speed CR clock (500 ns to 2.1 s at
// 4 MHz); the PLL's POWT field 2^9 to 2^16 cycles of its input, the main
// clock (128 us to 16.4 ms with a 4 MHz crystal).
constexpr unsigned MAIN_OSC_WAIT_POWERS[16] = {1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 19, 21, 23};
constexpr uint32_t CSW_TMR_MOWT = 0x0F;
constexpr uint32_t PSW_TMR_POWT = 0x07;
constexpr unsigned PLL_WAIT_FIRST_POWER = 9;

uint64_t cycles_ns(uint64_t cycles, uint64_t hz) {
    return (cycles * 1'000'000'000u + hz - 1) / hz;
}

}  // namespace

ClockGenerator::ClockGenerator(uint32_t crystal_hz) : RegisterBlock(0x100), crystal_hz_(crystal_hz) {
    declare_registers();
    reset();
}

// Offsets, reset values and implemented bits from the family's peripheral
// manual (clock generation chapter). The 8- and 16-bit registers sit on
// word addresses; their upper bytes are reserved and read 0.
void ClockGenerator::declare_registers() {
    using Mode = RegisterBlock::Mode;
    declare({"SCM_CTL", SCM_CTL, 4, Mode::READ_WRITE, 0, 0xFA}).writes([this](uint32_t value) { write_control(value); });
    declare({"SCM_STR", SCM_STR, 4, Mode::READ_ONLY}).reads([this] { return poll_status(); }).peeks([this] {
        return status();
    });
    declare({"STB_CTL", STB_CTL, 4});
    // Read once: reading clears it, so that the next reset's cause stands alone.
    declare({"RST_STR", RST_STR, 4, Mode::READ_ONLY})
        .reads([this] { return std::exchange(at_offset(RST_STR).value_ref(), 0u); })
        .peeks([this] { return held(RST_STR); });
    declare({"BSC_PSR", BSC_PSR, 4, Mode::READ_WRITE, 0, 0x07});
    declare({"APBC0_PSR", APBC0_PSR, 4, Mode::READ_WRITE, 0x01, 0x03});
    declare({"APBC1_PSR", APBC1_PSR, 4, Mode::READ_WRITE, APBC_CLOCK_ON, 0x93});
    declare({"APBC2_PSR", APBC2_PSR, 4, Mode::READ_WRITE, APBC_CLOCK_ON, 0x93});
    declare({"SWC_PSR", SWC_PSR, 4, Mode::READ_WRITE, 0, 0x83});
    declare({"TTC_PSR", TTC_PSR, 4, Mode::READ_WRITE, 0, 0x01});
    declare({"CSW_TMR", CSW_TMR, 4, Mode::READ_WRITE, 0, 0x7F});
    declare({"PSW_TMR", PSW_TMR, 4, Mode::READ_WRITE, 0, 0x17});
    declare({"PLL_CTL1", PLL_CTL1, 4, Mode::READ_WRITE, 0, 0xFF});
    declare({"PLL_CTL2", PLL_CTL2, 4, Mode::READ_WRITE, 0, 0x3F});
    declare({"DBWDT_CTL", DBWDT_CTL, 4, Mode::READ_WRITE, 0, 0xA0});
}

void ClockGenerator::changed_from(uint64_t old_hz) const {
    if (notify_ && master_clock_hz() != old_hz) notify_(old_hz);
}

void ClockGenerator::reset() {
    const uint64_t before = master_clock_hz();
    const uint32_t causes = held(RST_STR);
    RegisterBlock::reset();
    at_offset(RST_STR).set(causes);
    control_ = 0;
    current_ = HIGH_SPEED_CR;
    main_osc_ready_ns_ = NEVER_NS;
    pll_on_ns_ = NEVER_NS;
    changed_from(before);
}

void ClockGenerator::record_reset(ResetCause cause) {
    uint32_t bit = RST_PONR;
    switch (cause) {
    case ResetCause::POWER_ON: at_offset(RST_STR).set(0); break;
    case ResetCause::RESET_PIN: bit = RST_INITX; break;
    case ResetCause::HARDWARE_WATCHDOG: bit = RST_HWDT; break;
    case ResetCause::SOFTWARE: bit = RST_SRST; break;
    }
    at_offset(RST_STR).set(held(RST_STR) | bit);
}

uint64_t ClockGenerator::main_osc_wait_ns() const {
    return cycles_ns(uint64_t{1} << MAIN_OSC_WAIT_POWERS[held(CSW_TMR) & CSW_TMR_MOWT], HIGH_SPEED_CR_HZ);
}

uint64_t ClockGenerator::pll_wait_ns() const {
    return cycles_ns(uint64_t{1} << (PLL_WAIT_FIRST_POWER + (held(PSW_TMR) & PSW_TMR_POWT)), crystal_hz_);
}

uint64_t ClockGenerator::now_ns() const {
    return time_ ? time_->now_ns() : 0;
}

uint64_t ClockGenerator::pll_ready_ns() const {
    if (pll_on_ns_ == NEVER_NS || main_osc_ready_ns_ == NEVER_NS) return NEVER_NS;
    return std::max(pll_on_ns_, main_osc_ready_ns_) + pll_wait_ns_;
}

// The earliest time after now at which a source that is on settles.
uint64_t ClockGenerator::next_ready_ns(uint64_t now) const {
    uint64_t next = NEVER_NS;
    for (uint64_t ready : {main_osc_ready_ns_, pll_ready_ns()}) {
        if (ready != NEVER_NS && ready > now) next = std::min(next, ready);
    }
    return next;
}

// SORDY never comes: the board has no sub crystal (see write_control).
uint32_t ClockGenerator::status() const {
    const uint64_t now = now_ns();
    uint32_t value = current_ << SCM_CLOCK_SHIFT;
    if (main_osc_ready_ns_ <= now) value |= SCM_MAIN_OSC;
    if (pll_ready_ns() <= now) value |= SCM_PLL;
    return value;
}

uint32_t ClockGenerator::poll_status() {
    if (next_ready_ns(now_ns()) != NEVER_NS || (control_ & SCM_SUB_OSC)) wait_for_clock();
    return status();
}

// A poll loop that finds the status as it found it last time, with
// nothing else changed, spins until a source settles: the board lets that
// time pass at once. Where no source can settle, the loop waits for ever
// (for the sub clock, say) unless something else ends it.
void ClockGenerator::wait_for_clock() {
    if (!board_ || !board_->same_poll_again()) return;
    const uint64_t next = next_ready_ns(now_ns());
    if (next != NEVER_NS) {
        board_->spin_until_ns(next);
    } else if (!board_->spin_until_ns(NEVER_NS)) {
        board_->declare_lockup("waits for the sub clock, and the board has no sub crystal");
    }
}

// A source switched on starts its stabilisation wait with the wait time
// set then; switched off it loses it. The master clock follows the switch
// at once, except to the sub clock: this board has no 32.768 kHz crystal
// on X0A/X1A, the sub oscillator never settles, and the chip switches
// only to a source that has.
void ClockGenerator::write_control(uint32_t value) {
    const uint64_t now = now_ns();
    const uint32_t switched_on = value & ~control_;
    if (!(value & SCM_MAIN_OSC)) {
        main_osc_ready_ns_ = NEVER_NS;
    } else if (switched_on & SCM_MAIN_OSC) {
        main_osc_ready_ns_ = now + main_osc_wait_ns();
    }
    if (!(value & SCM_PLL)) {
        pll_on_ns_ = NEVER_NS;
    } else if (switched_on & SCM_PLL) {
        pll_on_ns_ = now;
        pll_wait_ns_ = pll_wait_ns();
    }
    control_ = value;
    const uint32_t selected = (value & SCM_CLOCK_FIELD) >> SCM_CLOCK_SHIFT;
    if (selected != SUB_OSC) current_ = selected;
}

// Board time up to a change of the master clock is kept at the old rate.
void ClockGenerator::write(uint32_t offset, unsigned width, uint32_t value) {
    const uint64_t before = master_clock_hz();
    RegisterBlock::write(offset, width, value);
    changed_from(before);
}

uint64_t ClockGenerator::master_clock_hz() const {
    switch (current_) {
    case MAIN_OSC: return crystal_hz_;
    case MAIN_PLL: {
        uint32_t k = (held(PLL_CTL1) >> 4) & 0xF;
        uint32_t n = held(PLL_CTL2) & 0x3F;
        return static_cast<uint64_t>(crystal_hz_) * (n + 1) / (k + 1);
    }
    case LOW_SPEED_CR: return LOW_SPEED_CR_HZ;
    default: return HIGH_SPEED_CR_HZ;
    }
}

uint64_t ClockGenerator::apb2_clock_hz() const {
    uint64_t base_clock = master_clock_hz() / BASE_CLOCK_DIVIDERS[held(BSC_PSR) & 7];
    uint32_t prescaler = held(APBC2_PSR);
    if (!(prescaler & APBC_CLOCK_ON)) {
        return 0;
    }
    return base_clock >> (prescaler & 3);
}

}  // namespace vboard
