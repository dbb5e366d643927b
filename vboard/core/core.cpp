#include "core.h"

#include <unicorn/unicorn.h>

#include <utility>

namespace vboard {

Core::Core(Owner &owner)
    : owner_(owner),
      diverted_reads_(engine_, [this] { next_check_.store(0); }),
      faults_ahead_(engine_, [this](uint32_t at, uint32_t base) { moved_base_reached(at, base); }) {
    uc_struct *uc = engine_.handle();
    debug_ = std::make_unique<CoreDebug>(uc);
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
    rom_ = blocks_.rom_table();
    engine_.on_refused_store(base, size, std::move(on_store));
}

// The first RAM that one table covers, the chip's SRAM, may be guarded; a
// larger one keeps no table of its blocks.
void Core::map_ram(uint32_t base, uint32_t size) {
    uint8_t *bytes = map_memory(base, size, UC_PROT_ALL);
    debug_->add_region({CoreDebug::Region::Kind::RAM, base, size});
    if (!guarded_ram_->active() && size <= GuardedRam::LARGEST && base > rom_.base &&
        guarded_ram_->set_up(base, size, bytes)) {
        guarded_ = blocks_.guarded_ram_table();
    }
}

void Core::map_device(uint32_t base, uint32_t size, Device &device) {
    engine_.map_device(base, size, device);
    debug_->add_region({CoreDebug::Region::Kind::DEVICE, base, size});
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
    }
}

void Core::set_reg(CoreRegister which, uint32_t value) {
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
    constexpr uint32_t IPSR_BITS = 0x1FF;
    constexpr uint32_t CONTROL_SPSEL = 1u << 1;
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

// A stop inside a block, from a device's access, resumes at the block's
// start: the engine puts its pc back there itself, but not while an
// instruction hook is set anywhere (a breakpoint, say). Then it leaves the
// pc where it was last written, which is right only where every instruction
// is hooked, and the core takes the block's start instead.
void Core::stop() {
    stopped_ = true;
    const BlockPlace block = current_block();
    const bool pc_exact = followed_ || counted_translations_ || debug_->watching();
    if (in_block_hook_ || (!pc_exact && block.size != 0)) stopped_at_block_ = block.address;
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
