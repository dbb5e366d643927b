#include "gpio.h"

#include <cstdio>

namespace vboard {

void Gpio::reset() {
    registers_.clear();
    registers_.set(PFR, 4, PFR0_RESET);
    changed();
}

uint32_t Gpio::read(uint32_t offset, unsigned width) {
    if (offset >= PDIR && offset < PDOR) {
        // Input data: an output reads back what it drives; nothing else is wired.
        uint32_t port_offset = offset - PDIR;
        return registers_.get(PDOR + port_offset, width) & registers_.get(DDR + port_offset, width);
    }
    return registers_.get(offset, width);
}

void Gpio::write(uint32_t offset, unsigned width, uint32_t value) {
    if (offset >= PDIR && offset < PDOR) {
        return;  // read only
    }
    registers_.set(offset, width, value);
    changed();
}

Gpio::Level Gpio::pin_level(unsigned port, unsigned pin) const {
    uint32_t mask = 1u << pin;
    uint32_t port_offset = 4 * port;
    bool peripheral = registers_.get(PFR + port_offset, 4) & mask;
    bool output = registers_.get(DDR + port_offset, 4) & mask;
    bool high = registers_.get(PDOR + port_offset, 4) & mask;
    bool open_drain = registers_.get(PZR + port_offset, 4) & mask;
    if (peripheral || !output) return Level::FLOATING;
    if (!high) return Level::LOW;
    return open_drain ? Level::FLOATING : Level::HIGH;
}

const char *level_name(Gpio::Level level) {
    switch (level) {
    case Gpio::Level::LOW: return "low";
    case Gpio::Level::HIGH: return "high";
    default: return "floating";
    }
}

std::string Gpio::register_name(uint32_t offset, bool) const {
    static constexpr struct {
        uint32_t base;
        const char *name;
    } PER_PORT[] = {{PFR, "PFR"}, {DDR, "DDR"}, {PDIR, "PDIR"}, {PDOR, "PDOR"}, {PZR, "PZR"}};
    constexpr uint32_t PORTS = 16;
    constexpr uint32_t EXTENDED_FUNCTION_REGISTERS = 19;
    char name[16] = "";
    for (const auto &family : PER_PORT) {
        if (offset - family.base < 4 * PORTS) {
            std::snprintf(name, sizeof name, "%s%X", family.name, static_cast<unsigned>((offset - family.base) / 4));
        }
    }
    if (offset - EPFR < 4 * EXTENDED_FUNCTION_REGISTERS) {
        std::snprintf(name, sizeof name, "EPFR%02u", static_cast<unsigned>((offset - EPFR) / 4));
    }
    return name;
}

}  // namespace vboard
