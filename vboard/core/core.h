// The Cortex-M3 core: the CPU engine behind it (engine.h), memory regions
// mapped into it, and runs that end with a reason. It counts instructions a
// block at a time and tells its owner when a planned count is reached;
// faults come back in the board's own words, those the engine would not
// see found ahead of it (faults_ahead.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus_access.h"
#include "code_blocks.h"
#include "core_debug.h"
#include "device_window.h"
#include "diverted_reads.h"
#include "engine.h"
#include "fault_status.h"
#include "faults_ahead.h"
#include "guarded_ram.h"
#include "state_visitor.h"
#include "register_fixups.h"
#include "trap_checks.h"
#include "poll_loops.h"

struct uc_struct;

namespace vboard {

class Core {
public:
    // What the core asks of its owner while it runs.
    class Owner {
    public:
        virtual ~Owner() = default;
        // The instruction count planned with plan_check() is reached, or a
        // block branches to itself; address is the block's.
        virtual void check(uint32_t address, bool endless) = 0;
        // The core sleeps (WFI, or WFE with no event pending) at address.
        // The owner lets board time pass to whatever can wake it and
        // returns true, or false where nothing ever can.
        virtual bool sleep(uint32_t /*address*/) { return false; }
    };

    struct Halt {
        enum class Why {
            STOPPED,    // stop() from a hook, or the end address reached
            REQUESTED,  // request_stop(), from any thread
            FAULT,      // the core faulted: see fault and fault_pc
            DEBUG,      // a breakpoint, a watchpoint or the end of a step range: see hit
        } why;
        std::string fault;
        uint32_t fault_pc = 0;
        FaultStatus status;  // which fault, for the fault status registers
        DebugHit hit{};
    };

    // The engine's release as it runs, e.g. "Unicorn 2.1.1".
    static std::string engine_version() { return Engine::version(); }

    explicit Core(Owner &owner);
    ~Core();
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    // Memory. ROM takes no plain stores: they go to on_store and change
    // nothing. Blocks that start in ROM are decoded once.
    void map_rom(uint32_t base, uint32_t size, std::function<void(const BusAccess &)> on_store);
    void map_ram(uint32_t base, uint32_t size);
    void map_device(uint32_t base, uint32_t size, Device &device);
    // A device whose registers may be read from an image while nothing
    // needs them read one by one (device_window.h); one at most. Blocks of
    // ROM that read it at a fixed address, and poll loops, are marked when
    // decoded: while the image is served, the first kind are told to the
    // owner as they run, and the second, like any code outside ROM, have
    // the device mapped again before they run.
    DeviceWindow &map_window(uint32_t base, uint32_t size, Device &device, DeviceWindow::Owner &owner);
    // The owner's wish, taken up at the next block at the latest.
    void serve_window(bool on);
    // Behind the firmware's back; false where nothing is mapped.
    bool read_memory(uint32_t address, std::span<uint8_t> bytes) { return engine_.read(address, bytes); }
    bool write_memory(uint32_t address, std::span<const uint8_t> bytes);
    // A device's store into memory while the core runs: as the firmware's
    // own data stores, it leaves translated code alone.
    bool store(uint32_t address, std::span<const uint8_t> bytes);
    // The host's own bytes of mapped memory, to read and write without the
    // engine, safe inside any hook; empty where nothing is mapped. Writes
    // leave code translated from there alone: a model that writes where
    // code may run calls forget_code() afterwards.
    std::span<uint8_t> host_bytes(uint32_t address, uint32_t length) { return engine_.host_bytes(address, length); }
    void forget_code(uint32_t address, uint32_t length) { forget_blocks(address, length); }
    // While a memory is busy (the flash programming): every read of
    // [base, base + size) calls before_read first, which may put other
    // bytes in its place with host_bytes(); a fetch from there faults.
    void divert_reads(uint32_t base, uint32_t size, std::function<void(uint32_t, unsigned)> before_read) {
        diverted_reads_.start(base, size, std::move(before_read));
    }
    void end_divert_reads() { diverted_reads_.end(); }
    // Whether this engine can divert reads at all (diverted_reads.h).
    static bool can_divert_reads() { return DivertedReads::possible(); }

    uint32_t reg(CoreRegister which);
    void set_reg(CoreRegister which, uint32_t value);
    // Handler or thread mode, its stack and its privilege, as exception
    // entry and return change them together: xPSR (IPSR among it), CONTROL,
    // both stack pointers, and FAULTMASK, which a return clears.
    struct ModeRegisters {
        uint32_t xpsr, control, msp, psp, faultmask;
    };
    void set_mode(const ModeRegisters &mode);
    uint32_t pc() { return reg(CoreRegister::PC); }
    uint32_t sp() { return reg(CoreRegister::SP); }

    // The registers as they are, to go back to later.
    class Snapshot {
    public:
        explicit Snapshot(Core &core) : context_(core.engine_) {}
        void restore() { context_.restore(); }

    private:
        Engine::Context context_;
    };

    // The registers (the system registers too), the instruction count and
    // the event register; taken and put back between runs.
    void state(StateVisitor &visitor);
    // The memories the engine runs on, as the host holds them: a snapshot
    // reads and writes them in place, then calls forget_code() for what it
    // changed.
    using MemoryPlace = Engine::MemoryPlace;
    std::vector<MemoryPlace> memories() const { return engine_.memories(); }

    // Runs from pc until the end address, a stop or a fault; with a count,
    // for that many of the engine's steps at most.
    Halt run(uint32_t from, uint32_t end, uint64_t count = 0);
    // Breakpoints, watchpoints and step ranges of a debugger.
    CoreDebug &debug() { return *debug_; }
    // What the instruction count moves by in one step from address: one,
    // or an IT instruction with those it makes conditional, which the
    // engine steps as one.
    unsigned instructions_in_step_at(uint32_t address);
    // Power-on: the count starts again from 0.
    void restart_count() { instructions_ = 0; }
    // From a hook or a device: the run ends after this instruction.
    void stop();
    // From a device: the access faults; the run ends with the reason.
    void raise_fault(std::string what, FaultStatus status = {});
    // The configuration and control register's traps, as the firmware
    // set them: they take effect from the next block of code.
    void set_traps(TrapChecks::Traps traps);
    // From any thread or a signal handler: the run ends at its next block.
    void request_stop();
    bool stop_requested() const { return stop_requested_.load(); }
    void clear_stop_request() { stop_requested_.store(false); }

    uint64_t instructions() const { return instructions_; }
    // Board time passes with the core asleep or spinning: the count goes
    // on to at, as if the core had run that long.
    void idle_until(uint64_t at) { instructions_ = std::max(instructions_, at); }
    // The event register that SEV sets and WFE clears.
    bool event_pending() const { return event_; }
    void set_event() { event_ = true; }
    void clear_event() { event_ = false; }
    // Where the block that runs now ends: the branch that closes it, which
    // is the same for a loop entered at its head or from above.
    uint32_t current_block_end() const {
        if (!(block_at_ & 1)) return block_at_ + blocks_.known_size(block_at_);
        return slow_block_.address + slow_block_.size;
    }
    // Whether the block that runs now is a poll loop (poll_loops.h): for a
    // device inside an access, to tell a wait from a look.
    bool in_poll_loop();
    // Follows the core instruction by instruction from now on (for the
    // trace; it costs a call per instruction), so that an access can be
    // put down to the instruction that made it.
    void follow_instructions();
    struct Instruction {
        uint32_t address;
        uint64_t number;  // counted from power-on, this one included
    };
    // While following: the instruction running now, or the last one run,
    // numbered as instructions() counts, a condition-failed one in an IT
    // block included.
    Instruction current_instruction();
    // The count at which Owner::check is called next.
    void plan_check(uint64_t at);
    // From Owner::check: the count before the block about to run, which
    // instructions() already counts whole.
    uint64_t block_start_count() const { return current_block_base(); }
    // From Owner::check, where count falls inside the block about to run:
    // the block goes only as far as the instruction boundary where the
    // count reaches count (past an IT block's conditional instructions),
    // and the run goes on from there after a block start that checks again.
    // False, and nothing changes, where that boundary is the block's end.
    bool stop_inside_block(uint64_t count);
    // Adds to counter every instruction executed in [begin, end).
    void count_instructions_in(uint32_t begin, uint32_t end, uint64_t &counter);
    // Told of every block the core runs, as it begins: its address and
    // size. For coverage; it costs a call a block.
    using BlockObserver = vboard::BlockObserver;
    // From now on, for as long as the core lives; observer must outlive it.
    void observe_blocks(BlockObserver &observer);
    // Instructions whose moved base is checked by a hook of their own now:
    // never many more than MovedBaseChecks::MOST, however much code ran.
    size_t moved_base_checks() const { return faults_ahead_.moved_base_checks(); }
    // Something follows the firmware's accesses or steps one by one: the
    // trace's instructions, watched memory, a debugger's breakpoints,
    // watchpoints or step ranges, a counted run.
    bool accesses_watched() const { return followed_ || memory_watched_ || debug_->active() || counted_translations_; }
    // Reports the firmware's data accesses in [begin, end).
    void watch_memory(uint32_t begin, uint32_t end, std::function<void(const BusAccess &)> observer);

private:
    using FaultAhead = FaultsAhead::Ahead;

    uint8_t *map_memory(uint32_t base, uint32_t size, uint32_t permissions);
    struct BlockPlace {
        uint32_t address;
        uint32_t size;
    };
    BlockPlace current_block() const;
    uint64_t current_block_base() const;
    void no_current_block();
    // The block hook's path for every block its first lookup does not
    // count, called with the hook's own arguments so that reaching it moves
    // no register.
    [[gnu::noinline]] static void other_block_hook(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    void other_block(uint32_t address, uint32_t size);
    struct WindowMark {
        // READ: its read is made as it begins; POLL and MAPPED: it runs with
        // the device mapped (a poll loop; a read of it the mark cannot make).
        enum class Kind { READ, POLL, MAPPED } kind;
        uint32_t size;
        uint32_t instructions;
        uint32_t offset;  // READ: the register read, from the window's base
        unsigned width;
    };
    std::optional<WindowMark> window_mark(uint32_t at, uint32_t size, const CodeBlocks::Block &block);
    void mark_window_block(uint32_t at, uint32_t size, const CodeBlocks::Block &block);
    bool served_window_block(uint32_t at, uint32_t size);
    void unserve_window_at(uint32_t at, uint32_t size, uint32_t instructions);
    void apply_window();
    void forget_window_marks();
    void new_block();
    void counted(uint32_t address, const CodeBlocks::Block &block);
    int engine_run(uint32_t from, uint32_t end, uint64_t count);
    int start_engine(uint32_t from, uint32_t end, uint64_t count);
    uint32_t settle();
    std::optional<uint32_t> data_fault_pc();
    std::optional<uint32_t> instruction_in_block(uint32_t address, bool store);
    void fault_reached(uint32_t at, FaultAhead::Kind kind);
    bool carry_out_hint(uint32_t at);
    bool steps_left_after(uint64_t &count, uint64_t before) const;
    void name_fault_ahead(uint32_t at, FaultAhead::Kind kind);
    void moved_base_reached(uint32_t at, uint32_t base);
    void forget_decoded();
    bool add_register_fixups(const CodeBlocks::Block &block);
    void trap_reached(uint32_t at, FaultStatus::Kind kind);
    void translate_afresh(uint32_t at, uint32_t size, uint32_t instructions);
    void stop_to_translate(uint32_t at, uint32_t size);
    bool stop_before_unaligned(uint32_t at, const CodeBlocks::Block &block);
    void stop_before_undefined(uint32_t at, uint32_t size, const CodeBlocks::Block &block);
    void uncount_rest_of_block(uint32_t stopped_at);
    void forget_blocks(uint32_t address, uint32_t length);
    void keep_current_block();
    void rights_with_engine_stopped();
    std::string fault_text(int error);
    void on_exception(uint32_t number);
    // The engine's memory fault hook: false ends the run with the fault.
    bool on_bad_access(int type, uint32_t address, int size, int64_t value);

    static void on_block(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    // A block the table knows, with no check due: counted, and true. A
    // block's size is below 64 KiB (the engine ends a block within a page),
    // so its low half alone is compared.
    bool count_known(uint32_t at, uint32_t size) {
        const uint32_t known = blocks_.known_entry(at);
        const uint64_t counted = instructions_ + (known >> CodeBlocks::KNOWN_INSTRUCTIONS_SHIFT);
        if (static_cast<uint16_t>(known) != static_cast<uint16_t>(size) ||
            counted >= next_check_.load(std::memory_order_relaxed)) {
            return false;
        }
        instructions_ = counted;
        return true;
    }

    Owner &owner_;
    // First, so that everything holding its handle goes before it.
    Engine engine_;
    DivertedReads diverted_reads_;

    CodeBlocks blocks_;
    uint64_t instructions_ = 0;
    bool event_ = false;
    // Another thread may set this to 0 to have a block look at the stop
    // request, so the block hook reads it as an atomic.
    std::atomic<uint64_t> next_check_{0};
    std::atomic<bool> stop_requested_{false};
    // The block running now. The block hook's common path, a block that the
    // table of ROM or of guarded RAM knows, writes only its address, which
    // is even; the rest is read from the table when asked for. Every other
    // path writes the whole of slow_block_ and marks block_at_ odd.
    uint32_t block_at_ = 1;
    struct {
        uint32_t address;
        uint32_t size;
        uint64_t base;  // the count before the block began
    } slow_block_{0, 0, 0};
    // A block of RAM whose translation may not be of its bytes as they are:
    // the engine does not see the firmware's own stores into code.
    struct {
        uint32_t address;
        uint32_t size;
    } retranslate_{0, 0};
    // Instructions the chip faults on and the engine does not.
    FaultsAhead faults_ahead_;
    std::unique_ptr<TrapChecks> trap_checks_;
    std::unique_ptr<RegisterFixups> register_fixups_;
    PollLoops poll_loops_;
    std::unique_ptr<DeviceWindow> window_;
    bool window_served_ = false;  // window_->served(), where the block hook looks
    std::unordered_map<uint32_t, WindowMark> window_marks_;  // by block address
    struct {
        uint32_t address;  // odd: none
        const WindowMark *mark;
    } last_mark_{1, nullptr};
    // What a marked block is counted as: its count alone, kept here so that
    // counting it builds no block each time.
    CodeBlocks::Block window_block_{};
    std::unique_ptr<GuardedRam> guarded_ram_;
    bool stopped_on_request_ = false;
    // Following: the address of the instruction running now.
    uint32_t followed_pc_ = 0;
    bool followed_ = false;  // every instruction is hooked, for the trace
    bool memory_watched_ = false;
    // A stop from the block hook comes before the block runs, and the run
    // goes on from the block's start; with any instruction hook set the
    // engine does not bring its pc up to that start itself.
    bool in_block_hook_ = false;
    bool stopped_ = false;
    std::optional<uint32_t> stopped_at_block_;
    // A stop from inside a device's access: the engine leaves the run
    // before the access's instruction is done, with the registers as they
    // were before it, and the run goes on at that instruction, found from
    // the access. (From the block's start, what the block did before the
    // access would run twice: a push, a counter's step.)
    bool stopped_in_access_ = false;
    struct DeviceAccess {
        uint32_t address;
        bool write;
    } device_access_{0, false};
    class NotedDevice;
    std::vector<std::unique_ptr<NotedDevice>> devices_;
    // The engine counts a run with a count by a hook compiled into each
    // translated instruction: code translated without it would run
    // uncounted, code translated with it slows a plain run down.
    bool counted_translations_ = false;
    std::unique_ptr<CoreDebug> debug_;
    // What made the run end with a fault, filled in by the hooks.
    std::string fault_;
    FaultStatus fault_status_;
    uint32_t fault_pc_ = 0;
    bool fault_pc_known_ = false;
};

}  // namespace vboard
