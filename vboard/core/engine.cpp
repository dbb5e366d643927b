#include "engine.h"

#include <unicorn/unicorn.h>

#include <stdexcept>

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

uint32_t masked(int64_t value, int size) {
    return static_cast<uint32_t>(value) & common::width_mask(static_cast<unsigned>(size));
}

}  // namespace

// A callback of the owner's, kept where the engine's hooks can reach it.
struct Engine::Hooked {
    std::function<void(const BusAccess &)> observer;
    uint64_t *counter = nullptr;
};

std::string Engine::version() {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned packed = uc_version(&major, &minor);  // major, minor, patch, extra: a byte each
    return "Unicorn " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(packed >> 8 & 0xFF);
}

Engine::Engine() : uc_(nullptr, [](uc_struct *uc) { uc_close(uc); }) {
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
}

Engine::~Engine() = default;

uint8_t *Engine::map_memory(uint32_t base, uint32_t size, uint32_t rights) {
    memories_.push_back(std::make_unique<HostMemory>(size));
    memory_places_.push_back({base, size});
    check(uc_mem_map_ptr(uc_.get(), base, size, rights, memories_.back()->bytes()), "map memory");
    return memories_.back()->bytes();
}

void Engine::map_device(uint32_t base, uint32_t size, Device &device) {
    auto read = +[](uc_struct *, uint64_t offset, unsigned width, void *target) -> uint64_t {
        return static_cast<Device *>(target)->read(static_cast<uint32_t>(offset), width);
    };
    auto write = +[](uc_struct *, uint64_t offset, unsigned width, uint64_t value, void *target) {
        static_cast<Device *>(target)->write(static_cast<uint32_t>(offset), width, static_cast<uint32_t>(value));
    };
    check(uc_mmio_map(uc_.get(), base, size, read, &device, write, &device), "map device");
}

void Engine::map_image(uint32_t base, uint32_t size, uint8_t *image) {
    // Mapped with all rights and then protected: only a protected page is
    // read-only in the engine's TLB, so that every store comes to the
    // refused-store hook rather than only the first.
    check(uc_mem_map_ptr(uc_.get(), base, size, UC_PROT_ALL, image), "map image");
    check(uc_mem_protect(uc_.get(), base, size, UC_PROT_READ), "protect image");
}

void Engine::unmap(uint32_t base, uint32_t size) {
    check(uc_mem_unmap(uc_.get(), base, size), "unmap");
}

std::vector<Engine::MemoryPlace> Engine::memories() const {
    std::vector<MemoryPlace> places;
    for (size_t i = 0; i < memories_.size(); ++i) {
        places.push_back({memory_places_[i].first, {memories_[i]->bytes(), memory_places_[i].second}});
    }
    return places;
}

std::span<uint8_t> Engine::host_bytes(uint32_t address, uint32_t length) {
    for (size_t i = 0; i < memories_.size(); ++i) {
        const auto [base, size] = memory_places_[i];
        if (address - base < size && length <= size - (address - base)) {
            return {memories_[i]->bytes() + (address - base), length};
        }
    }
    return {};
}

bool Engine::read(uint32_t address, std::span<uint8_t> bytes) {
    return uc_mem_read(uc_.get(), address, bytes.data(), bytes.size()) == UC_ERR_OK;
}

bool Engine::write(uint32_t address, std::span<const uint8_t> bytes) {
    return uc_mem_write(uc_.get(), address, bytes.data(), bytes.size()) == UC_ERR_OK;
}

void Engine::protect(uint32_t base, uint32_t size, uint32_t rights, const char *what) {
    check(uc_mem_protect(uc_.get(), base, size, rights), what);
}

void Engine::flush_tlb(const char *what) {
    check(uc_ctl_flush_tlb(uc_.get()), what);
}

void Engine::forget_translations(uint32_t address, uint32_t length) {
    uc_ctl_remove_cache(uc_.get(), address, address + length);
}

uint32_t Engine::reg(CoreRegister which) {
    uint32_t value = 0;
    uc_reg_read(uc_.get(), ENGINE_REGISTERS[static_cast<unsigned>(which)], &value);
    return value;
}

void Engine::set_reg(CoreRegister which, uint32_t value) {
    uc_reg_write(uc_.get(), ENGINE_REGISTERS[static_cast<unsigned>(which)], &value);
}

int Engine::start(uint32_t from, uint32_t until, uint64_t count) {
    return uc_emu_start(uc_.get(), from, until, 0, count);
}

void Engine::stop() {
    uc_emu_stop(uc_.get());
}

size_t Engine::add_hook(int kind, void *callback, void *data, uint64_t begin, uint64_t end, const char *what) {
    uc_hook hook = 0;
    check(uc_hook_add(uc_.get(), &hook, kind, callback, data, begin, end), what);
    return hook;
}

void Engine::remove_hook(size_t hook) {
    uc_hook_del(uc_.get(), hook);
}

void Engine::on_refused_store(uint32_t base, uint32_t size, std::function<void(const BusAccess &)> on_store) {
    hooked_.push_back(std::make_unique<Hooked>(Hooked{std::move(on_store)}));
    auto on_rom_store = +[](uc_struct *, uc_mem_type, uint64_t address, int size, int64_t value, void *hooked) {
        static_cast<Hooked *>(hooked)->observer(
            write_access(static_cast<unsigned>(size), static_cast<uint32_t>(address), masked(value, size)));
        return true;  // the store is dropped and the program goes on
    };
    add_hook(UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void *>(on_rom_store), hooked_.back().get(), base,
             base + size - 1, "ROM store hook");
}

void Engine::watch(uint32_t begin, uint32_t end, std::function<void(const BusAccess &)> observer) {
    hooked_.push_back(std::make_unique<Hooked>(Hooked{std::move(observer)}));
    auto on_watched = +[](uc_struct *, uc_mem_type type, uint64_t address, int size, int64_t value, void *hooked) {
        static_cast<Hooked *>(hooked)->observer(
            {type == UC_MEM_WRITE, static_cast<unsigned>(size), static_cast<uint32_t>(address), masked(value, size)});
    };
    add_hook(UC_HOOK_MEM_READ_AFTER | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(on_watched), hooked_.back().get(),
             begin, end - 1, "memory watch");
}

void Engine::count_in(uint32_t begin, uint32_t end, uint64_t &counter) {
    hooked_.push_back(std::make_unique<Hooked>(Hooked{nullptr, &counter}));
    auto on_counted = +[](uc_struct *, uint64_t, uint32_t, void *hooked) { ++*static_cast<Hooked *>(hooked)->counter; };
    // Instruction by instruction: a range's first instructions may sit at
    // the end of a block that starts before it.
    add_hook(UC_HOOK_CODE, reinterpret_cast<void *>(on_counted), hooked_.back().get(), begin, end - 1,
             "counting hook");
}

void Engine::follow(uint32_t &pc) {
    auto on_instruction = +[](uc_struct *, uint64_t address, uint32_t, void *pc) {
        *static_cast<uint32_t *>(pc) = static_cast<uint32_t>(address);
    };
    add_hook(UC_HOOK_CODE, reinterpret_cast<void *>(on_instruction), &pc, 1, 0, "instruction hook");
}

void Engine::observe_blocks(BlockObserver &observer) {
    auto on_block_ran = +[](uc_struct *, uint64_t address, uint32_t size, void *observer) {
        static_cast<BlockObserver *>(observer)->ran(static_cast<uint32_t>(address), size);
    };
    add_hook(UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block_ran), &observer, 1, 0, "block observer");
}

Engine::Context::Context(Engine &engine) : engine_(engine) {
    check(uc_context_alloc(engine_.handle(), &context_), "register snapshot");
    uc_context_save(engine_.handle(), context_);
}

Engine::Context::~Context() {
    uc_context_free(context_);
}

void Engine::Context::restore() {
    uc_context_restore(engine_.handle(), context_);
}

}  // namespace vboard
