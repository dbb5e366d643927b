// The peripheral address area: masks each access to its width, reports it
// to the trace once, as the firmware made it, and routes it to the model
// that owns the address. Addresses that no model owns, or that no register
// of the model handles, read as zero, take writes, and are counted and
// traced as unhandled.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bus_access.h"
#include "peripheral.h"

namespace vboard {

class PeripheralBus {
public:
    using Observer = std::function<void(const BusAccess &)>;

    // Models attached first are looked up first.
    void attach(Peripheral &peripheral, uint32_t base, uint32_t size, const char *name = "") {
        peripherals_.push_back({base, size, &peripheral, name});
    }
    void observe(Observer observer) { observer_ = std::move(observer); }

    uint32_t read(uint32_t address, unsigned width);
    // A debugger's look: no model changes, nothing traced or counted.
    uint32_t peek(uint32_t address, unsigned width);
    void write(uint32_t address, unsigned width, uint32_t value);
    // Traces an access that a model's register answered without the bus's
    // routing: masked, handled, in the order the bus would report it.
    void note(const BusAccess &access) {
        if (observer_) observer_(access);
    }
    void reset();
    // Every model's state under its name, in the order they were attached.
    void state(StateVisitor &visitor) {
        visitor.begin_part("bus");
        visitor.field("unhandled", unhandled_);
        visitor.end_part();
        for (const Range &range : peripherals_) {
            visitor.begin_part(range.name);
            range.peripheral->state(visitor);
            visitor.end_part();
        }
    }
    // The models attached, with their names.
    template <class Each>
    void for_each_model(Each each) const {
        for (const Range &range : peripherals_) each(range.name, *range.peripheral);
    }
    // Accesses that no model, or no register of a model, answered.
    uint64_t unhandled_accesses() const { return unhandled_; }
    // "MFS4.SSR": the block's and the register's names, or "" where the
    // register has none.
    std::string register_name(uint32_t address, unsigned width, bool write) const;

private:
    struct Range {
        uint32_t base;
        uint32_t size;
        Peripheral *peripheral;
        const char *name;
    };
    const Range *owner(uint32_t address) const;
    bool handled(const Range *range, uint32_t address, unsigned width);

    std::vector<Range> peripherals_;
    Observer observer_;
    uint64_t unhandled_ = 0;
};

}  // namespace vboard
