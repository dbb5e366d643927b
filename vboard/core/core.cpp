#include "core.h"

#include <unicorn/unicorn.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include "little_endian.h"

namespace vboard {

namespace {

// The engine's translated code lives in one buffer that it allocates at
// start-up (1 GiB unless told) and clears whole whenever it drops every
// translation: on a switch from a counted run (a step) back to a plain run,
// which every debugger step, range step and reverse command makes. Clearing
// 1 GiB faults in 1 GiB of memory and takes seconds on a loaded host. The
// board's code is at most its flash and RAM (about 1.2 MiB of Thumb code),
// whose translations, hooked at every instruction, fit many times over; a
// buffer that does fill is emptied and refilled by the engine itself.
constexpr uint32_t TRANSLATION_BUFFER_BYTES = 32u << 20;

// The engine's register for each architectural number, in CoreRegister order.
constexpr int ENGINE_REGISTERS[CORE_REGISTER_COUNT] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,   UC_ARM_REG_R2,      UC_ARM_REG_R3,      UC_ARM_REG_R4,
    UC_ARM_REG_R5,  UC_ARM_REG_R6,   UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,
    UC_ARM_REG_R10, UC_ARM_REG_R11,  UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,
    UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_MSP,     UC_ARM_REG_PSP,     UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
};

void check(uc_err error, const char *what) {
    if (error != UC_ERR_OK) {
        throw std::runtime_error(std::string("cannot set up the core: ") + what);
    }
}

}  // namespace

// A callback of the owner's, kept where the engine's hooks can reach it.
struct Core::Hooked {
    Core *core;
    std::function<void(const BusAccess &)> observer;
    uint64_t *counter = nullptr;
};

std::string Core::engine_version() {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned packed = uc_version(&major, &minor);  // major, minor, patch, extra: a byte each
    return "Unicorn " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(packed >> 8 & 0xFF);
}

Core::Core(Owner &owner) : owner_(owner), uc_(nullptr, [](uc_struct *uc) { uc_close(uc); }) {
    uc_engine *uc = nullptr;
    // Not UC_MODE_MCLASS: with it the engine creates a Cortex-M33 whatever
    // model is asked for, which runs ARMv8-M instructions that fault on the
    // chip. The M3 model is an M-profile core of its own. The model takes
    // effect only while the CPU does not exist yet, before any call that
    // creates it (memory, registers, hooks, contexts), so it is read back.
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "engine");
    uc_.reset(uc);
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "Cortex-M3 model");
    // Like the model, the size counts only before the engine is set up.
    // Releases before 2.1 cannot set it and keep their own default.
#if UC_API_MAJOR > 2 || (UC_API_MAJOR == 2 && UC_API_MINOR >= 1)
    check(uc_ctl_set_tcg_buffer_size(uc, TRANSLATION_BUFFER_BYTES), "translation buffer");
#endif
    int model = -1;
    check(uc_ctl_get_cpu_model(uc, &model), "CPU model");
    if (model != UC_CPU_ARM_CORTEX_M3) {
        throw std::runtime_error("cannot set up the core: the engine made CPU model " + std::to_string(model) +
                                 ", not the Cortex-M3");
    }
    debug_ = std::make_unique<CoreDebug>(uc);
    moved_base_checks_ =
        std::make_unique<MovedBaseChecks>(uc, [this](uint32_t at, uint32_t base) { moved_base_reached(at, base); });
    guarded_ram_ = std::make_unique<GuardedRam>(
        uc, blocks_, *debug_,
        GuardedRam::Calls{[this] { keep_current_block(); }, [this] { next_check_.store(0); }});

    auto on_exception = +[](uc_struct *, uint32_t number, void *self) { static_cast<Core *>(self)->on_exception(number); };
    auto on_bad_access = +[](uc_struct *, uc_mem_type type, uint64_t address, int size, int64_t value, void *self) {
        return static_cast<Core *>(self)->on_bad_access(type, static_cast<uint32_t>(address), size, value);
    };
    uc_hook hook;
    check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), this, 1, 0), "block hook");
    check(uc_hook_add(uc, &hook, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_FETCH_PROT | UC_HOOK_MEM_READ_PROT,
                      reinterpret_cast<void *>(on_bad_access), this, 1, 0),
          "bus fault hook");
    check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(on_exception), this, 1, 0),
          "exception hook");
}

Core::~Core() {
    debug_.reset();  // its hooks go before the engine
}

void Core::map_memory(uint32_t base, uint32_t size, uint32_t permissions) {
    memories_.push_back(std::make_unique<HostMemory>(size));
    memory_places_.push_back({base, size});
    check(uc_mem_map_ptr(uc_.get(), base, size, permissions, memories_.back()->bytes()), "map memory");
    blocks_.add_memory(base, size, memories_.back()->bytes());
}

void Core::map_rom(uint32_t base, uint32_t size, std::function<void(const BusAccess &)> on_store) {
    map_memory(base, size, UC_PROT_READ | UC_PROT_EXEC);
    debug_->add_region({CoreDebug::Region::Kind::ROM, base, size});
    blocks_.set_rom(base, size);
    rom_ = blocks_.rom_table();
    hooked_.push_back(std::make_unique<Hooked>(Hooked{this, std::move(on_store)}));
    auto on_rom_store = +[](uc_struct *, uc_mem_type, uint64_t address, int size, int64_t value, void *hooked) {
        static_cast<Hooked *>(hooked)->observer(write_access(static_cast<unsigned>(size),
                                                             static_cast<uint32_t>(address),
                                                             static_cast<uint32_t>(value) & common::width_mask(static_cast<unsigned>(size))));
        return true;  // the store is dropped and the program goes on
    };
    uc_hook hook;
    check(uc_hook_add(uc_.get(), &hook, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void *>(on_rom_store),
                      hooked_.back().get(), base, base + size - 1),
          "ROM store hook");
}

// The first RAM that one table covers, the chip's SRAM, may be guarded; a
// larger one keeps no table of its blocks.
void Core::map_ram(uint32_t base, uint32_t size) {
    map_memory(base, size, UC_PROT_ALL);
    debug_->add_region({CoreDebug::Region::Kind::RAM, base, size});
    if (!guarded_ram_->active() && size <= GuardedRam::LARGEST && base > rom_.base &&
        guarded_ram_->set_up(base, size, memories_.back()->bytes())) {
        guarded_ = blocks_.guarded_ram_table();
    }
}

void Core::map_device(uint32_t base, uint32_t size, Device &device) {
    auto read = +[](uc_struct *, uint64_t offset, unsigned width, void *target) -> uint64_t {
        return static_cast<Device *>(target)->read(static_cast<uint32_t>(offset), width);
    };
    auto write = +[](uc_struct *, uint64_t offset, unsigned width, uint64_t value, void *target) {
        static_cast<Device *>(target)->write(static_cast<uint32_t>(offset), width, static_cast<uint32_t>(value));
    };
    check(uc_mmio_map(uc_.get(), base, size, read, &device, write, &device), "map device");
    debug_->add_region({CoreDebug::Region::Kind::DEVICE, base, size});
}

bool Core::read_memory(uint32_t address, std::span<uint8_t> bytes) {
    return uc_mem_read(uc_.get(), address, bytes.data(), bytes.size()) == UC_ERR_OK;
}

bool Core::write_memory(uint32_t address, std::span<const uint8_t> bytes) {
    if (uc_mem_write(uc_.get(), address, bytes.data(), bytes.size()) != UC_ERR_OK) {
        return false;
    }
    forget_blocks(address, static_cast<uint32_t>(bytes.size()));
    return true;
}

// The engine writes guarded pages from here without a word: code there is
// looked at afresh.
bool Core::store(uint32_t address, std::span<const uint8_t> bytes) {
    guarded_ram_->forget(address, address + static_cast<uint32_t>(bytes.size()));
    return uc_mem_write(uc_.get(), address, bytes.data(), bytes.size()) == UC_ERR_OK;
}

// The engine's own write would change a read-only region's rights for a
// moment, which under a diverted read pulls the page from beneath the load
// being made: a model that must write there inside a hook writes here.
std::span<uint8_t> Core::host_bytes(uint32_t address, uint32_t length) {
    for (size_t i = 0; i < memories_.size(); ++i) {
        const auto [base, size] = memory_places_[i];
        if (address - base < size && length <= size - (address - base)) {
            return {memories_[i]->bytes() + (address - base), length};
        }
    }
    return {};
}

// The memory becomes unreadable to the engine, so that a read of it comes
// to on_bad_access, which lets it go on after before_read. The engine keeps
// a page it has read in its TLB, past the protection: the TLB is flushed as
// the diversion starts (the store that starts it has done with its entry)
// and after each diverted read is done, never inside one, whose load still
// uses the entry it looked up.
void Core::divert_reads(uint32_t base, uint32_t size, std::function<void(uint32_t, unsigned)> before_read) {
    diverted_ = Diverted{base, size, std::move(before_read)};
    diversion_ending_ = false;
    check(uc_mem_protect(uc_.get(), base, size, UC_PROT_NONE), "divert reads");
    check(uc_ctl_flush_tlb(uc_.get()), "divert reads");
    if (diverted_hook_ == 0) {
        auto after_read = +[](uc_struct *uc, uc_mem_type, uint64_t, int, int64_t, void *) { uc_ctl_flush_tlb(uc); };
        uc_hook hook = 0;
        check(uc_hook_add(uc_.get(), &hook, UC_HOOK_MEM_READ_AFTER, reinterpret_cast<void *>(after_read), this, base,
                          base + size - 1),
              "divert reads");
        diverted_hook_ = hook;
    }
}

bool Core::can_divert_reads() {
#if UC_API_MAJOR > 2 || (UC_API_MAJOR == 2 && UC_API_MINOR >= 1)
    return true;
#else
    return false;
#endif
}

// From inside a diverted read the engine still holds the page it reads
// from: the rights change once the engine has stopped at the next block.
void Core::end_divert_reads() {
    if (!diverted_) return;
    if (in_diverted_read_) {
        diversion_ending_ = true;
        next_check_.store(0);
        return;
    }
    check(uc_mem_protect(uc_.get(), diverted_->base, diverted_->size, UC_PROT_READ | UC_PROT_EXEC), "end diverted reads");
    check(uc_ctl_flush_tlb(uc_.get()), "end diverted reads");
    if (diverted_hook_ != 0) uc_hook_del(uc_.get(), diverted_hook_);
    diverted_hook_ = 0;
    diverted_.reset();
    diversion_ending_ = false;
}

// Code that was translated from changed bytes is stale now.
void Core::forget_blocks(uint32_t address, uint32_t length) {
    uc_ctl_remove_cache(uc_.get(), address, address + length);
    guarded_ram_->forget(address, address + length);
    if (blocks_.in_rom(address)) {
        blocks_.forget_rom();
        checked_rom_.clear();
    }
}

uint32_t Core::reg(CoreRegister which) {
    uint32_t value = 0;
    uc_reg_read(uc_.get(), ENGINE_REGISTERS[static_cast<unsigned>(which)], &value);
    return value;
}

void Core::set_reg(CoreRegister which, uint32_t value) {
    if (which == CoreRegister::PC) {
        // The engine takes the Thumb state from bit 0 of a pc written; on
        // the chip the state is the T bit of xPSR, set out of reset and
        // left alone by a pc that a debugger or the reset vector writes.
        value = (value & ~1u) | ((reg(CoreRegister::XPSR) & XPSR_THUMB) ? 1u : 0u);
    }
    uc_reg_write(uc_.get(), ENGINE_REGISTERS[static_cast<unsigned>(which)], &value);
}

Core::Snapshot::Snapshot(Core &core) : core_(core) {
    check(uc_context_alloc(core_.uc_.get(), &context_), "register snapshot");
    uc_context_save(core_.uc_.get(), context_);
}

Core::Snapshot::~Snapshot() {
    uc_context_free(context_);
}

void Core::Snapshot::restore() {
    uc_context_restore(core_.uc_.get(), context_);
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
    uc_emu_stop(uc_.get());
}

// Inside the access the engine's pc may still be where it was last written,
// an earlier instruction of the block or another block: the instruction is
// found in the block once the core has stopped, as for the engine's own
// bus faults.
void Core::raise_fault(std::string what, FaultStatus status) {
    fault_ = std::move(what);
    fault_status_ = status;
    uc_emu_stop(uc_.get());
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
    hooked_.push_back(std::make_unique<Hooked>(Hooked{this, nullptr, &counter}));
    auto on_counted = +[](uc_struct *, uint64_t, uint32_t, void *hooked) { ++*static_cast<Hooked *>(hooked)->counter; };
    uc_hook hook;
    // Instruction by instruction: a range's first instructions may sit at
    // the end of a block that starts before it.
    check(uc_hook_add(uc_.get(), &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_counted), hooked_.back().get(),
                      begin, end - 1),
          "counting hook");
}

void Core::follow_instructions() {
    auto on_instruction = +[](uc_struct *, uint64_t address, uint32_t, void *self) {
        static_cast<Core *>(self)->followed_pc_ = static_cast<uint32_t>(address);
    };
    uc_hook hook;
    check(uc_hook_add(uc_.get(), &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_instruction), this, 1, 0),
          "instruction hook");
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
    hooked_.push_back(std::make_unique<Hooked>(Hooked{this, std::move(observer)}));
    auto on_watched = +[](uc_struct *, uc_mem_type type, uint64_t address, int size, int64_t value, void *hooked) {
        static_cast<Hooked *>(hooked)->observer({type == UC_MEM_WRITE, static_cast<unsigned>(size),
                                                 static_cast<uint32_t>(address),
                                                 static_cast<uint32_t>(value) & common::width_mask(static_cast<unsigned>(size))});
    };
    uc_hook hook;
    check(uc_hook_add(uc_.get(), &hook, UC_HOOK_MEM_READ_AFTER | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void *>(on_watched), hooked_.back().get(), begin, end - 1),
          "memory watch");
}

void Core::observe_blocks(BlockObserver &observer) {
    auto on_block_ran = +[](uc_struct *, uint64_t address, uint32_t size, void *observer) {
        static_cast<BlockObserver *>(observer)->ran(static_cast<uint32_t>(address), size);
    };
    uc_hook hook;
    check(uc_hook_add(uc_.get(), &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block_ran), &observer, 1, 0),
          "block observer");
    // Blocks translated before the hook was added would run without it;
    // the engine's whole flush costs most of a second, so only the code
    // in memories is translated afresh.
    debug_->forget_translations();
}

}  // namespace vboard
