// The peripheral address area: routes each register access to the model
// that owns the address, and reports every access to the trace. Addresses
// that no model owns read as zero and take writes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bus_access.h"
#include "peripherals/peripheral.h"

namespace vboard {

class PeripheralBus {
public:
    using Observer = std::function<void(const BusAccess &)>;

    void attach(Peripheral &peripheral) { peripherals_.push_back(&peripheral); }
    void observe(Observer observer) { observer_ = std::move(observer); }

    uint32_t read(uint32_t address, unsigned width);
    void write(uint32_t address, unsigned width, uint32_t value);
    void reset();

private:
    Peripheral *owner(uint32_t address) const;

    std::vector<Peripheral *> peripherals_;
    Observer observer_;
};

}  // namespace vboard
