// I/O ports: function, pull-up, direction, input and output data, analog
// input, special port setting, pseudo open-drain and the extended pin
// function registers. They hold what is written; the board reads pin
// levels from them.
#pragma once

#include <functional>

#include "registers.h"

namespace vboard {

class Gpio : public RegisterBlock {
public:
    static constexpr uint32_t PFR = 0x000;   // + 4 * port: function setting
    static constexpr uint32_t PCR = 0x100;   // pull-up
    static constexpr uint32_t DDR = 0x200;   // direction
    static constexpr uint32_t PDIR = 0x300;  // input data
    static constexpr uint32_t PDOR = 0x400;  // output data
    static constexpr uint32_t ADE = 0x500;   // analog input enable
    static constexpr uint32_t SPSR = 0x580;  // special port setting
    static constexpr uint32_t EPFR = 0x600;  // extended pin function, 4 bytes each
    static constexpr uint32_t PZR = 0x700;   // pseudo open-drain
    static constexpr unsigned PORTS = 16;
    static constexpr unsigned EXTENDED_FUNCTION_REGISTERS = 19;
    static constexpr unsigned PORT_F = 0xF;
    // Port 0 pins 0..4 come out of reset as debug pins.
    static constexpr uint32_t PFR0_RESET = 0x001F;
    static constexpr uint32_t ADE_RESET = 0xFFFFFFFF;
    // The analog inputs AN00..AN15 share port 1's pins, as the family's data
    // sheet's pin table for this package gives them.
    static constexpr unsigned ANALOG_PORT = 1;
    static constexpr uint32_t ANALOG_PINS = 0xFFFF;
    // Serial channel 4 on P05 (SIN4) and P06 (SOT4), chosen in EPFR08.
    static constexpr unsigned SERIAL_CHANNEL_4_EPFR = 8;
    static constexpr uint32_t EPFR_CHANNEL_4_PINS = 0xF0;
    static constexpr uint32_t CHANNEL_4_PINS = 0x60;

    Gpio();

    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;

    uint32_t register_value(uint32_t offset) const { return at_offset(offset).value(); }
    // Called after every write and reset, once the registers hold the new
    // values.
    void on_change(std::function<void()> callback) { on_change_ = std::move(callback); }

    enum class Level { LOW, HIGH, FLOATING };
    // A pin driven by the port: low, high, or not driven (an input, a pin
    // with a peripheral function, or a pseudo open-drain output at 1).
    Level pin_level(unsigned port, unsigned pin) const;

private:
    void declare_registers();
    uint32_t input_data(unsigned port) const;
    void changed() const {
        if (on_change_) on_change_();
    }

    std::function<void()> on_change_;
    // The pins are all in the registers.
    void own_state(StateVisitor &) override {}
};

const char *level_name(Gpio::Level level);

}  // namespace vboard
