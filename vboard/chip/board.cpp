#include "board.h"

#include "board_memory.h"
#include "platform.h"

#include <cstdio>
#include <utility>

namespace vboard {


Board::Board(Image image, Options options)
    : image_(std::move(image)),
      options_(options),
      run_loop_(*this),
      core_(run_loop_),
      power_on_(core_),
      clock_(options.crystal_hz),
      scheduler_(core_, clock_),
      line_(scheduler_, options.realtime),
      watchdog_(run_loop_, scheduler_),
      serial_(run_loop_, clock_, line_, scheduler_, options.realtime, options.transmit_busy_polls),
      system_control_(run_loop_),
      exceptions_(core_, system_control_),
      flash_(core_, scheduler_, clock_, run_loop_, options.realtime),
      systick_(scheduler_),
      cycle_counter_(scheduler_, [this] { return system_control_.trace_enabled(); }),
      console_page_(bus_, serial_, run_loop_, platform::CONSOLE_PAGE.base, platform::SERIAL_CHANNEL_4.base),
      memory_map_(core_, bus_, console_page_, options.external_ram_bytes,
                  [this](const BusAccess &access) { flash_store(access); }) {
    using namespace platform;
    const std::pair<Peripheral *, Placement> placements[] = {
        {&serial_, SERIAL_CHANNEL_4}, {&clock_, CLOCK_GENERATOR},           {&watchdog_, HARDWARE_WATCHDOG},
        {&gpio_, GPIO},               {&systick_, SYSTICK}, {&system_control_, SYSTEM_CONTROL_SPACE}, {&cycle_counter_, DWT}, {&flash_, FLASH_INTERFACE},
    };
    for (const auto &[model, place] : placements) {
        bus_.attach(*model, place.base, place.size, place.name);
    }
    bus_.observe([this](const BusAccess &access) { observe(access); });
    scheduler_.on_schedule([this] { run_loop_.plan_next_check(); });
    // Anything the exceptions' state gains has the next block look at it.
    system_control_.on_change([this] { run_loop_.plan_next_check(); });
    systick_.on_interrupt([this] { system_control_.pend(ExceptionState::SYSTICK); });
    watchdog_.on_interrupt([this] { system_control_.pend(ExceptionState::NMI); });
    serial_.on_interrupt_lines([this](unsigned line, bool asserted) { system_control_.set_line(line, asserted); });
    line_.on_rate_set([this](uint64_t bits_per_second) { report_bit_rate(bits_per_second); });
    clock_.on_master_clock_change([this](uint64_t old_hz) {
        scheduler_.clock_changed(old_hz);
        watchdog_.clock_changed(old_hz);
    });
    clock_.keep_time(scheduler_, run_loop_);
    system_control_.on_configuration_change([this](uint32_t ccr) { take_configuration(ccr); });

    load_image();
    reset(ResetCause::POWER_ON);
    resets_ = 0;
}

Board::~Board() = default;

void Board::power_on() {
    load_image();
    write_memory(*this, SRAM_BASE, std::vector<uint8_t>(SRAM_SIZE));
    if (options_.external_ram_bytes != 0) {
        write_memory(*this, EXTERNAL_RAM_BASE, std::vector<uint8_t>((options_.external_ram_bytes + 0xFFF) & ~0xFFFu));
    }
    line_.clear();
    core_.restart_count();
    scheduler_.rebase_ns(0);
    run_loop_.powered_on();
    reset(ResetCause::POWER_ON);
    resets_ = 0;
}

uint64_t Board::time_origin_ns() const {
    return options_.realtime && !run_loop_.time_started() ? Scheduler::wall_ns() : now_ns();
}

void Board::set_replaying(bool on) {
    replaying_ = on;
    line_.set_replaying(on);
}

void Board::set_reg(CoreRegister which, uint32_t value) {
    if (which == CoreRegister::PC) {
        // Runs start from next_pc_; the Thumb bit is the state, not the address.
        next_pc_ = value & ~1u;
        value = next_pc_;
    }
    core_.set_reg(which, value);
}

void Board::reset(ResetCause cause) {
    run_loop_.reset_by_hand();
    restart(cause);
    if (cause != ResetCause::POWER_ON && reset_listener_) reset_listener_();
}

void Board::restart(ResetCause cause) {
    power_on_.restore();
    core_.clear_event();
    bus_.reset();
    clock_.record_reset(cause);
    paint_stack();
    uint32_t stack = read32(*this, FLASH_BASE);
    uint32_t entry = read32(*this, FLASH_BASE + 4);
    // The core takes the stack pointer with its two low bits clear.
    core_.set_reg(CoreRegister::SP, stack & ~3u);
    core_.set_reg(CoreRegister::XPSR, XPSR_THUMB);
    next_pc_ = entry & ~1u;
    // The pc as a debugger sees it at reset, before the first run.
    core_.set_reg(CoreRegister::PC, next_pc_);
    run_loop_.restarted();
    lockup_.reset();
    exit_status_.reset();
    ++resets_;
}

void Board::type(std::string_view bytes) {
    for (char byte : bytes) {
        line_.receive(static_cast<uint8_t>(byte));
    }
}

void Board::watch_memory(uint32_t begin, uint32_t end) {
    core_.watch_memory(begin, end, [this](const BusAccess &access) { traced(access); });
}

void Board::observe(const BusAccess &access) {
    run_loop_.accessed();
    if (access.write && console_page_.served()) console_page_.bus_wrote(access.address);
    if (peripheral_observer_) peripheral_observer_(access);
    traced(access);
}

// A store into the flash is a command for it, or nothing. An operation it
// starts has its end in the scheduler, which the next check must know of.
void Board::flash_store(BusAccess access) {
    flash_.store(access);
    observe(access);
    run_loop_.plan_next_check();
}

// Anything that sees the page's accesses one by one has them made through
// the engine's I/O path, and so does a realtime line or a transmitter that
// stays busy after each byte.
bool Board::console_watched() {
    return !options_.console_image || trace_observer_ || peripheral_observer_ || options_.realtime || options_.transmit_busy_polls != 0 ||
           replaying_ || line_.wired() || core_.accesses_watched();
}

void Board::traced(const BusAccess &access) {
    if (trace_observer_) trace_observer_(access);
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

void Board::take_configuration(uint32_t ccr) {
    core_.set_traps({(ccr & SystemControlSpace::CCR_DIV_0_TRP) != 0, (ccr & SystemControlSpace::CCR_UNALIGN_TRP) != 0});
}

void Board::report_bit_rate(uint64_t rate) {
    char text[200];
    std::snprintf(text, sizeof text, "console at %llu bit/s (crystal %u Hz, master clock %llu Hz, reload %u)",
                  static_cast<unsigned long long>(rate), static_cast<unsigned>(clock_.crystal_hz()),
                  static_cast<unsigned long long>(clock_.master_clock_hz()), serial_.reload());
    notice(text);
    // The board runs whatever clock the crystal and the PLL give; a chip
    // does not, and a user who gave --crystal should hear it.
    constexpr uint64_t CHIP_MASTER_CLOCK_MAX_HZ = 144'000'000;
    if (clock_.master_clock_hz() > CHIP_MASTER_CLOCK_MAX_HZ) {
        std::snprintf(text, sizeof text,
                      "the master clock, %llu Hz, is above the chip's %llu Hz: a real chip with this crystal and "
                      "the firmware's PLL setting would not run",
                      static_cast<unsigned long long>(clock_.master_clock_hz()),
                      static_cast<unsigned long long>(CHIP_MASTER_CLOCK_MAX_HZ));
        notice(text);
    }
}

}  // namespace vboard
