#include "peripheral_bus.h"

namespace vboard {

Peripheral *PeripheralBus::owner(uint32_t address) const {
    for (Peripheral *peripheral : peripherals_) {
        if (address - peripheral->base() < peripheral->size()) {
            return peripheral;
        }
    }
    return nullptr;
}

uint32_t PeripheralBus::read(uint32_t address, unsigned width) {
    Peripheral *peripheral = owner(address);
    uint32_t value = peripheral ? peripheral->read(address - peripheral->base(), width) : 0;
    if (width < 4) {
        value &= (1u << (8 * width)) - 1;
    }
    if (observer_) {
        observer_(read_access(width, address, value));
    }
    return value;
}

void PeripheralBus::write(uint32_t address, unsigned width, uint32_t value) {
    if (width < 4) {
        value &= (1u << (8 * width)) - 1;
    }
    if (observer_) {
        observer_(write_access(width, address, value));
    }
    if (Peripheral *peripheral = owner(address)) {
        peripheral->write(address - peripheral->base(), width, value);
    }
}

void PeripheralBus::reset() {
    for (Peripheral *peripheral : peripherals_) {
        peripheral->reset();
    }
}

}  // namespace vboard
