#include "clock_generator.h"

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

ClockGenerator::ClockGenerator(uint32_t crystal_hz) : crystal_hz_(crystal_hz) {
    reset();
}

void ClockGenerator::changed_from(uint64_t old_hz) const {
    if (notify_ && master_clock_hz() != old_hz) notify_(old_hz);
}

void ClockGenerator::reset() {
    const uint64_t before = master_clock_hz();
    registers_.clear();
    registers_.set(APBC0_PSR, 4, 0x01);
    registers_.set(APBC1_PSR, 4, APBC_CLOCK_ON);
    registers_.set(APBC2_PSR, 4, APBC_CLOCK_ON);
    main_osc_polls_ = 0;
    pll_polls_ = 0;
    changed_from(before);
}

uint32_t ClockGenerator::status() const {
    uint32_t control = registers_.get(SCM_CTL, 4);
    uint32_t value = control & SCM_CLOCK_FIELD;  // the switch shows at once
    if ((control & SCM_MAIN_OSC) && main_osc_polls_ >= SETTLE_POLLS) value |= SCM_MAIN_OSC;
    if ((control & SCM_PLL) && pll_polls_ >= SETTLE_POLLS) value |= SCM_PLL;
    return value;
}

// The status as it stands, the settling polls left uncounted.
uint32_t ClockGenerator::peek(uint32_t offset, unsigned width) {
    return offset == SCM_STR ? status() : registers_.get(offset, width);
}

uint32_t ClockGenerator::read(uint32_t offset, unsigned width) {
    if (offset != SCM_STR) {
        return registers_.get(offset, width);
    }
    uint32_t control = registers_.get(SCM_CTL, 4);
    if (control & SCM_MAIN_OSC) ++main_osc_polls_;
    if (control & SCM_PLL) ++pll_polls_;
    return status();
}

void ClockGenerator::write(uint32_t offset, unsigned width, uint32_t value) {
    if (offset == SCM_STR) {
        return;  // read only
    }
    if (offset == SCM_CTL) {
        // Switching a source off loses its settling.
        if (!(value & SCM_MAIN_OSC)) main_osc_polls_ = 0;
        if (!(value & SCM_PLL)) pll_polls_ = 0;
    }
    const uint64_t before = master_clock_hz();
    registers_.set(offset, width, value);
    changed_from(before);
}

uint64_t ClockGenerator::master_clock_hz() const {
    uint32_t selected = (registers_.get(SCM_CTL, 4) & SCM_CLOCK_FIELD) >> SCM_CLOCK_SHIFT;
    switch (selected) {
    case MAIN_OSC: return crystal_hz_;
    case MAIN_PLL: {
        uint32_t k = (registers_.get(PLL_CTL1, 4) >> 4) & 0xF;
        uint32_t n = registers_.get(PLL_CTL2, 4) & 0x3F;
        return static_cast<uint64_t>(crystal_hz_) * (n + 1) / (k + 1);
    }
    case LOW_SPEED_CR: return LOW_SPEED_CR_HZ;
    case SUB_OSC: return SUB_OSC_HZ;
    default: return HIGH_SPEED_CR_HZ;
    }
}

uint64_t ClockGenerator::apb2_clock_hz() const {
    uint64_t base_clock = master_clock_hz() / BASE_CLOCK_DIVIDERS[registers_.get(BSC_PSR, 4) & 7];
    uint32_t prescaler = registers_.get(APBC2_PSR, 4);
    if (!(prescaler & APBC_CLOCK_ON)) {
        return 0;
    }
    return base_clock >> (prescaler & 3);
}

std::string ClockGenerator::register_name(uint32_t offset, bool) const {
    static constexpr RegisterName NAMES[] = {
        {SCM_CTL, 4, "SCM_CTL"},     {SCM_STR, 4, "SCM_STR"},     {BSC_PSR, 4, "BSC_PSR"},
        {APBC0_PSR, 4, "APBC0_PSR"}, {APBC1_PSR, 4, "APBC1_PSR"}, {APBC2_PSR, 4, "APBC2_PSR"},
        {SWC_PSR, 4, "SWC_PSR"},     {TTC_PSR, 4, "TTC_PSR"},     {CSW_TMR, 4, "CSW_TMR"},
        {PSW_TMR, 4, "PSW_TMR"},     {PLL_CTL1, 4, "PLL_CTL1"},   {PLL_CTL2, 4, "PLL_CTL2"},
    };
    return name_covering(NAMES, offset);
}

}  // namespace vboard
