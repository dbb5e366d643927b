// What the debug stub needs of the thing it debugs. The board implements it;
// the protocol tests use a fake. Registers are numbered as the target
// description numbers them: r0-r12, sp, lr, pc, xpsr, then msp, psp,
// primask, basepri, faultmask and control.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::gdb {

constexpr unsigned REGISTER_COUNT = 23;
constexpr unsigned PC_REGISTER = 15;

// The Z packet's first field.
enum class PointKind : unsigned {
    SOFTWARE_BREAK = 0,
    HARDWARE_BREAK = 1,
    WRITE_WATCH = 2,
    READ_WATCH = 3,
    ACCESS_WATCH = 4,
};

// Signals as the protocol numbers them (GDB's own numbering).
enum class Signal : unsigned {
    NONE = 0,
    INT = 2,
    ILL = 4,
    TRAP = 5,
    FPE = 8,
    SEGV = 11,
    KILL = 9,
};

struct StopReason {
    enum class Why {
        SIGNAL,          // signal alone: a halt, a step done, a lockup
        SOFTWARE_BREAK,  // a Z0 breakpoint
        HARDWARE_BREAK,  // a Z1 breakpoint
        WATCH,           // a Z2/Z3/Z4 watchpoint: kind and address
        HISTORY_BEGIN,   // going backwards, the start of the recorded run
        HISTORY_END,     // replaying forwards, the end of it
        EXITED,          // the program ended itself, with exit_status
    } why = Why::SIGNAL;
    Signal signal = Signal::TRAP;
    PointKind watch_kind = PointKind::WRITE_WATCH;
    uint32_t watch_address = 0;
    // A line for the user, sent as console output before the stop (the
    // board's reason for a lockup).
    std::string message;
    int exit_status = 0;  // EXITED only
};

struct Resume {
    enum class Action {
        CONTINUE,
        STEP,              // exactly one instruction
        RANGE_STEP,        // steps while the pc stays in [begin, end)
        REVERSE_CONTINUE,
        REVERSE_STEP,
    } action = Action::CONTINUE;
    uint32_t begin = 0;
    uint32_t end = 0;
};

// One region of the memory map as the debugger sees it.
struct MemoryRegion {
    enum class Type { RAM, ROM, FLASH } type;
    uint32_t start;
    uint32_t length;
    uint32_t block_size = 0;  // flash: the erase unit
};

class Target {
public:
    virtual ~Target() = default;

    virtual std::optional<uint32_t> read_register(unsigned number) = 0;
    virtual bool write_register(unsigned number, uint32_t value) = 0;

    // Memory as the debugger reads it: an aligned 1, 2 or 4 byte read is one
    // access of exactly that width, and a peripheral register is looked at
    // without any effect on its model. False where nothing answers.
    virtual bool read_memory(uint32_t address, std::span<uint8_t> bytes) = 0;
    virtual bool write_memory(uint32_t address, std::span<const uint8_t> bytes) = 0;

    virtual bool insert_point(PointKind kind, uint32_t address, uint32_t length) = 0;
    virtual bool remove_point(PointKind kind, uint32_t address, uint32_t length) = 0;
    virtual bool can_reverse() const = 0;

    // The core runs from here on; the owner of the run loop reports the
    // stop to the stub when it comes.
    virtual void resume(const Resume &how) = 0;
    // Interrupted by the user: the core halts where it is.
    virtual void halt() = 0;
    // As the reset pin; halted keeps the core at the reset vector.
    virtual void reset(bool halted) = 0;
    // The debugger is done: breakpoints and watchpoints go, the core runs on.
    virtual void detach() = 0;

    virtual std::vector<MemoryRegion> memory_map() = 0;
    // Flash programming: erase whole blocks, then write into them, then done.
    virtual bool erase_flash(uint32_t address, uint32_t length) = 0;
    virtual bool write_flash(uint32_t address, std::span<const uint8_t> bytes) = 0;
    virtual bool finish_flash() = 0;

    // Monitor commands beyond the protocol's own.
    virtual std::optional<uint32_t> bus_read(uint32_t address, unsigned width) = 0;
    virtual bool bus_write(uint32_t address, unsigned width, uint32_t value) = 0;
    virtual std::string statistics() = 0;
    virtual void set_trace(bool on) = 0;
    // Writes the target's whole state to a file: "" or why not.
    virtual std::string save_state(const std::string &) { return "this target cannot save its state"; }
    virtual std::string lockup_reason() = 0;
};

}  // namespace vboard::gdb
