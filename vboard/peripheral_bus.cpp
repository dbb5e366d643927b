/*
 * Turns an address into a model and an offset from its base, trims values to the access width, and
 * tells the observer of a read once its value is known but of a write before the model acts on it.
 */
#include "peripheral_bus.h"

namespace vboard {

const PeripheralBus::Range *PeripheralBus::owner(uint32_t address) const {
    for (const Range &range : peripherals_) {
        // One unsigned comparison tests both ends: an address below the base wraps to a huge
        // offset. With base 0x1000 and size 0x100, 0x0FFF gives 0xFFFFFFFF and fails.
        if (address - range.base < range.size) {
            return &range;
        }
    }
    return nullptr;
}

uint32_t PeripheralBus::read(uint32_t address, unsigned width) {
    const Range *range = owner(address);
    uint32_t value = range ? range->peripheral->read(address - range->base, width) : 0;
    if (width < 4) {
        // Width 1 gives the mask 0xFF; width 4 is left out because shifting by 32 is undefined.
        value &= (1u << (8 * width)) - 1;
    }
    if (observer_) {
        observer_(read_access(width, address, value));
    }
    return value;
}

uint32_t PeripheralBus::peek(uint32_t address, unsigned width) {
    const Range *range = owner(address);
    uint32_t value = range ? range->peripheral->peek(address - range->base, width) : 0;
    return width < 4 ? value & ((1u << (8 * width)) - 1) : value;
}

void PeripheralBus::write(uint32_t address, unsigned width, uint32_t value) {
    if (width < 4) {
        value &= (1u << (8 * width)) - 1;
    }
    if (observer_) {
        observer_(write_access(width, address, value));
    }
    if (const Range *range = owner(address)) {
        range->peripheral->write(address - range->base, width, value);
    }
}

void PeripheralBus::reset() {
    for (const Range &range : peripherals_) {
        range.peripheral->reset();
    }
}

}  // namespace vboard
