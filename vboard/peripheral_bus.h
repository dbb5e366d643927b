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

    // Models attached first are looked up first.
    void attach(Peripheral &peripheral) {
        peripherals_.push_back({peripheral.base(), peripheral.size(), &peripheral});
    }
    void observe(Observer observer) { observer_ = std::move(observer); }

    uint32_t read(uint32_t address, unsigned width);
    // A debugger's look: no model changes, nothing traced.
    uint32_t peek(uint32_t address, unsigned width);
    void write(uint32_t address, unsigned width, uint32_t value);
    void reset();

private:
    struct Range {
        uint32_t base;
        uint32_t size;
        Peripheral *peripheral;
    };
    const Range *owner(uint32_t address) const;

    std::vector<Range> peripherals_;
    Observer observer_;
};

}  // namespace vboard
