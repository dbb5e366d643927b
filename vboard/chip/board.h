// The virtual board: a Cortex-M3 core on the Unicorn engine with the chip's
// memory map and the peripheral models that the firmware uses. It runs the
// firmware image unchanged; frontends (terminal, pipe, tests) feed its
// console and take what the firmware sends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board_types.h"
#include "bus_access.h"
#include "console_page.h"
#include "core.h"
#include "exceptions.h"
#include "image.h"
#include "lockup_report.h"
#include "chip_memory_map.h"
#include "peripheral_bus.h"
#include "scheduler.h"
#include "serial_line.h"
#include "statistics.h"
#include "clock_generator.h"
#include "flash_memory.h"
#include "gpio.h"
#include "serial_channel.h"
#include "system_control.h"
#include "systick.h"
#include "cycle_counter.h"
#include "watchdog.h"
#include "run_loop.h"


namespace vboard {

class Board {
public:
    static constexpr uint32_t FLASH_BASE = memory_map::FLASH_BASE;
    static constexpr uint32_t FLASH_SIZE = memory_map::FLASH_SIZE;
    static constexpr uint32_t SRAM_BASE = memory_map::SRAM_BASE;
    static constexpr uint32_t SRAM_SIZE = memory_map::SRAM_SIZE;
    static constexpr uint32_t EXTERNAL_RAM_BASE = memory_map::EXTERNAL_RAM_BASE;
    static constexpr uint32_t EXTERNAL_RAM_MAX = memory_map::EXTERNAL_RAM_MAX;
    // The top of SRAM, where the stack grows, is painted at reset so that
    // its deepest use can be measured.
    static constexpr uint32_t STACK_PAINT_BYTES = 0x4000;
    static constexpr uint32_t STACK_PAINT = 0x5AA5C33C;

    using Options = BoardOptions;
    using Stop = BoardStop;
    using Breakpoint = BoardBreakpoint;
    using BreakpointServer = std::function<Breakpoint(uint8_t immediate)>;
    using Return = CallReturn;

    // The image goes into flash (and RAM) as at power-on; throws ImageError
    // for a segment outside the memories these options give the board.
    explicit Board(Image image) : Board(std::move(image), Options{}) {}
    Board(Image image, Options options);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Where an image may be placed: flash, RAM and any external RAM.
    static std::vector<Memory> image_memories(const Options &options);
    // Where a program to run from the monitor may be loaded: RAM and any
    // external RAM.
    static std::vector<Memory> ram_memories(const Options &options);
    // Places a program into RAM behind the firmware's back, as a debugger
    // does; throws ImageError for a segment outside ram_memories().
    void load(const Image &program);

    // As the reset pin: peripherals to their reset state, stack pointer and
    // PC from vector words 0 and 1. Memory keeps its contents.
    // The reset key (or a debugger's reset): the chip starts again, RAM kept.
    void reset(ResetCause cause = ResetCause::RESET_PIN);
    // Told of every reset() after power-on: the reset key, a debugger's,
    // the recovery from a lockup; not the chip's own, which its run makes.
    void on_reset_by_hand(std::function<void()> listener) { reset_listener_ = std::move(listener); }
    Stop run(uint64_t max_instructions = UINT64_MAX) { return run_loop_.run(max_instructions); }
    // Exactly count of the engine's steps (an IT block is one) unless
    // something stops the run first; LIMIT once they are done.
    Stop run_exact(uint64_t count) { return run_loop_.run_exact(count); }
    Stop step() { return run_exact(1); }
    // What the instruction count moves by in the next step.
    unsigned instructions_in_next_step() { return core_.instructions_in_step_at(next_pc_); }
    // As at power-on: the image in flash, RAM cleared, nothing on the
    // console line, the instruction count at 0, then reset.
    void power_on();
    // The flash as power_on() finds it from now on, in place of the image:
    // a board whose flash keeps what was programmed into it (a flash file).
    // The board powers on again with it.
    void set_power_on_flash(std::vector<uint8_t> contents);
    // Told at the end of a run() in which the flash's contents changed.
    void on_flash_change(std::function<void()> listener) { flash_listener_ = std::move(listener); }
    // For a debugger: a reset the chip makes itself ends the run, the core
    // at the reset vector, rather than the run going on from there.
    void stop_at_chip_reset(bool on) { run_loop_.stop_at_chip_reset(on); }
    const std::string &reset_reason() const { return run_loop_.reset_reason(); }
    // While a debugger holds the core board time stands still: realtime
    // waits and the line's timing go on from where they were.
    void hold_time() { scheduler_.hold_wall_clock(); }
    void release_time() { scheduler_.release_wall_clock(); }
    // While replaying, what the firmware sends and the board's notices
    // were seen before: they are dropped.
    void set_replaying(bool on);
    // The debugger's view: breakpoints, watchpoints, a step range, and what
    // stopped the last run that ended with Stop::DEBUG.
    CoreDebug &debug() { return core_.debug(); }
    const DebugHit &debug_hit() const { return debug_hit_; }
    // A register as the debugger writes it; the pc is where the next run starts.
    void set_reg(CoreRegister which, uint32_t value);
    // A BKPT the program runs goes to server, with the core stopped on it
    // (its registers read and written through reg() and set_reg()); with
    // none a BKPT locks the core up, as on a chip with no debugger.
    void serve_breakpoints(BreakpointServer server) { breakpoint_server_ = std::move(server); }
    bool serves_breakpoints() const { return static_cast<bool>(breakpoint_server_); }
    // The status the program asked to exit with, once a run ended with Stop::EXIT.
    std::optional<int> exit_status() const { return exit_status_; }
    // Ends the current or next run() soon (within milliseconds, realtime
    // waits included). Safe from any thread and from a signal handler.
    void request_stop() { core_.request_stop(); }

    // Console line: front ends talk to line(); these are its shortcuts.
    SerialLine &line() { return line_; }
    void type(std::string_view bytes);
    void receive(uint8_t byte, uint8_t errors = 0, bool data_full = true) { line_.receive(byte, errors, data_full); }
    // Bytes on the line or in the receive register, not yet taken.
    bool input_pending() const { return line_.carrying_input() || serial_.holding_input(); }
    // What the firmware has sent since the last call; unused once
    // on_output has been set.
    std::string take_output() { return line_.take_output(); }
    // Streams what the firmware sends: in pieces while it runs, and the
    // rest whenever run() returns.
    void on_output(SerialLine::Sink sink) { line_.on_output(std::move(sink)); }
    // A sink that may take only part: the firmware waits (run() returns
    // OUTPUT_WAIT) until line().flush() gets the rest taken.
    void on_output_partial(SerialLine::PartialSink sink) { line_.on_output_partial(std::move(sink)); }
    // Board messages (bit rate, resets) for the user; kept in notices()
    // unless a sink is set.
    void on_notice(std::function<void(const std::string &)> sink) { notice_sink_ = std::move(sink); }
    const std::vector<std::string> &notices() const { return notices_; }
    // A notice of a part that speaks through the board.
    void notice(const std::string &text);
    // Told at the end of every run(), after what it sent has been flushed.
    void on_run_end(std::function<void()> listener) { run_end_listener_ = std::move(listener); }

    // Every peripheral register access, in order.
    void on_peripheral_access(std::function<void(const BusAccess &)> observer) {
        peripheral_observer_ = std::move(observer);
        console_page_.review(console_watched());
    }
    // The same and the firmware's data accesses inside watched memory
    // ranges, in order: what an AccessTrace records.
    void on_traced_access(std::function<void(const BusAccess &)> observer) {
        trace_observer_ = std::move(observer);
        console_page_.review(console_watched());
    }
    // For an access as it is observed: the register's name ("MFS4.SSR", or
    // "" where it has none) and, once follow_instructions() has been
    // called, the instruction that made it.
    std::string register_name(const BusAccess &access) const { return bus_.register_name(access.address, access.width, access.write); }
    void follow_instructions() { core_.follow_instructions(); }
    Core::Instruction current_instruction() { return core_.current_instruction(); }
    void watch_memory(uint32_t begin, uint32_t end);

    // Runs the routine at address (odd for Thumb code) with at most four
    // args in r0 to r3, on a stack below the current one, until it returns,
    // and leaves the CPU and the run's own state as it found them.
    Return run_routine(uint32_t address, std::span<const uint32_t> args) {
        return run_loop_.run_routine(address, args);
    }

    // The whole board's state but its memories, which a BoardSnapshot
    // takes as pages: the core, the scheduler, the console line, every
    // model on the bus and the run loop's own. Between runs only.
    void state(StateVisitor &visitor);
    // The models on the peripheral bus, with their names.
    const PeripheralBus &peripheral_bus() const { return bus_; }

    Statistics statistics();
    uint64_t instructions() const { return core_.instructions(); }
    // Adds to counter every instruction executed in [begin, end), for as
    // long as the board lives.
    void count_instructions_in(uint32_t begin, uint32_t end, uint64_t &counter) {
        core_.count_instructions_in(begin, end, counter);
    }
    // Deepest stack use since reset, from the top of SRAM down.
    uint32_t stack_high_water();
    // Board time in nanoseconds (kept in step with the wall clock in realtime).
    uint64_t now_ns() const { return scheduler_.now_ns(); }
    // The board time from which what happens next counts: now, or before
    // the first run in realtime the wall clock's, which the board's clock
    // takes up at that run.
    uint64_t time_origin_ns() const;
    bool realtime() const { return options_.realtime; }
    uint32_t external_ram_bytes() const { return options_.external_ram_bytes; }
    // The last run ended with the firmware polling for input that was not
    // there (as a restored state may have it, before any run).
    bool waiting_for_input() const { return run_loop_.waiting_for_input(); }
    unsigned resets() const { return resets_; }
    // What locked the board up, until the next reset.
    const std::optional<Lockup> &lockup() const { return lockup_; }
    // Its one line, or "" without one.
    std::string lockup_reason() const { return lockup_ ? vboard::describe(*lockup_) : ""; }
    // The core as the lockup left it, for its report.
    LockupState lockup_state();
    uint32_t pc() { return core_.pc(); }
    uint32_t sp() { return core_.sp(); }
    uint32_t reg(CoreRegister which) { return core_.reg(which); }
    // The core itself, for a debugger that halts and steps it.
    Core &core() { return core_; }
    const Image &image() const { return image_; }
    std::span<const Region> memory_regions() const { return memory_map_.regions(); }
    HardwareWatchdog &watchdog() { return watchdog_; }
    FlashMemory &flash() { return flash_; }
    Gpio &gpio() { return gpio_; }
    const ClockGenerator &clock() const { return clock_; }
    SerialChannel &serial() { return serial_; }
    // The console's registers are read from an image now (console_page.h).
    bool console_served() const { return console_page_.served(); }

private:
    // The run loop (run_loop.h) runs the core and is what the core and the
    // models call back; it reaches the board's parts directly.
    friend class RunLoop;
    // Where runs end and call() returns to: inside mapped flash, far past
    // any image, so that the engine can stop there before fetching anything.
    static constexpr uint32_t CALL_RETURN = FLASH_BASE + FLASH_SIZE - 0x10;

    std::optional<Breakpoint> serve_breakpoint(const Core::Halt &halt);
    void restart(ResetCause cause);
    void load_image();
    void place(const Image &image, std::span<const Memory> memories);
    static std::vector<Memory> memories_of(const Options &options, bool ram_only);
    void lock_up(Lockup::Cause cause, std::string what, uint32_t pc, FaultStatus status = {});
    std::string where(uint32_t pc) const;
    std::string describe(uint32_t address) const;
    void report_bit_rate(uint64_t bits_per_second);
    // CCR's traps, as the core has to check them.
    void take_configuration(uint32_t ccr);
    void traced(const BusAccess &access);
    void observe(const BusAccess &access);
    bool console_watched();
    void flash_store(BusAccess access);
    void paint_stack();

    Image image_;
    // Programs placed with load() that name their code, newest first, for
    // the lockup report.
    std::vector<Image> labelled_programs_;
    Options options_;
    // Before the core and the models, which call it back.
    RunLoop run_loop_;
    Core core_;
    Core::Snapshot power_on_;

    ClockGenerator clock_;
    Scheduler scheduler_;
    SerialLine line_;
    HardwareWatchdog watchdog_;
    Gpio gpio_;
    SerialChannel serial_;
    SystemControlSpace system_control_;
    Exceptions exceptions_;
    FlashMemory flash_;
    SysTick systick_;
    CycleCounter cycle_counter_;
    PeripheralBus bus_;
    ConsolePage console_page_;
    MemoryMap memory_map_;

    std::function<void(const std::string &)> notice_sink_;
    std::optional<std::vector<uint8_t>> power_on_flash_;
    std::function<void()> flash_listener_;
    std::function<void()> run_end_listener_;
    std::function<void()> reset_listener_;
    BreakpointServer breakpoint_server_;
    std::optional<int> exit_status_;
    std::vector<std::string> notices_;
    std::function<void(const BusAccess &)> peripheral_observer_;
    std::function<void(const BusAccess &)> trace_observer_;

    unsigned resets_ = 0;
    std::optional<Lockup> lockup_;
    uint32_t next_pc_ = 0;
    bool replaying_ = false;
    DebugHit debug_hit_{};
};

}  // namespace vboard
