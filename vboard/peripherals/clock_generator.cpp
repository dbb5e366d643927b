#include "clock_generator.h"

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

constexpr uint32_t LOW_SPEED_CR_HZ = 100'000;
constexpr uint32_t SUB_OSC_HZ = 32'768;
constexpr unsigned BASE_CLOCK_DIVIDERS[8] = {1, 2, 3, 4, 6, 8, 16, 16};
constexpr uint32_t APBC_CLOCK_ON = 0x80;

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
    main_osc_polls_ = 0;
    pll_polls_ = 0;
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

uint32_t ClockGenerator::status() const {
    uint32_t control = held(SCM_CTL);
    uint32_t value = control & SCM_CLOCK_FIELD;  // the switch shows at once
    if ((control & SCM_MAIN_OSC) && main_osc_polls_ >= SETTLE_POLLS) value |= SCM_MAIN_OSC;
    if ((control & SCM_PLL) && pll_polls_ >= SETTLE_POLLS) value |= SCM_PLL;
    return value;
}

uint32_t ClockGenerator::poll_status() {
    uint32_t control = held(SCM_CTL);
    if (control & SCM_MAIN_OSC) ++main_osc_polls_;
    if (control & SCM_PLL) ++pll_polls_;
    return status();
}

// Switching a source off loses its settling.
void ClockGenerator::write_control(uint32_t value) {
    if (!(value & SCM_MAIN_OSC)) main_osc_polls_ = 0;
    if (!(value & SCM_PLL)) pll_polls_ = 0;
}

// Board time up to a change of the master clock is kept at the old rate.
void ClockGenerator::write(uint32_t offset, unsigned width, uint32_t value) {
    const uint64_t before = master_clock_hz();
    RegisterBlock::write(offset, width, value);
    changed_from(before);
}

uint64_t ClockGenerator::master_clock_hz() const {
    uint32_t selected = (held(SCM_CTL) & SCM_CLOCK_FIELD) >> SCM_CLOCK_SHIFT;
    switch (selected) {
    case MAIN_OSC: return crystal_hz_;
    case MAIN_PLL: {
        uint32_t k = (held(PLL_CTL1) >> 4) & 0xF;
        uint32_t n = held(PLL_CTL2) & 0x3F;
        return static_cast<uint64_t>(crystal_hz_) * (n + 1) / (k + 1);
    }
    case LOW_SPEED_CR: return LOW_SPEED_CR_HZ;
    case SUB_OSC: return SUB_OSC_HZ;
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
