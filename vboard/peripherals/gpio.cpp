#include "gpio.h"

#include <cstdio>

namespace vboard {

Gpio::Gpio() : RegisterBlock(0x1000) {
    declare_registers();
    reset();
}

// By port: PFR0 to PFRF and so on; EPFR00 upwards. Offsets and reset values
// from the family's peripheral manual (I/O port chapter).
void Gpio::declare_registers() {
    using Mode = RegisterBlock::Mode;
    char name[16];
    for (unsigned port = 0; port < PORTS; ++port) {
        const uint32_t at = 4 * port;
        std::snprintf(name, sizeof name, "PFR%X", port);
        declare({name, PFR + at, 4, Mode::READ_WRITE, port == 0 ? PFR0_RESET : 0});
        std::snprintf(name, sizeof name, "PCR%X", port);
        declare({name, PCR + at, 4});
        std::snprintf(name, sizeof name, "DDR%X", port);
        declare({name, DDR + at, 4});
        std::snprintf(name, sizeof name, "PDIR%X", port);
        declare({name, PDIR + at, 4, Mode::READ_ONLY}).reads([this, port] { return input_data(port); });
        std::snprintf(name, sizeof name, "PDOR%X", port);
        declare({name, PDOR + at, 4});
        std::snprintf(name, sizeof name, "PZR%X", port);
        declare({name, PZR + at, 4});
    }
    // All analog after reset (AN00..AN15 on port 1's pins): a firmware reads
    // those pins digitally only once it has cleared their bits.
    declare({"ADE", ADE, 4, Mode::READ_WRITE, ADE_RESET});
    declare({"SPSR", SPSR, 4});
    for (unsigned i = 0; i < EXTENDED_FUNCTION_REGISTERS; ++i) {
        std::snprintf(name, sizeof name, "EPFR%02u", i);
        declare({name, EPFR + 4 * i, 4});
    }
}

void Gpio::reset() {
    RegisterBlock::reset();
    changed();
}

// Input data, pin by pin: an output reads back what it drives (a pseudo
// open-drain 1 lets go of the pin), a pin nothing drives reads its pull-up,
// and the serial channel's pins read the line's idle level, high. Nothing
// else is wired to the pins; an analog pin reads 0.
uint32_t Gpio::input_data(unsigned port) const {
    const uint32_t at = 4 * port;
    const uint32_t peripheral = register_value(PFR + at);
    const uint32_t output = register_value(DDR + at) & ~peripheral;
    const uint32_t driven_high = output & register_value(PDOR + at) & ~register_value(PZR + at);
    const uint32_t let_go = ~output | (output & register_value(PDOR + at) & register_value(PZR + at));
    uint32_t level = driven_high | (let_go & register_value(PCR + at));
    if (port == 0 && (register_value(EPFR + 4 * SERIAL_CHANNEL_4_EPFR) & EPFR_CHANNEL_4_PINS)) {
        level |= peripheral & CHANNEL_4_PINS;
    }
    if (port == ANALOG_PORT) level &= ~(register_value(ADE) & ANALOG_PINS);
    return level;
}

void Gpio::write(uint32_t offset, unsigned width, uint32_t value) {
    RegisterBlock::write(offset, width, value);
    changed();
}

Gpio::Level Gpio::pin_level(unsigned port, unsigned pin) const {
    uint32_t mask = 1u << pin;
    uint32_t port_offset = 4 * port;
    bool peripheral = register_value(PFR + port_offset) & mask;
    bool output = register_value(DDR + port_offset) & mask;
    bool high = register_value(PDOR + port_offset) & mask;
    bool open_drain = register_value(PZR + port_offset) & mask;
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

}  // namespace vboard
