// A model of one block of the chip's peripheral registers.
#pragma once

#include <cstdint>
#include <string>

#include "state_visitor.h"

namespace vboard {

// Why the chip was last reset, as RST_STR records it.
enum class ResetCause {
    POWER_ON,
    RESET_PIN,  // the board's reset key
    HARDWARE_WATCHDOG,
    SOFTWARE,  // AIRCR.SYSRESETREQ
};

// What a peripheral model may ask of the board it sits on.
class BoardControl {
public:
    virtual ~BoardControl() = default;
    // The firmware is polling for console input that is not there.
    virtual void stop_for_input() = 0;
    // The firmware waits for the transmitter while the line's far end has
    // not taken what was sent before.
    virtual void stop_for_output() = 0;
    // The firmware waits for something that can never come.
    virtual void declare_lockup(const char *why) = 0;
    // Where the access being made comes from: the end of the block of code
    // that makes it.
    virtual uint32_t access_site() const = 0;
    // Which run of that block makes the access: the same for every access
    // one run of the block makes, another for each time it runs again.
    virtual uint64_t access_run() const = 0;
    // Whether the access being made comes from a poll loop: code that does
    // the same on every pass while what it reads stays the same, and so
    // provably waits (a loop that counts down, or stores, can still end
    // by itself).
    virtual bool polling() = 0;
    // Peripheral accesses made so far, for a model to tell whether any
    // other access came between two of its own.
    virtual uint64_t accesses() const = 0;
    // The chip resets itself (watchdog, software reset).
    virtual void request_reset(ResetCause cause, const char *why) = 0;
    // Realtime: board time ran ahead of the wall clock; the run loop waits
    // for it at the next chance, never inside an access.
    virtual void pace() = 0;
    // A status read that repeats the last one asked about: the same code
    // in another turn of its loop, the core's registers as they were then,
    // and no other peripheral access between. Only board time can change
    // what such a poll finds.
    virtual bool same_poll_again() { return false; }
    // The firmware can only spin until board time when_ns: the cycles pass
    // at once, as if the core had spun, up to when_ns or an earlier
    // deadline of another model. With when_ns never, up to the first thing
    // that can still change the program's course; false if nothing can.
    virtual bool spin_until_ns(uint64_t /*when_ns*/) { return false; }
};

// A model knows its registers by offset; the platform table places it.
class Peripheral {
public:
    virtual ~Peripheral() = default;
    // offset from where the model is placed; width 1, 2 or 4 bytes; the
    // bus has masked the value to the width.
    virtual uint32_t read(uint32_t offset, unsigned width) = 0;
    virtual void write(uint32_t offset, unsigned width, uint32_t value) = 0;
    // What a read would return, without anything a read does to the model
    // (a byte taken, a flag cleared, a poll counted): a debugger's look.
    virtual uint32_t peek(uint32_t offset, unsigned width) = 0;
    // Whether any register answers there; a model that only holds what is
    // written answers everywhere.
    virtual bool handles(uint32_t, unsigned) const { return true; }
    virtual void reset() = 0;
    // Everything the model keeps that a run changes, walked with the
    // visitor: what a snapshot saves and puts back.
    virtual void state(StateVisitor &visitor) = 0;
    // The chip's name for the register an access of width bytes at offset
    // reaches, for the trace ("SSR", "BGR0" for a byte of BGR), or "" for
    // one without a name.
    virtual std::string register_name(uint32_t, unsigned /*width*/, bool /*write*/) const { return {}; }
};

}  // namespace vboard
