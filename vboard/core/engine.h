// The CPU engine the core runs on, wrapped: its handle, the memories it
// runs on, its registers by their architectural numbers, its hooks and its
// runs. Everything that opens or calls the engine for the core does it here
// (the debugger's hooks, guarded RAM and the base checks take its handle).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bus_access.h"
#include "host_memory.h"

struct uc_struct;
struct uc_context;

namespace vboard {

// The execution state's Thumb bit in xPSR; the M profile runs only Thumb
// code, and a branch that clears it faults.
constexpr uint32_t XPSR_THUMB = 1u << 24;
// xPSR's exception number (0 in thread mode) and CONTROL's stack select
// (set: thread mode runs on the process stack).
constexpr uint32_t IPSR_BITS = 0x1FF;
constexpr uint32_t CONTROL_SPSEL = 1u << 1;

// Registers numbered as the debug interface numbers them: the core
// registers, then the special registers of the M profile.
enum class CoreRegister : unsigned {
    R0 = 0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12,
    SP = 13,
    LR = 14,
    PC = 15,
    XPSR = 16,
    MSP,
    PSP,
    PRIMASK,
    BASEPRI,
    FAULTMASK,
    CONTROL,
};
constexpr unsigned CORE_REGISTER_COUNT = 23;

// A block of registers or memory behind the bus: offsets from where it is
// mapped, widths of 1, 2 or 4 bytes.
class Device {
public:
    virtual ~Device() = default;
    virtual uint32_t read(uint32_t offset, unsigned width) = 0;
    virtual void write(uint32_t offset, unsigned width, uint32_t value) = 0;
    // A debugger's look: what a read would return, without its effects.
    virtual uint32_t peek(uint32_t offset, unsigned width) = 0;
};

// Told of every block the core runs, as it begins: its address and size.
class BlockObserver {
public:
    virtual ~BlockObserver() = default;
    virtual void ran(uint32_t address, uint32_t size) = 0;
};

class Engine {
public:
    // The engine's release as it runs, e.g. "Unicorn 2.1.1".
    static std::string version();

    // A Cortex-M3; throws std::runtime_error where the engine cannot make one.
    Engine();
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    uc_struct *handle() const { return uc_.get(); }

    // Host pages mapped with the engine's rights (UC_PROT_*): their bytes.
    uint8_t *map_memory(uint32_t base, uint32_t size, uint32_t rights);
    void map_device(uint32_t base, uint32_t size, Device &device);
    // [base, base + size) read from image, which stays the caller's and is
    // not among memories(); stores there are refused (see on_refused_store).
    void map_image(uint32_t base, uint32_t size, uint8_t *image);
    void unmap(uint32_t base, uint32_t size);
    // The host's own bytes of mapped memory; empty where nothing is mapped.
    std::span<uint8_t> host_bytes(uint32_t address, uint32_t length);
    // Every memory mapped, as the host holds it.
    struct MemoryPlace {
        uint32_t base;
        std::span<uint8_t> bytes;
    };
    std::vector<MemoryPlace> memories() const;
    // Through the engine, as it sees its memory; false where nothing is mapped.
    bool read(uint32_t address, std::span<uint8_t> bytes);
    bool write(uint32_t address, std::span<const uint8_t> bytes);
    void protect(uint32_t base, uint32_t size, uint32_t rights, const char *what);
    void flush_tlb(const char *what);
    // Translations of code in [address, address + length) go.
    void forget_translations(uint32_t address, uint32_t length);

    uint32_t reg(CoreRegister which);
    void set_reg(CoreRegister which, uint32_t value);

    // From a Thumb address (odd) until the one at until, for at most count
    // steps (0: no limit): the engine's error code.
    int start(uint32_t from, uint32_t until, uint64_t count);
    // From a hook: the run ends.
    void stop();

    // A hook of the engine's kind (UC_HOOK_*) over [begin, end] (begin
    // above end: everywhere); throws, naming what, if refused. Its handle.
    size_t add_hook(int kind, void *callback, void *data, uint64_t begin, uint64_t end, const char *what);
    void remove_hook(size_t hook);
    // Stores the engine refuses in [base, base + size) go to on_store.
    void on_refused_store(uint32_t base, uint32_t size, std::function<void(const BusAccess &)> on_store);
    // The firmware's data accesses in [begin, end) go to observer.
    void watch(uint32_t begin, uint32_t end, std::function<void(const BusAccess &)> observer);
    // Every instruction run in [begin, end) adds one to counter.
    void count_in(uint32_t begin, uint32_t end, uint64_t &counter);
    // Every instruction run leaves its address in pc.
    void follow(uint32_t &pc);
    // Every block run goes to observer, which outlives the engine.
    void observe_blocks(BlockObserver &observer);

    // The registers as they are, to go back to later.
    class Context {
    public:
        explicit Context(Engine &engine);
        ~Context();
        Context(const Context &) = delete;
        Context &operator=(const Context &) = delete;
        void restore();

    private:
        Engine &engine_;
        uc_context *context_ = nullptr;
    };

private:
    struct Hooked;

    // The board's memories; the engine runs on them, so they outlive it.
    std::vector<std::unique_ptr<HostMemory>> memories_;
    std::vector<std::pair<uint32_t, uint32_t>> memory_places_;  // base and size of each
    std::unique_ptr<uc_struct, void (*)(uc_struct *)> uc_;
    std::vector<std::unique_ptr<Hooked>> hooked_;
};

}  // namespace vboard
