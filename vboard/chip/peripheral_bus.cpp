/*
 * Finds the block an address falls in and passes the access on with the address made an offset
 * from that block's base. Reads and writes share one path: look up the owner, count the access if
 * unanswered, tell the observer, with the model called before the observer on a read and after it
 * on a write.
 */
#include "peripheral_bus.h"

#include "little_endian.h"

namespace vboard {

const PeripheralBus::Range *PeripheralBus::owner(uint32_t address) const {
    for (const Range &range : peripherals_) {
        // Unsigned subtraction checks both ends at once: with base 0x1000 and size 0x100, address
        // 0x0FFC wraps to 0xFFFFFFFC and fails.
        if (address - range.base < range.size) {
            return &range;
        }
    }
    return nullptr;
}

bool PeripheralBus::handled(const Range *range, uint32_t address, unsigned width) {
    bool handled = range && range->peripheral->handles(address - range->base, width);
    if (!handled) ++unhandled_;
    return handled;
}

uint32_t PeripheralBus::read(uint32_t address, unsigned width) {
    const Range *range = owner(address);
    bool answered = handled(range, address, width);
    // A model is still called for an offset it does not handle; only an address without an owner
    // skips it.
    uint32_t value = range ? range->peripheral->read(address - range->base, width) & common::width_mask(width) : 0;
    if (observer_) {
        BusAccess access = read_access(width, address, value);
        access.unhandled = !answered;
        observer_(access);
    }
    return value;
}

uint32_t PeripheralBus::peek(uint32_t address, unsigned width) {
    const Range *range = owner(address);
    return range ? range->peripheral->peek(address - range->base, width) & common::width_mask(width) : 0;
}

void PeripheralBus::write(uint32_t address, unsigned width, uint32_t value) {
    value &= common::width_mask(width);
    const Range *range = owner(address);
    bool answered = handled(range, address, width);
    // Reported before the model acts, so whatever the write sets off is traced after it.
    if (observer_) {
        BusAccess access = write_access(width, address, value);
        access.unhandled = !answered;
        observer_(access);
    }
    if (range) {
        range->peripheral->write(address - range->base, width, value);
    }
}

std::string PeripheralBus::register_name(uint32_t address, unsigned width, bool write) const {
    const Range *range = owner(address);
    if (!range) return {};
    std::string name = range->peripheral->register_name(address - range->base, width, write);
    return name.empty() ? name : std::string(range->name) + "." + name;
}

// The unhandled count survives a reset.
void PeripheralBus::reset() {
    for (const Range &range : peripherals_) {
        range.peripheral->reset();
    }
}

}  // namespace vboard
