// The virtual board: a Cortex-M3 core on the Unicorn engine with the chip's
// memory map and the peripheral models that the firmware uses. It runs the
// firmware image unchanged; frontends (terminal, pipe, tests) feed its
// console and take what the firmware sends.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicorn/unicorn.h>

#include "bus_access.h"
#include "core_debug.h"
#include "elf_image.h"
#include "peripheral_bus.h"
#include "peripherals/clock_generator.h"
#include "peripherals/gpio.h"
#include "peripherals/serial_channel.h"
#include "peripherals/system_control.h"
#include "peripherals/watchdog.h"


namespace vboard {

class Board : private BoardControl {
public:
    static constexpr uint32_t FLASH_BASE = 0x00000000;
    static constexpr uint32_t FLASH_SIZE = 0x00100000;
    static constexpr uint32_t SRAM_BASE = 0x1FFF0000;
    static constexpr uint32_t SRAM_SIZE = 0x00020000;
    static constexpr uint32_t PERIPHERAL_BASE = 0x40000000;
    static constexpr uint32_t PERIPHERAL_SIZE = 0x02000000;
    static constexpr uint32_t EXTERNAL_RAM_BASE = 0x60000000;
    static constexpr uint32_t EXTERNAL_RAM_MAX = 0x20000000;
    // Bit-band: each bit of the first MiB from a region's base is a word of
    // its alias region.
    static constexpr uint32_t SRAM_BITBAND_BASE = 0x20000000;
    static constexpr uint32_t SRAM_BITBAND_ALIAS = 0x22000000;
    static constexpr uint32_t PERIPHERAL_BITBAND_ALIAS = 0x42000000;
    static constexpr uint32_t BITBAND_ALIAS_SIZE = 0x02000000;
    // The top of SRAM, where the stack grows, is painted at reset so that
    // its deepest use can be measured.
    static constexpr uint32_t STACK_PAINT_BYTES = 0x4000;
    static constexpr uint32_t STACK_PAINT = 0x5AA5C33C;

    struct Options {
        uint32_t crystal_hz = 4'000'000;
        // RAM on the external bus, from EXTERNAL_RAM_BASE; 0 for none.
        uint32_t external_ram_bytes = 0;
        // Instructions without any peripheral access after which the
        // firmware counts as hung.
        uint64_t idle_limit = uint64_t{1} << 30;
        // Keep the serial line to its bit rate in wall-clock time.
        bool realtime = false;
        // Without realtime the transmitter is free again at once; this many
        // status reads after each byte make the firmware wait for it.
        unsigned transmit_busy_polls = 0;
    };

    enum class Stop {
        INPUT_WAIT,  // the firmware polls for console input that is not there
        LOCKUP,      // fault with faults masked, or an endless loop
        LIMIT,       // the instruction budget of run() is spent
        DEBUG,       // a breakpoint, a watchpoint or the end of a step range: debug_hit()
    };

    explicit Board(ElfImage image) : Board(std::move(image), Options{}) {}
    Board(ElfImage image, Options options);
    ~Board() override;
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // As the reset pin: peripherals to their reset state, stack pointer and
    // PC from vector words 0 and 1. Memory keeps its contents.
    void reset();
    Stop run(uint64_t max_instructions = UINT64_MAX);
    // Exactly one instruction (LIMIT once it is done).
    Stop step() { return run_exact(1); }
    // Exactly count instructions unless something stops the run first.
    Stop run_exact(uint64_t count);
    // What the instruction count moves by in the next step: one, or an IT
    // instruction with those it makes conditional, which the engine steps
    // as one.
    unsigned instructions_in_next_step();
    // As at power-on: the image in flash, RAM cleared, nothing on the
    // console line, the instruction count at 0, then reset.
    void power_on();
    // While replaying, what the firmware sends and the board's notices were
    // seen before: they are dropped.
    void set_replaying(bool on) { replaying_ = on; }

    // The debugger's view: breakpoints, watchpoints, a step range, and
    // what stopped the last run that ended with Stop::DEBUG.
    CoreDebug &debug() { return *debug_; }
    const DebugHit &debug_hit() const { return debug_hit_; }
    void set_reg(int unicorn_register, uint32_t value);

    // Console line.
    void type(std::string_view bytes);
    void receive(uint8_t byte, uint8_t errors = 0, bool data_full = true);
    // Every byte that comes to the console line from outside passes the
    // gate first, which may keep it to hand in later with inject().
    using InputGate = std::function<bool(uint8_t byte, uint8_t errors, bool data_full)>;
    void gate_input(InputGate gate) { input_gate_ = std::move(gate); }
    void inject(uint8_t byte, uint8_t errors, bool data_full) { serial_.receive(byte, errors, data_full); }
    bool input_pending() const { return serial_.input_pending(); }
    // What the firmware has sent since the last call; unused once
    // on_output has been set.
    std::string take_output();
    // Streams what the firmware sends: in pieces while it runs, and the
    // rest whenever run() returns.
    void on_output(std::function<void(std::string_view)> sink) { output_sink_ = std::move(sink); }
    // Board messages (bit rate, resets) for the user; kept in notices()
    // unless a sink is set.
    void on_notice(std::function<void(const std::string &)> sink) { notice_sink_ = std::move(sink); }
    const std::vector<std::string> &notices() const { return notices_; }

    // Memory, read and written behind the firmware's back.
    std::vector<uint8_t> read_memory(uint32_t address, uint32_t length);
    void write_memory(uint32_t address, const std::vector<uint8_t> &bytes);
    uint32_t read32(uint32_t address);
    // One access of exactly this width as the core would make it, with
    // whatever it does to a peripheral's model; nullopt where nothing
    // answers. bus_peek() reads without any effect on a model (nullopt
    // where a device cannot tell without one).
    std::optional<uint32_t> bus_read(uint32_t address, unsigned width);
    bool bus_write(uint32_t address, unsigned width, uint32_t value);
    std::optional<uint32_t> bus_peek(uint32_t address, unsigned width);
    void write32(uint32_t address, uint32_t value);

    // Access trace: every peripheral register access, and the firmware's
    // data accesses inside watched memory ranges, in order.
    void on_peripheral_access(std::function<void(const BusAccess &)> observer) {
        peripheral_observer_ = std::move(observer);
    }
    void record_trace(bool on) { recording_ = on; }
    void watch_memory(uint32_t begin, uint32_t end);
    std::vector<BusAccess> take_trace();

    // Calls a function of the image with up to four arguments, on a stack
    // below the current one, and leaves the CPU as it found it. Throws
    // std::runtime_error when the call does not come back.
    uint32_t call(std::string_view symbol, std::initializer_list<uint32_t> args);

    uint64_t instructions() const { return instructions_; }
    // Adds to counter every instruction executed in [begin, end), for as
    // long as the board lives.
    void count_instructions_in(uint32_t begin, uint32_t end, uint64_t &counter);
    // Deepest stack use since reset, from the top of SRAM down.
    uint32_t stack_high_water();
    uint64_t now_ns() const override;
    bool realtime() const override { return options_.realtime; }
    unsigned resets() const { return resets_; }
    const std::string &lockup_reason() const { return lockup_reason_; }
    uint32_t pc();
    uint32_t reg(int unicorn_register);
    const ElfImage &image() const { return image_; }
    uint32_t external_ram_bytes() const { return options_.external_ram_bytes; }
    HardwareWatchdog &watchdog() { return watchdog_; }
    Gpio &gpio() { return gpio_; }
    SerialChannel &serial() { return serial_; }

private:
    struct BlockInfo {
        uint16_t size;
        uint16_t instructions : 15;
        uint16_t endless : 1;  // a branch to itself
    };
    enum class Pending { NONE, INPUT_WAIT, LIMIT, RESET, LOCKUP };

    // BoardControl
    uint64_t instructions_since_reset() const override { return instructions_ - reset_at_; }
    void stop_for_input() override;
    void request_reset(const char *why) override;
    void sleep_until_ns(uint64_t when) override;

    Stop run_core(uint64_t max_instructions, bool exact);
    uc_err start(uint64_t count);
    void deliver_output();
    void map_memory();
    void install_hooks();
    void load_image();
    void request_stop(Pending pending);
    void lock_up(const std::string &what, uint32_t pc);
    std::string fault_description(int error);
    std::string where(uint32_t pc) const;
    void notice(const std::string &text);
    void report_bit_rate();
    void record(const BusAccess &access);
    void observe(const BusAccess &access);
    void paint_stack();
    static uint64_t wall_ns();
    void rebase_time(uint64_t at);
    void bus_fault(const char *direction, uint32_t address);
    BlockInfo decode_block(uint32_t address, uint32_t size);
    void check_block(uint32_t address, const BlockInfo &info);
    void check_block_for_stop(uint32_t address, const BlockInfo &info);
    void uncount_rest_of_block(uint32_t stopped_at);
    void plan_next_check();

    static void on_block(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    struct RangeCounter {
        uint64_t *counter;
    };
    static void on_counted_instruction(uc_struct *uc, uint64_t address, uint32_t size, void *range);
    std::vector<std::unique_ptr<RangeCounter>> range_counters_;
    // Areas served by callbacks: the peripheral bus at some base, or a
    // bit-band alias onto SRAM or onto the peripheral bus.
    struct MmioArea {
        Board *board;
        uint32_t base;
    };
    uint32_t bitband_read(uint32_t alias_offset, unsigned width, bool peripheral);
    void bitband_write(uint32_t alias_offset, unsigned width, uint32_t value, bool peripheral);

    static uint64_t on_bus_read(uc_struct *uc, uint64_t offset, unsigned size, void *area);
    static void on_bus_write(uc_struct *uc, uint64_t offset, unsigned size, uint64_t value, void *area);
    static uint64_t on_sram_alias_read(uc_struct *uc, uint64_t offset, unsigned size, void *self);
    static void on_sram_alias_write(uc_struct *uc, uint64_t offset, unsigned size, uint64_t value, void *self);
    static uint64_t on_peripheral_alias_read(uc_struct *uc, uint64_t offset, unsigned size, void *self);
    static void on_peripheral_alias_write(uc_struct *uc, uint64_t offset, unsigned size, uint64_t value,
                                          void *self);
    static bool on_flash_store(uc_struct *uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                               void *self);
    static bool on_unmapped(uc_struct *uc, uc_mem_type type, uint64_t address, int size, int64_t value, void *self);
    static void on_exception(uc_struct *uc, uint32_t number, void *self);
    static void on_watched_access(uc_struct *uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                                  void *self);

    ElfImage image_;
    Options options_;
    std::unique_ptr<uc_struct, void (*)(uc_struct *)> uc_;
    uc_context *power_on_ = nullptr;

    ClockGenerator clock_;
    HardwareWatchdog watchdog_;
    Gpio gpio_;
    SerialChannel serial_;
    SystemControlSpace system_control_;
    PeripheralBus bus_;
    MmioArea peripheral_area_{this, PERIPHERAL_BASE};
    MmioArea system_control_area_{this, SystemControlSpace::BASE};

    std::function<void(std::string_view)> output_sink_;
    std::string output_;
    std::function<void(const std::string &)> notice_sink_;
    std::vector<std::string> notices_;
    std::function<void(const BusAccess &)> peripheral_observer_;
    bool recording_ = false;
    std::vector<BusAccess> trace_;

    // What is known of the blocks that start in flash, by halfword; a size
    // of 0 means not yet seen. Code in RAM may change, so it is not kept.
    std::vector<BlockInfo> flash_blocks_;
    uint64_t instructions_ = 0;
    uint64_t reset_at_ = 0;
    uint64_t last_io_ = 0;
    uint64_t stop_at_ = UINT64_MAX;
    uint64_t next_check_ = 0;
    struct {
        uint32_t address;
        uint32_t size;
    } current_block_{0, 0};
    unsigned resets_ = 0;
    Pending pending_ = Pending::NONE;
    std::string pending_reason_;
    std::string lockup_reason_;
    uint32_t next_pc_ = 0;
    bool waiting_for_input_ = false;
    // Realtime: board time is time_base_ns_ plus the instructions since
    // time_base_instructions_ at one per cycle of the master clock.
    uint64_t time_base_ns_ = 0;
    uint64_t time_base_instructions_ = 0;
    // What made the engine stop with an error, filled in by the hooks.
    std::string fault_;
    bool in_call_ = false;
    std::unique_ptr<CoreDebug> debug_;
    std::optional<uint32_t> stopped_at_block_;
    InputGate input_gate_;
    bool replaying_ = false;
    bool counted_translations_ = false;
    DebugHit debug_hit_{};
};

}  // namespace vboard
