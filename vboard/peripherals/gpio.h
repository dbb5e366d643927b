// I/O ports: function, direction, output data, pseudo open-drain and the
// extended pin function registers. They only hold what is written; the
// board reads pin levels from them.
#pragma once

#include <functional>

#include "peripheral.h"

namespace vboard {

class Gpio : public Peripheral {
public:
    static constexpr uint32_t PFR = 0x000;   // + 4 * port: function setting
    static constexpr uint32_t DDR = 0x200;   // direction
    static constexpr uint32_t PDIR = 0x300;  // input data
    static constexpr uint32_t PDOR = 0x400;  // output data
    static constexpr uint32_t EPFR = 0x600;  // extended pin function, 4 bytes each
    static constexpr uint32_t PZR = 0x700;   // pseudo open-drain
    static constexpr unsigned PORT_F = 0xF;
    // Port 0 pins 0..4 come out of reset as debug pins.
    static constexpr uint32_t PFR0_RESET = 0x001F;

    Gpio() { reset(); }

    uint32_t read(uint32_t offset, unsigned width) override;
    uint32_t peek(uint32_t offset, unsigned width) override { return read(offset, width); }  // reads change nothing
    void write(uint32_t offset, unsigned width, uint32_t value) override;
    void reset() override;
    // By port: PFR0 to PFRF and so on; EPFR00 upwards.
    std::string register_name(uint32_t offset, bool write) const override;

    uint32_t register_value(uint32_t offset) const { return registers_.get(offset, 4); }
    // Called after every write and reset, once the registers hold the new
    // values.
    void on_change(std::function<void()> callback) { on_change_ = std::move(callback); }

    enum class Level { LOW, HIGH, FLOATING };
    // A pin driven by the port: low, high, or not driven (an input, a pin
    // with a peripheral function, or a pseudo open-drain output at 1).
    Level pin_level(unsigned port, unsigned pin) const;

private:
    void changed() const {
        if (on_change_) on_change_();
    }

    RegisterBytes<0x1000> registers_;
    std::function<void()> on_change_;
};

const char *level_name(Gpio::Level level);

}  // namespace vboard
