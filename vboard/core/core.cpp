#include "core.h"

#include <unicorn/unicorn.h>

#include <iterator>
#include <utility>

namespace vboard {

namespace {

// Bits 1:0 of the stack pointers and BASEPRI's low half do not exist on
// the chip (see register_fixups.h).
uint32_t implemented_bits(CoreRegister which) {
    switch (which) {
    case CoreRegister::SP:
    case CoreRegister::MSP:
    case CoreRegister::PSP: return RegisterFixups::STACK_POINTER_BITS;
    case CoreRegister::BASEPRI: return RegisterFixups::BASEPRI_BITS;
    default: return 0xFFFFFFFF;
    }
}

}  // namespace

Core::Core(Owner &owner)
    : owner_(owner),
      diverted_reads_(engine_, [this] { next_check_.store(0); }),
      faults_ahead_(
          engine_, [this](uint32_t at, uint32_t base) { moved_base_reached(at, base); }, [this] { forget_decoded(); }) {
    uc_struct *uc = engine_.handle();
    debug_ = std::make_unique<CoreDebug>(uc);
    register_fixups_ = std::make_unique<RegisterFixups>(uc);
    trap_checks_ = std::make_unique<TrapChecks>(
        uc, [this](uint32_t at, FaultStatus::Kind kind) { trap_reached(at, kind); });
    guarded_ram_ = std::make_unique<GuardedRam>(
        uc, blocks_, *debug_,
        GuardedRam::Calls{[this] { keep_current_block(); }, [this] { next_check_.store(0); }});

    auto on_exception = +[](uc_struct *, uint32_t number, void *self) { static_cast<Core *>(self)->on_exception(number); };
    auto on_bad_access = +[](uc_struct *, uc_mem_type type, uint64_t address, int size, int64_t value, void *self) {
        return static_cast<Core *>(self)->on_bad_access(type, static_cast<uint32_t>(address), size, value);
    };
    engine_.add_hook(UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), this, 1, 0, "block hook");
    engine_.add_hook(UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_FETCH_PROT | UC_HOOK_MEM_READ_PROT,
                     reinterpret_cast<void *>(on_bad_access), this, 1, 0, "bus fault hook");
    engine_.add_hook(UC_HOOK_INTR, reinterpret_cast<void *>(on_exception), this, 1, 0, "exception hook");
}

Core::~Core() {
    debug_.reset();  // its hooks go before the engine
}

uint8_t *Core::map_memory(uint32_t base, uint32_t size, uint32_t permissions) {
    uint8_t *bytes = engine_.map_memory(base, size, permissions);
    blocks_.add_memory(base, size, bytes);
    return bytes;
}

void Core::map_rom(uint32_t base, uint32_t size, std::function<void(const BusAccess &)> on_store) {
    map_memory(base, size, UC_PROT_READ | UC_PROT_EXEC);
    debug_->add_region({CoreDebug::Region::Kind::ROM, base, size});
    blocks_.set_rom(base, size);
    engine_.on_refused_store(base, size, std::move(on_store));
}

// The first RAM that one table covers, the chip's SRAM, may be guarded; a
// larger one keeps no table of its blocks.
void Core::map_ram(uint32_t base, uint32_t size) {
    uint8_t *bytes = map_memory(base, size, UC_PROT_ALL);
    debug_->add_region({CoreDebug::Region::Kind::RAM, base, size});
    if (!guarded_ram_->active() && size <= GuardedRam::LARGEST) guarded_ram_->set_up(base, size, bytes);
}

// Each access is noted on its way to the device, so that a stop inside it
// can be put down to the instruction that made it.
class Core::NotedDevice : public Device {
public:
    NotedDevice(Core &core, Device &device, uint32_t base) : core_(core), device_(device), base_(base) {}
    uint32_t read(uint32_t offset, unsigned width) override {
        core_.device_access_ = {base_ + offset, false};
        return device_.read(offset, width);
    }
    void write(uint32_t offset, unsigned width, uint32_t value) override {
        core_.device_access_ = {base_ + offset, true};
        device_.write(offset, width, value);
    }
    uint32_t peek(uint32_t offset, unsigned width) override { return device_.peek(offset, width); }

private:
    Core &core_;
    Device &device_;
    uint32_t base_;
};

void Core::map_device(uint32_t base, uint32_t size, Device &device) {
    devices_.push_back(std::make_unique<NotedDevice>(*this, device, base));
    engine_.map_device(base, size, *devices_.back());
    debug_->add_region({CoreDebug::Region::Kind::DEVICE, base, size});
}

DeviceWindow &Core::map_window(uint32_t base, uint32_t size, Device &device, DeviceWindow::Owner &owner) {
    devices_.push_back(std::make_unique<NotedDevice>(*this, device, base));
    window_ = std::make_unique<DeviceWindow>(engine_, base, size, *devices_.back(), owner);
    debug_->add_region({CoreDebug::Region::Kind::DEVICE, base, size});
    // A watchpoint takes its rights from the device as mapped: the device,
    // mapped again first.
    debug_->before_rights_change([this] {
        window_->want_served(false);
        apply_window();
    });
    return *window_;
}

bool Core::write_memory(uint32_t address, std::span<const uint8_t> bytes) {
    if (!engine_.write(address, bytes)) return false;
    forget_blocks(address, static_cast<uint32_t>(bytes.size()));
    return true;
}

// The engine writes guarded pages from here without a word: code there is
// looked at afresh.
bool Core::store(uint32_t address, std::span<const uint8_t> bytes) {
    guarded_ram_->forget(address, address + static_cast<uint32_t>(bytes.size()));
    return engine_.write(address, bytes);
}

// Code that was translated from changed bytes is stale now.
void Core::forget_blocks(uint32_t address, uint32_t length) {
    engine_.forget_translations(address, length);
    guarded_ram_->forget(address, address + length);
    if (blocks_.in_rom(address)) {
        blocks_.forget_rom();
        faults_ahead_.forget_rom();
        forget_window_marks();
    }
}

// The bits the chip does not hold read 0 here too, between an instruction
// that wrote them and the fix-up before the next (a debugger's step).
uint32_t Core::reg(CoreRegister which) {
    return engine_.reg(which) & implemented_bits(which);
}

void Core::set_reg(CoreRegister which, uint32_t value) {
    value &= implemented_bits(which);
    if (which == CoreRegister::PC) {
        // The engine takes the Thumb state from bit 0 of a pc written; on
        // the chip the state is the T bit of xPSR, set out of reset and
        // left alone by a pc that a debugger or the reset vector writes.
        value = (value & ~1u) | ((reg(CoreRegister::XPSR) & XPSR_THUMB) ? 1u : 0u);
    }
    engine_.set_reg(which, value);
}

// The engine routes a write of MSP or PSP by the mode it is in, ignores a
// write of CONTROL.SPSEL in handler mode, and every write of a special
// register from unprivileged thread mode. So the mode is set through
// privileged handler and thread mode first, the stack pointers in the mode
// they are for, and the privilege last.
void Core::set_mode(const ModeRegisters &mode) {
    const uint32_t unprivileged_off = mode.control & CONTROL_SPSEL;
    set_reg(CoreRegister::XPSR, (mode.xpsr & ~IPSR_BITS) | 1);
    set_reg(CoreRegister::CONTROL, 0);
    set_reg(CoreRegister::XPSR, mode.xpsr & ~IPSR_BITS);
    set_reg(CoreRegister::CONTROL, (mode.xpsr & IPSR_BITS) == 0 ? unprivileged_off : 0);
    set_reg(CoreRegister::XPSR, mode.xpsr);
    set_reg(CoreRegister::MSP, mode.msp);
    set_reg(CoreRegister::PSP, mode.psp);
    set_reg(CoreRegister::FAULTMASK, mode.faultmask);
    set_reg(CoreRegister::CONTROL, (mode.xpsr & IPSR_BITS) == 0 ? mode.control : mode.control & ~CONTROL_SPSEL);
}

// The mode (thread or handler, from xPSR's exception number), CONTROL and
// the two stack pointers go back together through set_mode(), in the order
// the engine needs; r13 is whichever of the stack pointers the mode selects.
void Core::state(StateVisitor &visitor) {
    constexpr CoreRegister PLAIN[] = {
        CoreRegister::R0,  CoreRegister::R1,  CoreRegister::R2,  CoreRegister::R3,      CoreRegister::R4,
        CoreRegister::R5,  CoreRegister::R6,  CoreRegister::R7,  CoreRegister::R8,      CoreRegister::R9,
        CoreRegister::R10, CoreRegister::R11, CoreRegister::R12, CoreRegister::LR,      CoreRegister::PC,
        CoreRegister::PRIMASK, CoreRegister::BASEPRI,
    };
    visitor.begin_part("core");
    ModeRegisters mode{reg(CoreRegister::XPSR), reg(CoreRegister::CONTROL), reg(CoreRegister::MSP),
                       reg(CoreRegister::PSP), reg(CoreRegister::FAULTMASK)};
    visitor.field("xpsr", mode.xpsr);
    visitor.field("control", mode.control);
    visitor.field("msp", mode.msp);
    visitor.field("psp", mode.psp);
    visitor.field("faultmask", mode.faultmask);
    if (visitor.restoring()) set_mode(mode);
    for (CoreRegister which : PLAIN) {
        uint32_t value = visitor.restoring() ? 0 : reg(which);
        visitor.field("register", value);
        if (visitor.restoring()) set_reg(which, value);
    }
    visitor.field("instructions", instructions_);
    visitor.field("event", event_);
    visitor.end_part();
}

// A stop from the block hook comes before the block runs, and the run goes
// on from the block's start. A stop inside a device's access goes on at the
// instruction that made it (see stopped_in_access_): the engine's pc is
// right for that only where every instruction is hooked; elsewhere it is
// where it was last written, and the instruction is found once the core
// has stopped.
void Core::stop() {
    stopped_ = true;
    const BlockPlace block = current_block();
    const bool pc_exact = followed_ || counted_translations_ || debug_->watching() || trap_checks_->active();
    if (in_block_hook_) {
        stopped_at_block_ = block.address;
    } else if (!pc_exact && block.size != 0) {
        stopped_at_block_ = block.address;
        stopped_in_access_ = true;
    }
    engine_.stop();
}

// Inside the access the engine's pc may still be where it was last written,
// an earlier instruction of the block or another block: the instruction is
// found in the block once the core has stopped, as for the engine's own
// bus faults.
void Core::raise_fault(std::string what, FaultStatus status) {
    fault_ = std::move(what);
    fault_status_ = status;
    engine_.stop();
}

// The hook that looks at every instruction comes or goes with the engine
// stopped, at the start of the next block.
void Core::set_traps(TrapChecks::Traps traps) {
    trap_checks_->want(traps);
    if (trap_checks_->change_pending()) next_check_.store(0);
}

// Only lock-free atomics, so that a signal handler may call it: the next
// block sees a check due and, in it, the request.
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void Core::request_stop() {
    stop_requested_.store(true);
    next_check_.store(0);
}

void Core::plan_check(uint64_t at) {
    next_check_.store(at);
    // A request that came in between must not be planned away.
    if (stop_requested_.load()) {
        next_check_.store(0);
    }
}

void Core::count_instructions_in(uint32_t begin, uint32_t end, uint64_t &counter) {
    engine_.count_in(begin, end, counter);
}

bool Core::in_poll_loop() {
    const auto [start, size] = current_block();
    const std::span<uint8_t> code = host_bytes(start, size);
    return !code.empty() && poll_loops_.is_poll(start, code, faults_ahead_.disassembler());
}

void Core::follow_instructions() {
    engine_.follow(followed_pc_);
    followed_ = true;
}

// The block was counted whole as it began; the instructions up to this one
// are its place in the count. The engine skips its hook for an instruction
// whose IT condition fails, so they are decoded rather than hooked.
Core::Instruction Core::current_instruction() {
    const auto [start, size] = current_block();
    uint64_t number = current_block_base();
    if (followed_pc_ >= start && followed_pc_ < start + size) {
        number += blocks_.decode(start, followed_pc_ - start).instructions + 1;
    }
    return {followed_pc_, number};
}

void Core::watch_memory(uint32_t begin, uint32_t end, std::function<void(const BusAccess &)> observer) {
    memory_watched_ = true;
    engine_.watch(begin, end, std::move(observer));
}

void Core::observe_blocks(BlockObserver &observer) {
    engine_.observe_blocks(observer);
    // Blocks translated before the hook was added would run without it;
    // the engine's whole flush costs most of a second, so only the code
    // in memories is translated afresh.
    debug_->forget_translations();
}

}  // namespace vboard
