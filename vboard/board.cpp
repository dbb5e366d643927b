/*
 * Runs a firmware image on Unicorn's Cortex-M3 core and routes its peripheral accesses to the
 * device models on one bus. Each run goes through a shared loop that starts the engine, lets hooks
 * record why it should stop, and sorts out the reason once the engine is back; resets happen there
 * too, so the caller does not see them as stops. A block hook counts instructions before they run,
 * and that count is the base for board time, the idle limit, the watchdog and run budgets. What
 * was counted but not run is taken off after each stop, which needs the block and the resume
 * address to agree. A lockup is kept as a text, and while that text is set further runs return at
 * once until a reset clears it.
 */
#include "board.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vboard {

namespace {

// Output is handed to the sink in pieces of about this size, so that a long
// dump streams through a bounded buffer.
constexpr size_t OUTPUT_CHUNK_BYTES = 64 * 1024;

// Where call() returns to: inside mapped flash, far past any image, so that
// the engine can stop there before fetching anything.
constexpr uint32_t CALL_RETURN = Board::FLASH_BASE + Board::FLASH_SIZE - 0x10;
// call() puts its stack at least this many bytes below the interrupted stack pointer, so the
// memory directly under it keeps its contents.
constexpr uint32_t CALL_STACK_GAP = 0x400;
// The T bit of xPSR. Cortex-M runs Thumb code only, so an instruction fetched with this bit clear
// faults with an invalid state.
constexpr uint32_t XPSR_THUMB = 1u << 24;

// A branch by -4 from the pc, which reads as the instruction's own address plus 4.
constexpr uint16_t THUMB_BRANCH_TO_SELF = 0xE7FE;
constexpr uint32_t THUMB2_BRANCH_TO_SELF = 0xBFFEF7FF;  // as two halfwords, little-endian

// Puts the name of the failed step before Unicorn's own message, so that an exception from the
// long set-up sequence tells which call failed.
void check(uc_err error, const char *what) {
    if (error != UC_ERR_OK) {
        throw std::runtime_error(std::string(what) + ": " + uc_strerror(error));
    }
}

// Top five bits of 0x1D, 0x1E or 0x1F start a 32-bit instruction: 0xF7FF gives 0x1E and is one,
// 0xE7FE gives 0x1C and stands alone.
bool is_32bit_thumb(uint16_t first_halfword) {
    return (first_halfword >> 11) >= 0x1D;
}

std::string hex(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

// These are not the architecture's vector numbers, where 3 would be HardFault. A number outside
// the table still gets a usable word.
const char *exception_name(uint32_t number) {
    // The engine's exception numbers for the ARM core.
    switch (number) {
    case 1: return "undefined instruction";
    case 2: return "SVC instruction";
    case 3: return "bus fault on instruction fetch";
    case 4: return "bus fault on data access";
    case 7: return "breakpoint instruction";
    case 8: return "exception return";
    case 17: return "coprocessor instruction";
    case 18: return "invalid state";
    case 22: return "unaligned access";
    default: return "exception";
    }
}

}  // namespace

// The steps depend on each other: the power-on context is saved before anything touches the
// registers, memory is mapped before the image is loaded, and the image is loaded before reset()
// reads its first two words.
Board::Board(ElfImage image, Options options)
    : image_(std::move(image)),
      options_(options),
      uc_(nullptr, [](uc_struct *uc) { uc_close(uc); }),
      clock_(options.crystal_hz),
      watchdog_(*this),
      serial_(*this, clock_, options.realtime, options.transmit_busy_polls, [this](uint8_t byte) {
          // A replay runs code whose output was already handed out, so its bytes are dropped here
          // just as notice() drops its texts.
          if (replaying_) return;
          output_.push_back(static_cast<char>(byte));
          // Without a sink the output stays in the buffer until take_output() fetches it, whatever
          // its size.
          if (output_.size() >= OUTPUT_CHUNK_BYTES && output_sink_) {
              deliver_output();
          }
      }) {
    uc_engine *uc = nullptr;
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "uc_open");
    // Owned from here on, so the engine is closed if one of the checks below throws.
    uc_.reset(uc);
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "Cortex-M3 model");
    // The context holds the core's registers and not its memory, which is why RAM keeps its
    // contents over reset() and power_on() has to clear it.
    check(uc_context_alloc(uc, &power_on_), "uc_context_alloc");
    check(uc_context_save(uc, power_on_), "uc_context_save");

    bus_.attach(serial_);
    bus_.attach(clock_);
    bus_.attach(watchdog_);
    bus_.attach(gpio_);
    bus_.attach(system_control_);
    // Each access on the bus passes through observe(), which is what pushes the idle limit further
    // away.
    bus_.observe([this](const BusAccess &access) { observe(access); });
    serial_.on_enabled([this] { report_bit_rate(); });

    map_memory();
    install_hooks();
    using Kind = CoreDebug::Region::Kind;
    std::vector<CoreDebug::Region> regions = {
        {Kind::ROM, FLASH_BASE, FLASH_SIZE},
        {Kind::RAM, SRAM_BASE, SRAM_SIZE},
        {Kind::DEVICE, PERIPHERAL_BASE, PERIPHERAL_SIZE},
        {Kind::DEVICE, SRAM_BITBAND_ALIAS, BITBAND_ALIAS_SIZE},
        {Kind::DEVICE, PERIPHERAL_BITBAND_ALIAS, BITBAND_ALIAS_SIZE},
        {Kind::DEVICE, SystemControlSpace::BASE, system_control_.size()},
    };
    if (options_.external_ram_bytes != 0) {
        // Rounded up to whole 4 KiB pages exactly as map_memory() does, so the debugger's region
        // matches the mapped one: 5000 bytes become 8192. map_memory() has refused oversized
        // values by now, so the sum cannot wrap.
        regions.push_back({Kind::RAM, EXTERNAL_RAM_BASE, (options_.external_ram_bytes + 0xFFF) & ~0xFFFu});
    }
    debug_ = std::make_unique<CoreDebug>(uc_.get(), std::move(regions));
    load_image();
    reset();
    // reset() counts itself; the one that brings the board up is not to show as a reset.
    resets_ = 0;
}

Board::~Board() {
    // The debugger was given the raw engine pointer, so it goes while the engine is still open.
    // The engine itself closes with the members, after this body, and so after the context is
    // freed too.
    debug_.reset();
    if (power_on_) {
        uc_context_free(power_on_);
    }
}

// The engine keeps the pointers passed here and in install_hooks(), to this object and to its
// members, so a Board has to stay at one address for as long as it lives.
void Board::map_memory() {
    uc_engine *uc = uc_.get();
    // Flash takes no plain stores; they are seen, and change nothing.
    check(uc_mem_map(uc, FLASH_BASE, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC), "map flash");
    check(uc_mem_map(uc, SRAM_BASE, SRAM_SIZE, UC_PROT_ALL), "map SRAM");
    // Unicorn passes its callbacks only the offset within an area. The area record adds the board
    // and the base address, so one pair of callbacks serves both this area and the system control
    // space.
    check(uc_mmio_map(uc, PERIPHERAL_BASE, PERIPHERAL_SIZE, on_bus_read, &peripheral_area_, on_bus_write,
                      &peripheral_area_),
          "map peripherals");
    check(uc_mmio_map(uc, SystemControlSpace::BASE, system_control_.size(), on_bus_read, &system_control_area_,
                      on_bus_write, &system_control_area_),
          "map system control space");
    check(uc_mmio_map(uc, SRAM_BITBAND_ALIAS, BITBAND_ALIAS_SIZE, on_sram_alias_read, this, on_sram_alias_write,
                      this),
          "map SRAM bit-band alias");
    check(uc_mmio_map(uc, PERIPHERAL_BITBAND_ALIAS, BITBAND_ALIAS_SIZE, on_peripheral_alias_read, this,
                      on_peripheral_alias_write, this),
          "map peripheral bit-band alias");
    if (options_.external_ram_bytes != 0) {
        if (options_.external_ram_bytes > EXTERNAL_RAM_MAX) {
            throw std::runtime_error("external RAM larger than its 512 MiB region");
        }
        // Unicorn maps whole 4 KiB pages only, so the size is rounded up. The limit was checked
        // first, which keeps the addition from wrapping.
        uint32_t size = (options_.external_ram_bytes + 0xFFF) & ~0xFFFu;
        check(uc_mem_map(uc, EXTERNAL_RAM_BASE, size, UC_PROT_ALL), "map external RAM");
    }
}

void Board::install_hooks() {
    uc_engine *uc = uc_.get();
    uc_hook hook;
    // A begin above the end, here 1 and 0, is Unicorn's way of asking for a hook at every address.
    check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), this, 1, 0),
          "block hook");
    check(uc_hook_add(uc, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(on_unmapped), this, 1, 0),
          "unmapped hook");
    check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(on_exception), this, 1, 0),
          "exception hook");
    // Unicorn's range includes its end address, hence the -1.
    check(uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void *>(on_flash_store), this, FLASH_BASE,
                      FLASH_BASE + FLASH_SIZE - 1),
          "flash store hook");
}

// uc_mem_write() ignores the page protection, so flash can be programmed here although the core
// cannot store to it. The segments go through write_memory(), which also drops stale translations
// and sets up flash_blocks_.
void Board::load_image() {
    // Flash reads as erased where nothing is programmed.
    std::vector<uint8_t> erased(FLASH_SIZE, 0xFF);
    check(uc_mem_write(uc_.get(), FLASH_BASE, erased.data(), erased.size()), "erase flash");
    for (const auto &segment : image_.segments()) {
        write_memory(segment.address, segment.bytes);
    }
}

// Takes a half-open range and needs begin below end: with an empty range the hook would get an end
// below its begin, which Unicorn reads as every address. The hook for reads is the one called
// after the load, since the value is not known before it.
void Board::watch_memory(uint32_t begin, uint32_t end) {
    uc_hook hook;
    check(uc_hook_add(uc_.get(), &hook, UC_HOOK_MEM_READ_AFTER | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void *>(on_watched_access), this, begin, end - 1),
          "memory watch");
}

// Puts registers and peripherals back to their start and leaves RAM alone except for the painted
// stack area. The instruction count runs on, so board time does not jump back over a reset.
void Board::reset() {
    uc_engine *uc = uc_.get();
    check(uc_context_restore(uc, power_on_), "uc_context_restore");
    bus_.reset();
    paint_stack();
    // A Cortex-M vector table begins with the initial stack pointer, followed by the entry
    // address.
    uint32_t stack = read32(FLASH_BASE);
    uint32_t entry = read32(FLASH_BASE + 4);
    uint32_t xpsr = XPSR_THUMB;
    uc_reg_write(uc, UC_ARM_REG_SP, &stack);
    uc_reg_write(uc, UC_ARM_REG_XPSR, &xpsr);
    // The entry has its Thumb bit set, as in 0x101. next_pc_ keeps the plain address 0x100, and
    // start() adds the bit again.
    next_pc_ = entry & ~1u;
    // The pc as a debugger sees it at reset, before the first run.
    uc_reg_write(uc, UC_ARM_REG_PC, &next_pc_);
    // The watchdog and the idle limit both measure from here. plan_next_check() reads these two
    // values, so it has to come after them.
    reset_at_ = instructions_;
    last_io_ = instructions_;
    plan_next_check();
    // With the reason gone, run_core() will start the engine again after a lockup.
    lockup_reason_.clear();
    pending_ = Pending::NONE;
    ++resets_;
}

void Board::paint_stack() {
    std::vector<uint8_t> paint(STACK_PAINT_BYTES);
    for (size_t i = 0; i < paint.size(); ++i) {
        // Least significant byte first, the order in which stack_high_water() puts the words
        // together again.
        paint[i] = static_cast<uint8_t>(STACK_PAINT >> (8 * (i % 4)));
    }
    write_memory(SRAM_BASE + SRAM_SIZE - STACK_PAINT_BYTES, paint);
}

// Searches upwards from the lowest painted word for the first one that changed, and returns its
// distance from the top of SRAM in bytes. A change first seen 0x40 above the bottom gives
// STACK_PAINT_BYTES - 0x40. Untouched paint gives 0, and use below the painted area cannot raise
// the result above STACK_PAINT_BYTES.
uint32_t Board::stack_high_water() {
    const uint32_t bottom = SRAM_BASE + SRAM_SIZE - STACK_PAINT_BYTES;
    auto words = read_memory(bottom, STACK_PAINT_BYTES);
    for (uint32_t at = 0; at < STACK_PAINT_BYTES; at += 4) {
        uint32_t word = words[at] | words[at + 1] << 8 | words[at + 2] << 16 | static_cast<uint32_t>(words[at + 3]) << 24;
        if (word != STACK_PAINT) {
            return STACK_PAINT_BYTES - at;
        }
    }
    return 0;
}

uint64_t Board::wall_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Board time is derived from the instruction count at one clock cycle each: 72 instructions at 72
// MHz are 1000 ns after the time base. The product needs 128 bits, since 64 would overflow after
// some 18 thousand million instructions.
uint64_t Board::now_ns() const {
    uint64_t core_hz = clock_.master_clock_hz();
    auto cycles = static_cast<unsigned __int128>(instructions_ - time_base_instructions_);
    return time_base_ns_ + static_cast<uint64_t>(cycles * 1'000'000'000u / core_hz);
}

// Sets board time to the given moment, from which it goes on with the instructions that follow.
void Board::rebase_time(uint64_t at) {
    time_base_ns_ = at;
    time_base_instructions_ = instructions_;
}

// Board time may run ahead of the wall clock by a little; more, and the
// board waits for the wall clock to catch up. A lead that short keeps a
// sleep's own overshoot small beside it.
void Board::sleep_until_ns(uint64_t when) {
    constexpr uint64_t MAX_LEAD_NS = 5'000'000;
    uint64_t now = now_ns();
    // Board time jumps forward without running anything. A moment already past changes nothing, so
    // time does not go back.
    if (when > now) {
        rebase_time(when);
    }
    if (now_ns() > wall_ns() + MAX_LEAD_NS) {
        // now_ns() can serve as a time point because wall_ns() counts from the same steady clock's
        // epoch. With the board at 10 ms and the wall clock at 6 the lead is allowed; at 4 the
        // thread sleeps until 10.
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns())));
    }
}

// Only notes the reason and asks the engine to stop; run_core() acts on it once the engine has
// returned.
void Board::request_stop(Pending pending) {
    // A lockup outranks anything else that asked to stop in the same block.
    if (pending_ != Pending::LOCKUP) {
        pending_ = pending;
    }
    uc_emu_stop(uc_.get());
}

void Board::stop_for_input() {
    // A function run by call() has to reach its return address, and a stop for input would make
    // call() report that it did not return.
    if (!in_call_) {
        request_stop(Pending::INPUT_WAIT);
    }
}

// The reset cannot happen here, as the engine may be in the middle of a block. run_core() gives
// notice of the reason, resets and runs on.
void Board::request_reset(const char *why) {
    pending_reason_ = why;
    request_stop(Pending::RESET);
}

// Sets the text that marks the board as locked up, and does not stop the engine. Callers inside a
// hook must ask for the stop as well.
void Board::lock_up(const std::string &what, uint32_t at) {
    lockup_reason_ = what + " at pc " + hex(at) + where(at);
}

std::string Board::where(uint32_t at) const {
    std::string label = image_.describe(at);
    return label.empty() ? "" : " (" + label + ")";
}

// Whatever ended the run, output still short of a full chunk reaches the sink before the caller
// learns of the stop.
Board::Stop Board::run(uint64_t max_instructions) {
    Stop stop = run_core(max_instructions, false);
    if (output_sink_) {
        deliver_output();
    }
    return stop;
}

// Unlike reset(), this also restores flash, clears RAM and starts the counts from zero. The counts
// are cleared before reset(), which copies the instruction count as the start for the watchdog and
// the idle limit.
void Board::power_on() {
    load_image();
    write_memory(SRAM_BASE, std::vector<uint8_t>(SRAM_SIZE));
    if (options_.external_ram_bytes != 0) {
        write_memory(EXTERNAL_RAM_BASE, std::vector<uint8_t>((options_.external_ram_bytes + 0xFFF) & ~0xFFFu));
    }
    serial_.clear_line();
    instructions_ = 0;
    // A time base of zero also makes the next realtime run take its time from the wall clock.
    time_base_ns_ = time_base_instructions_ = 0;
    waiting_for_input_ = false;
    reset();
    resets_ = 0;
}

// An IT instruction is counted together with the one to four instructions it makes conditional.
// Unreadable memory counts as a single instruction.
unsigned Board::instructions_in_next_step() {
    uint16_t halfword = 0;
    if (uc_mem_read(uc_.get(), next_pc_, &halfword, 2) != UC_ERR_OK) return 1;
    // For 0xBF18 the mask is 8, its lowest set bit is bit 3, and the result is 1 + 4 - 3 = 2: the
    // IT and one instruction. A zero mask is a hint such as NOP, not an IT.
    unsigned mask = halfword & 0xF;
    if ((halfword & 0xFF00) != 0xBF00 || mask == 0) return 1;
    // The mask's lowest set bit marks the block's last instruction.
    return 1 + 4 - static_cast<unsigned>(__builtin_ctz(mask));
}

// Stops after exactly count instructions, where run() stops at a block boundary. The count must
// not be 0, which the engine takes as no limit.
Board::Stop Board::run_exact(uint64_t count) {
    Stop stop = run_core(count, true);
    if (output_sink_) {
        deliver_output();
    }
    return stop;
}

// Callers check that a sink is set. The buffer is cleared only after the sink has returned.
void Board::deliver_output() {
    if (!output_.empty()) {
        output_sink_(output_);
        output_.clear();
    }
}

// One engine run from next_pc_: count 0 for as long as it goes. A run from
// a breakpoint (or within a step range) takes its first instruction alone,
// so that the hook there lets it go.
uc_err Board::start(uint64_t count) {
    // The engine counts an exact run with a hook compiled into each
    // translated instruction: code translated without it would run
    // uncounted, and code translated with it slows a plain run down.
    if ((count != 0) != counted_translations_) {
        debug_->forget_translations();
        counted_translations_ = count != 0;
    }
    if (debug_->active() && debug_->must_step_first(next_pc_)) {
        debug_->stepping_from(next_pc_);
        uc_err error = uc_emu_start(uc_.get(), next_pc_ | 1, CALL_RETURN, 0, 1);
        // The exemption lasts for this one instruction, so a loop that comes back to the same
        // address stops at its breakpoint.
        debug_->stepping_from(std::nullopt);
        uint32_t at = pc();
        // The block hook counted the whole block although one instruction of it ran. The rest is
        // entered as a new block below and would otherwise be counted twice.
        uncount_rest_of_block(at);
        // The single instruction may have ended the run by itself: by a fault, a requested stop, a
        // count of one or a return from call().
        if (error != UC_ERR_OK || pending_ != Pending::NONE || count == 1 || at == CALL_RETURN) {
            return error;
        }
        next_pc_ = at;
        // The test above has sent a count of one back already, so this cannot reach 0 and turn a
        // counted run into an endless one.
        if (count) --count;
    }
    return uc_emu_start(uc_.get(), next_pc_ | 1, CALL_RETURN, 0, count);
}

Board::Stop Board::run_core(uint64_t max_instructions, bool exact) {
    // A locked-up core stays so until reset() clears the reason; running again just reports it
    // once more.
    if (!lockup_reason_.empty()) {
        return Stop::LOCKUP;
    }
    // An exact run is counted by the engine, instruction by instruction.
    stop_at_ = exact || max_instructions == UINT64_MAX ? UINT64_MAX : instructions_ + max_instructions;
    // The budget has just changed, so the next check has to be worked out from it.
    plan_next_check();
    if (options_.realtime && (waiting_for_input_ || time_base_ns_ == 0)) {
        // While the firmware waited for input, the time that passed was the
        // wall clock's.
        rebase_time(std::max(now_ns(), wall_ns()));
        serial_.resume_line(now_ns());
    }
    waiting_for_input_ = false;
    for (;;) {
        // Cleared before each start, so that a stop or fault from an earlier pass, or from call(),
        // is not taken for one of this pass.
        pending_ = Pending::NONE;
        stopped_at_block_.reset();
        fault_.clear();
        uc_err error = start(exact ? max_instructions : 0);
        next_pc_ = pc();
        if (stopped_at_block_) {
            // Stopped by the block hook, before the block ran: with any
            // instruction hook set, the engine's pc is not brought up to
            // the block's start then, so the run resumes from the block.
            next_pc_ = *std::exchange(stopped_at_block_, std::nullopt);
            uc_reg_write(uc_.get(), UC_ARM_REG_PC, &next_pc_);
        }
        // Must follow the correction above: the engine's stale pc could lie outside the block, and
        // instructions that did not run would stay counted.
        uncount_rest_of_block(next_pc_);
        // A breakpoint hit is taken before errors and pending stops, so it is the one reported if
        // several fall together.
        if (auto hit = debug_->take_hit()) {
            debug_hit_ = *hit;
            return Stop::DEBUG;
        }
        if (error != UC_ERR_OK) {
            lock_up(fault_description(error), next_pc_);
            return Stop::LOCKUP;
        }
        switch (pending_) {
        case Pending::INPUT_WAIT:
            waiting_for_input_ = true;
            return Stop::INPUT_WAIT;
        case Pending::LIMIT: return Stop::LIMIT;
        // Whoever asked for this stop has set the reason already.
        case Pending::LOCKUP: return Stop::LOCKUP;
        case Pending::RESET:
            notice("reset: " + pending_reason_);
            // reset() sets next_pc_ to the entry address, and the loop starts the engine again
            // from there.
            reset();
            continue;
        case Pending::NONE:
            // Nobody asked to stop, so an exact run has used up its count. Otherwise the engine
            // got to its end address, which only code run by call() should reach.
            if (exact && next_pc_ != CALL_RETURN) return Stop::LIMIT;
            lock_up("execution reached the board's call return address", next_pc_);
            return Stop::LOCKUP;
        }
    }
}

std::string Board::fault_description(int error) {
    // on_unmapped() leaves a text with the address in it, which the engine's error code could not
    // give.
    if (!fault_.empty()) {
        return fault_;
    }
    // The engine reports both cases with the same error. The Thumb bit tells them apart, as a
    // branch to an even address clears it.
    if (error == UC_ERR_INSN_INVALID) {
        return (reg(UC_ARM_REG_XPSR) & XPSR_THUMB) ? "usage fault: undefined instruction"
                                                    : "usage fault: invalid state (branch to an even address)";
    }
    return std::string("fault: ") + uc_strerror(static_cast<uc_err>(error));
}

// A new pc goes to next_pc_ as well as to the engine, without the Thumb bit: 0x101 is kept as
// 0x100.
void Board::set_reg(int unicorn_register, uint32_t value) {
    if (unicorn_register == UC_ARM_REG_PC) {
        // Runs start from next_pc_; the Thumb bit is the state, not the address.
        next_pc_ = value & ~1u;
        value = next_pc_;
    }
    uc_reg_write(uc_.get(), unicorn_register, &value);
}

uint32_t Board::pc() {
    return reg(UC_ARM_REG_PC);
}

uint32_t Board::reg(int unicorn_register) {
    uint32_t value = 0;
    uc_reg_read(uc_.get(), unicorn_register, &value);
    return value;
}

void Board::type(std::string_view bytes) {
    for (char byte : bytes) {
        receive(static_cast<uint8_t>(byte));
    }
}

void Board::receive(uint8_t byte, uint8_t errors, bool data_full) {
    // A gate that returns false keeps the byte from the serial channel; with no gate set, every
    // byte goes through.
    if (!input_gate_ || input_gate_(byte, errors, data_full)) {
        serial_.receive(byte, errors, data_full);
    }
}

// Empties the buffer, so each call returns only what came since the last one and was not handed to
// a sink.
std::string Board::take_output() {
    return std::exchange(output_, {});
}

std::vector<BusAccess> Board::take_trace() {
    return std::exchange(trace_, {});
}

// Called for bus accesses and for stores to flash, so both count as a sign of life for the idle
// limit. The observer runs whether or not a trace is being recorded.
void Board::observe(const BusAccess &access) {
    last_io_ = instructions_;
    if (peripheral_observer_) peripheral_observer_(access);
    record(access);
}

void Board::record(const BusAccess &access) {
    if (recording_) {
        trace_.push_back(access);
    }
}

void Board::notice(const std::string &text) {
    if (replaying_) {
        return;
    } else if (notice_sink_) {
        notice_sink_(text);
    } else {
        notices_.push_back(text);
    }
}

// The serial channel calls this when it is enabled. The rate is the bus clock over reload plus
// one: 72 MHz with a reload of 1874 gives 72000000 / 1875 = 38400.
void Board::report_bit_rate() {
    uint64_t bus_hz = clock_.apb2_clock_hz();
    uint64_t rate = bus_hz / (uint64_t{serial_.reload()} + 1);
    char text[160];
    std::snprintf(text, sizeof text, "console at %llu bit/s (crystal %u Hz, master clock %llu Hz, reload %u)",
                  static_cast<unsigned long long>(rate), static_cast<unsigned>(clock_.crystal_hz()),
                  static_cast<unsigned long long>(clock_.master_clock_hz()), serial_.reload());
    notice(text);
}

std::vector<uint8_t> Board::read_memory(uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    check(uc_mem_read(uc_.get(), address, bytes.data(), length), "read memory");
    return bytes;
}

// Also writes flash, since the engine's page protection holds for the core's own stores only.
void Board::write_memory(uint32_t address, const std::vector<uint8_t> &bytes) {
    check(uc_mem_write(uc_.get(), address, bytes.data(), bytes.size()), "write memory");
    // Code that was translated from these bytes is stale now.
    uc_ctl_remove_cache(uc_.get(), address, address + bytes.size());
    if (address < FLASH_BASE + FLASH_SIZE) {
        // One entry per halfword, as Thumb code is halfword aligned. All are emptied, because a
        // block that starts before the changed bytes may reach into them.
        flash_blocks_.assign(FLASH_SIZE / 2, BlockInfo{});
    }
}

uint32_t Board::read32(uint32_t address) {
    auto bytes = read_memory(address, 4);
    // The top byte is made unsigned before the shift, as it could otherwise move into the sign bit
    // of an int.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void Board::write32(uint32_t address, uint32_t value) {
    write_memory(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

namespace {

// The ways an address is served: straight from the engine's memory, by the device models on the
// bus, or as a single bit through one of the two alias regions.
enum class Area { MEMORY, BUS, SRAM_ALIAS, PERIPHERAL_ALIAS };

Area area_of(uint32_t address) {
    // Unsigned subtraction tests both ends at once: an address below the base wraps to a large
    // number and fails the comparison.
    if (address - Board::PERIPHERAL_BASE < Board::PERIPHERAL_SIZE ||
        address - SystemControlSpace::BASE < 0x1000) {
        return Area::BUS;
    }
    if (address - Board::SRAM_BITBAND_ALIAS < Board::BITBAND_ALIAS_SIZE) return Area::SRAM_ALIAS;
    if (address - Board::PERIPHERAL_BITBAND_ALIAS < Board::BITBAND_ALIAS_SIZE) return Area::PERIPHERAL_ALIAS;
    return Area::MEMORY;
}

}  // namespace

// Reads as the core would, so devices see the access and a failed SRAM alias read locks the board
// up. Plain memory that is not mapped gives no value instead.
std::optional<uint32_t> Board::bus_read(uint32_t address, unsigned width) {
    switch (area_of(address)) {
    case Area::BUS: return bus_.read(address, width);
    case Area::SRAM_ALIAS: return bitband_read(address - SRAM_BITBAND_ALIAS, width, false);
    case Area::PERIPHERAL_ALIAS: return bitband_read(address - PERIPHERAL_BITBAND_ALIAS, width, true);
    case Area::MEMORY: return bus_peek(address, width);
    }
    return std::nullopt;
}

bool Board::bus_write(uint32_t address, unsigned width, uint32_t value) {
    switch (area_of(address)) {
    case Area::BUS: bus_.write(address, width, value); return true;
    case Area::SRAM_ALIAS: bitband_write(address - SRAM_BITBAND_ALIAS, width, value, false); return true;
    case Area::PERIPHERAL_ALIAS: bitband_write(address - PERIPHERAL_BITBAND_ALIAS, width, value, true); return true;
    case Area::MEMORY:
        if (address - FLASH_BASE < FLASH_SIZE) return false;  // flash takes no plain stores
        // Copies the first bytes of value, which are its low ones on a little-endian host. An
        // unmapped address makes the result false.
        return uc_mem_write(uc_.get(), address, &value, width) == UC_ERR_OK;
    }
    return false;
}

// Takes the bus's peek path and stays clear of bitband_read(), so a failed alias read returns no
// value and does not lock the core up.
std::optional<uint32_t> Board::bus_peek(uint32_t address, unsigned width) {
    switch (area_of(address)) {
    case Area::BUS: return bus_.peek(address, width);
    case Area::SRAM_ALIAS:
    case Area::PERIPHERAL_ALIAS: {
        bool peripheral = area_of(address) == Area::PERIPHERAL_ALIAS;
        uint32_t offset = address - (peripheral ? PERIPHERAL_BITBAND_ALIAS : SRAM_BITBAND_ALIAS);
        uint32_t target = (peripheral ? PERIPHERAL_BASE : SRAM_BITBAND_BASE) + offset / 32;
        // The bit is taken from its whole aligned word, whatever width was asked for. The word
        // lies outside the alias regions, so the call to itself goes one level deep.
        auto unit = peripheral ? std::optional(bus_.peek(target & ~3u, 4)) : bus_peek(target & ~3u, 4);
        if (!unit) return std::nullopt;
        return *unit >> ((target & 3) * 8 + (offset / 4) % 8) & 1;
    }
    case Area::MEMORY: break;
    }
    // Starting from zero extends a read of one or two bytes with zeros.
    uint32_t value = 0;
    if (uc_mem_read(uc_.get(), address, &value, width) != UC_ERR_OK) return std::nullopt;
    return value;
}

// Runs one firmware function to its return and gives back r0. The core's registers are restored
// afterwards, but what the function did to memory and devices stays, and its instructions count
// towards board time.
uint32_t Board::call(std::string_view symbol, std::initializer_list<uint32_t> args) {
    auto address = image_.symbol(symbol);
    if (!address) {
        throw std::runtime_error("no symbol " + std::string(symbol));
    }
    // The ARM calling convention passes the first four words in r0 to r3; further ones would have
    // to go on the stack.
    if (args.size() > 4) {
        throw std::runtime_error("call() passes at most four arguments in registers");
    }
    uc_engine *uc = uc_.get();
    uc_context *saved = nullptr;
    check(uc_context_alloc(uc, &saved), "uc_context_alloc");
    uc_context_save(uc, saved);
    int argument_register = UC_ARM_REG_R0;
    for (uint32_t arg : args) {
        uc_reg_write(uc, argument_register++, &arg);
    }
    // The calling convention wants the stack 8-byte aligned on entry: 0x20001004 less the gap is
    // 0x20000C04, which becomes 0x20000C00.
    uint32_t stack = (reg(UC_ARM_REG_SP) - CALL_STACK_GAP) & ~7u;
    // Bit 0 keeps the core in Thumb state when the function returns through the link register.
    uint32_t link = CALL_RETURN | 1;
    uc_reg_write(uc, UC_ARM_REG_SP, &stack);
    uc_reg_write(uc, UC_ARM_REG_LR, &link);
    in_call_ = true;
    pending_ = Pending::NONE;
    fault_.clear();
    uc_err error = uc_emu_start(uc, *address | 1, CALL_RETURN, 0, 0);
    in_call_ = false;
    // Result and pc are read before the saved context overwrites them.
    uint32_t result = reg(UC_ARM_REG_R0);
    uint32_t stopped_at = pc();
    uc_context_restore(uc, saved);
    uc_context_free(saved);
    if (error != UC_ERR_OK || stopped_at != CALL_RETURN) {
        throw std::runtime_error("call of " + std::string(symbol) + " did not return: " +
                                 (error != UC_ERR_OK ? fault_description(error) : lockup_reason_));
    }
    return result;
}

// Counts the instructions in a block by their lengths, and tells whether the block is nothing but
// a branch to itself. Unreadable code counts as no instructions.
Board::BlockInfo Board::decode_block(uint32_t address, uint32_t size) {
    std::vector<uint8_t> code(size);
    BlockInfo info{static_cast<uint16_t>(size), 0, 0};
    if (uc_mem_read(uc_.get(), address, code.data(), size) != UC_ERR_OK) {
        return info;
    }
    unsigned count = 0;
    for (uint32_t at = 0; at + 1 < size; ++count) {
        uint16_t halfword = code[at] | code[at + 1] << 8;
        // The halfwords F7FF BFFE E7FE are six bytes but two instructions, one of four bytes and
        // one of two.
        at += is_32bit_thumb(halfword) ? 4 : 2;
    }
    info.instructions = count;
    // A longer block ending in such a branch is not flagged, but the branch then runs as a block
    // of its own and is caught there.
    if (size == 2) {
        info.endless = (code[0] | code[1] << 8) == THUMB_BRANCH_TO_SELF;
    } else if (size == 4) {
        info.endless = (code[0] | code[1] << 8 | code[2] << 16 | static_cast<uint32_t>(code[3]) << 24) ==
                       THUMB2_BRANCH_TO_SELF;
    }
    return info;
}

// Called for every block the core runs, so the common case is one table
// lookup, one addition and one comparison.
void Board::on_block(uc_struct *, uint64_t address, uint32_t size, void *self) {
    auto &board = *static_cast<Board *>(self);
    const auto at = static_cast<uint32_t>(address);
    BlockInfo info;
    if (at - FLASH_BASE < FLASH_SIZE) {
        BlockInfo &known = board.flash_blocks_[(at - FLASH_BASE) / 2];
        // The same address can start blocks of different lengths, for example after a stop in the
        // middle of one, so the size has to match too.
        if (known.size != size) {
            known = board.decode_block(at, size);
        }
        info = known;
    } else {
        info = board.decode_block(at, size);  // code in RAM may change
    }
    // Added before the block runs. current_block_ remembers what was added, so that
    // uncount_rest_of_block() can take off the part that did not run.
    board.instructions_ += info.instructions;
    board.current_block_ = {at, size};
    if (info.endless || board.instructions_ >= board.next_check_) {
        board.check_block(at, info);
    }
}

// The caller's counter has to outlive the board's runs, as the hook writes through its address.
// Each record is allocated separately so that its own address holds when the vector grows. The
// range is half-open and must not be empty.
void Board::count_instructions_in(uint32_t begin, uint32_t end, uint64_t &counter) {
    range_counters_.push_back(std::make_unique<RangeCounter>(RangeCounter{&counter}));
    uc_hook hook;
    // Instruction by instruction: a range's first instructions may sit at
    // the end of a block that starts before it.
    check(uc_hook_add(uc_.get(), &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_counted_instruction),
                      range_counters_.back().get(), begin, end - 1),
          "counting hook");
}

void Board::on_counted_instruction(uc_struct *, uint64_t, uint32_t, void *range) {
    ++*static_cast<RangeCounter *>(range)->counter;
}

// A stop takes effect at the start of a block, after the block was counted
// but before it runs (or, for a fault, inside it): what did not run comes
// off, to be counted when the run resumes there.
void Board::uncount_rest_of_block(uint32_t stopped_at) {
    const auto [start, size] = current_block_;
    if (stopped_at >= start && stopped_at < start + size) {
        // In a block of four 2-byte instructions at 0x100, a stop at 0x104 takes off two. A pc
        // outside the block means that it ran to its end, and nothing comes off.
        instructions_ -= decode_block(stopped_at, start + size - stopped_at).instructions;
    }
    // Forgotten after use, so that a second call for the same stop takes nothing off.
    current_block_ = {0, 0};
}

// Notes the block's address only if this check asked for the stop, because only then has the block
// not begun to run.
void Board::check_block(uint32_t address, const BlockInfo &info) {
    Pending before = pending_;
    check_block_for_stop(address, info);
    if (pending_ != before) stopped_at_block_ = address;
}

void Board::check_block_for_stop(uint32_t address, const BlockInfo &info) {
    if (info.endless) {
        lock_up("endless loop", address);
        request_stop(Pending::LOCKUP);
    } else if (instructions_ - last_io_ > options_.idle_limit) {
        lock_up("no peripheral access for " + std::to_string(options_.idle_limit) + " instructions", address);
        request_stop(Pending::LOCKUP);
    } else if (instructions_ >= stop_at_) {
        // The block that would reach the budget is not run: with 98 of 100 instructions done and a
        // block of 5 next, the run ends at 98.
        request_stop(Pending::LIMIT);
    } else if (watchdog_.running()) {
        watchdog_.check_timeout();
    }
    // Needed even if nothing was due, since accesses since the last plan have moved the idle
    // limit.
    plan_next_check();
}

// The earliest instruction count at which a block needs a closer look: the
// end of run()'s budget, the idle limit, or the watchdog's timeout. Peripheral
// accesses move the idle limit later; a check that comes early just plans
// again.
void Board::plan_next_check() {
    // The one extra matches the strict comparison in check_block_for_stop(): with the last access
    // at 1000 and a limit of 500, the lockup comes at 1501.
    next_check_ = std::min(stop_at_, last_io_ + options_.idle_limit + 1);
    if (watchdog_.running()) {
        next_check_ = std::min(next_check_, reset_at_ + HardwareWatchdog::TIMEOUT_INSTRUCTIONS);
    }
}

// Adding the area's base to the offset gives the bus the full address, by which the devices are
// told apart.
uint64_t Board::on_bus_read(uc_struct *, uint64_t offset, unsigned size, void *area) {
    auto &[board, base] = *static_cast<MmioArea *>(area);
    return board->bus_.read(base + static_cast<uint32_t>(offset), size);
}

void Board::on_bus_write(uc_struct *, uint64_t offset, unsigned size, uint64_t value, void *area) {
    auto &[board, base] = *static_cast<MmioArea *>(area);
    board->bus_.write(base + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
}

// An alias word stands for one bit: the access is a read, or a
// read-modify-write, of the same width at the bit-band address.
uint32_t Board::bitband_read(uint32_t alias_offset, unsigned width, bool peripheral) {
    // Each bit has a 4-byte alias word, so one byte of the target covers 32 bytes of alias.
    uint32_t target = (peripheral ? PERIPHERAL_BASE : SRAM_BITBAND_BASE) + alias_offset / 32;
    uint32_t unit = target & ~(width - 1);
    // Alias offset 0x2C is byte 1, bit 3. A word access finds it as bit 11 of the word at offset
    // 0, a byte access as bit 3 of the byte itself.
    unsigned bit = (target - unit) * 8 + (alias_offset / 4) % 8;
    if (peripheral) {
        return bus_.read(unit, width) >> bit & 1;
    }
    uint32_t value = 0;
    if (uc_mem_read(uc_.get(), unit, &value, width) != UC_ERR_OK) {
        // The core still needs a value for its load, and gets 0 before the stop takes effect.
        bus_fault("reading ", (peripheral ? PERIPHERAL_BITBAND_ALIAS : SRAM_BITBAND_ALIAS) + alias_offset);
    }
    return value >> bit & 1;
}

void Board::bitband_write(uint32_t alias_offset, unsigned width, uint32_t value, bool peripheral) {
    uint32_t target = (peripheral ? PERIPHERAL_BASE : SRAM_BITBAND_BASE) + alias_offset / 32;
    uint32_t unit = target & ~(width - 1);
    uint32_t mask = 1u << ((target - unit) * 8 + (alias_offset / 4) % 8);
    if (peripheral) {
        // Both halves are real bus accesses, so observers and the trace see a read followed by a
        // write.
        uint32_t old = bus_.read(unit, width);
        // Only bit 0 of the stored value matters; the unit's other bits are written back as they
        // were read.
        bus_.write(unit, width, value & 1 ? old | mask : old & ~mask);
        return;
    }
    uint32_t old = 0;
    if (uc_mem_read(uc_.get(), unit, &old, width) != UC_ERR_OK) {
        bus_fault("writing ", SRAM_BITBAND_ALIAS + alias_offset);
        return;
    }
    uint32_t changed = value & 1 ? old | mask : old & ~mask;
    uc_mem_write(uc_.get(), unit, &changed, width);
}

// The alias address itself is mapped, so the engine sees no fault in it. The lockup and the stop
// have to be made here.
void Board::bus_fault(const char *direction, uint32_t address) {
    lock_up(std::string("bus fault ") + direction + hex(address), pc());
    request_stop(Pending::LOCKUP);
}

uint64_t Board::on_sram_alias_read(uc_struct *, uint64_t offset, unsigned size, void *self) {
    return static_cast<Board *>(self)->bitband_read(static_cast<uint32_t>(offset), size, false);
}

void Board::on_sram_alias_write(uc_struct *, uint64_t offset, unsigned size, uint64_t value, void *self) {
    static_cast<Board *>(self)->bitband_write(static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value),
                                              false);
}

uint64_t Board::on_peripheral_alias_read(uc_struct *, uint64_t offset, unsigned size, void *self) {
    return static_cast<Board *>(self)->bitband_read(static_cast<uint32_t>(offset), size, true);
}

void Board::on_peripheral_alias_write(uc_struct *, uint64_t offset, unsigned size, uint64_t value, void *self) {
    static_cast<Board *>(self)->bitband_write(static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value),
                                              true);
}

bool Board::on_flash_store(uc_struct *, uc_mem_type, uint64_t address, int size, int64_t value, void *self) {
    auto &board = *static_cast<Board *>(self);
    // Cuts the engine's 64-bit value to the width of the store, 0xFFFF for two bytes. Four bytes
    // are handled apart because shifting a 32-bit number by 32 is undefined.
    uint32_t mask = size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1;
    board.observe(write_access(static_cast<unsigned>(size), static_cast<uint32_t>(address),
                               static_cast<uint32_t>(value) & mask));
    return true;  // the store is dropped and the program goes on
}

// Only writes down the address. Returning false makes the engine end the run with an error, and
// fault_description() then prefers this text.
bool Board::on_unmapped(uc_struct *, uc_mem_type type, uint64_t address, int, int64_t, void *self) {
    auto &board = *static_cast<Board *>(self);
    const char *access = type == UC_MEM_FETCH_UNMAPPED ? "bus fault fetching from "
                         : type == UC_MEM_WRITE_UNMAPPED ? "bus fault writing "
                                                         : "bus fault reading ";
    board.fault_ = access + hex(static_cast<uint32_t>(address));
    return false;
}

void Board::on_exception(uc_struct *uc, uint32_t number, void *self) {
    auto &board = *static_cast<Board *>(self);
    // With faults masked every exception the core raises locks it up.
    board.lock_up(exception_name(number), board.pc());
    // Set directly, as a lockup replaces any other reason to stop.
    board.pending_ = Pending::LOCKUP;
    uc_emu_stop(uc);
}

void Board::on_watched_access(uc_struct *, uc_mem_type type, uint64_t address, int size, int64_t value,
                              void *self) {
    auto &board = *static_cast<Board *>(self);
    uint32_t mask = size == 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1;
    // Goes to record() and not to observe(), so watched memory traffic neither holds off the idle
    // limit nor reaches the peripheral observer.
    board.record({type == UC_MEM_WRITE, static_cast<unsigned>(size), static_cast<uint32_t>(address),
                  static_cast<uint32_t>(value) & mask});
}

}  // namespace vboard
