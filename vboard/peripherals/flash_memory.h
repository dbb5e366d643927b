// The on-chip flash as the firmware programs it: the flash interface's
// registers (the mode in FASZR, the status in FSTR), and the command
// sequences that stores into the flash make in programming mode. Outside a
// sequence, and in run mode, a store into the flash changes nothing.
//
// While a program or an erase runs, every read of the flash returns status
// (DQ7 data polling, DQ6 toggling, DQ5 time limit, DQ3 erase timer) and an
// instruction fetch from it faults, so code that programs the flash has to
// run from RAM as on the chip. An operation takes its time in board time; a
// firmware that polls for the end lets that time pass at once.
//
// The flash's contents stay in the core's memory, where the firmware reads
// and runs them at full speed; the model only holds the bytes that status
// reads stand in for until the operation ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bus_access.h"
#include "clock_generator.h"
#include "core.h"
#include "peripheral.h"
#include "registers.h"
#include "scheduler.h"

namespace vboard {

class FlashMemory : public RegisterBlock {
public:
    FlashMemory(Core &core, Scheduler &time, const ClockGenerator &clock, BoardControl &board, bool realtime);
    FlashMemory(const FlashMemory &) = delete;
    FlashMemory &operator=(const FlashMemory &) = delete;

    // A store the firmware made into the flash; false when the flash did
    // not take it (run mode, outside a sequence, a wrong step).
    bool store(const BusAccess &access);
    // Stores the flash did not take, since the board was made.
    uint64_t ignored_stores() const { return ignored_stores_; }

    void reset() override;

    // Whether the contents changed since the last call: for the flash file.
    bool take_changes();
    bool busy() const { return operation_.has_value(); }
    // Ends an operation whose time is up, so that the memory holds the
    // flash's contents again.
    void settle();

    // For a debugger's flash programming: the same rules as the firmware's
    // commands (an erase sets whole sectors to 0xFF, programming only
    // clears bits), taking their time in board time at once. False for an
    // address outside the flash, a range that is not whole sectors, or
    // bytes that would need a 0 programmed back to 1.
    bool erase_sectors(uint32_t address, uint32_t length);
    bool program(uint32_t address, std::span<const uint8_t> bytes);

private:
    enum class Step { IDLE, UNLOCKED, UNLOCKED_TWICE, PROGRAM, ERASE, ERASE_UNLOCKED, ERASE_UNLOCKED_TWICE };
    struct Operation {
        enum class Kind { PROGRAM, SECTOR_ERASE, CHIP_ERASE } kind;
        uint32_t address;  // programmed half-word, or an address of the erased half-sector
        uint16_t data;     // programmed
        uint64_t start_ns;
        uint64_t end_ns;   // never, for a program that cannot complete
        unsigned deadline = 0;
        void state(StateVisitor &visitor) {
            visitor.field("kind", kind);
            visitor.field("address", address);
            visitor.field("data", data);
            visitor.field("start ns", start_ns);
            visitor.field("end ns", end_ns);
            visitor.field("deadline", deadline);
        }
    };

    void set_mode(uint32_t mode);
    void pass_time(uint64_t until_ns);
    bool take(const BusAccess &access);
    bool take_command(uint32_t offset, unsigned width, uint32_t value);
    void start(Operation operation);
    void finish();
    void apply(const Operation &operation);
    void before_read(uint32_t address, unsigned width);
    uint8_t status(uint64_t now);
    void restore_saved();
    uint32_t read_status_register() const;
    uint64_t instructions_until(uint64_t ns) const;
    void erase_half(uint32_t sector_base, uint32_t sector_size, uint32_t half);
    void changed(uint32_t address, uint32_t length);

    Core &core_;
    Scheduler &time_;
    const ClockGenerator &clock_;
    BoardControl &board_;
    bool realtime_;
    uint64_t ignored_stores_ = 0;
    uint32_t mode_ = 0;
    Step step_ = Step::IDLE;
    std::optional<Operation> operation_;
    bool timed_out_ = false;  // the last operation ran past its limit (FSTR.HNG)
    uint8_t toggle_ = 0;
    // Programmed since the core last forgot code translated from the flash.
    uint32_t dirty_begin_ = 0;
    uint32_t dirty_end_ = 0;
    // The flash's bytes where status reads stood in for them.
    std::vector<std::pair<uint32_t, uint8_t>> saved_;
    bool contents_changed_ = false;
    void own_state(StateVisitor &visitor) override;
    void operation_due();
};

}  // namespace vboard
