#include "board.h"

#include "board_memory.h"
#include "platform.h"
#include "little_endian.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace vboard {


Board::Board(Image image, Options options)
    : image_(std::move(image)),
      options_(options),
      core_(*this),
      power_on_(core_),
      clock_(options.crystal_hz),
      scheduler_(core_, clock_),
      line_(scheduler_, options.realtime),
      watchdog_(*this, scheduler_),
      serial_(*this, clock_, line_, scheduler_, options.realtime, options.transmit_busy_polls),
      system_control_(*this),
      flash_(core_, scheduler_, clock_, *this, options.realtime),
      systick_(scheduler_),
      cycle_counter_(scheduler_, [this] { return system_control_.trace_enabled(); }),
      console_page_(bus_, serial_, platform::CONSOLE_PAGE.base, platform::SERIAL_CHANNEL_4.base),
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
    scheduler_.on_schedule([this] { plan_next_check(); });
    line_.on_rate_set([this](uint64_t bits_per_second) { report_bit_rate(bits_per_second); });
    clock_.on_master_clock_change([this](uint64_t old_hz) {
        scheduler_.clock_changed(old_hz);
        watchdog_.clock_changed(old_hz);
    });

    load_image();
    reset(ResetCause::POWER_ON);
    resets_ = 0;
}

Board::~Board() = default;

std::vector<Memory> Board::image_memories(const Options &options) {
    return memories_of(options, false);
}

std::vector<Memory> Board::ram_memories(const Options &options) {
    return memories_of(options, true);
}

// The memory map's own memories, as the check of an image names them.
std::vector<Memory> Board::memories_of(const Options &options, bool ram_only) {
    std::vector<Memory> memories;
    for (const Region &region : memory_map::memories(options.external_ram_bytes)) {
        if (!ram_only || region.kind == Region::Kind::RAM) {
            memories.push_back({region.name, region.base, region.size});
        }
    }
    return memories;
}

void Board::set_power_on_flash(std::vector<uint8_t> contents) {
    contents.resize(FLASH_SIZE, 0xFF);
    power_on_flash_ = std::move(contents);
    power_on();
}

void Board::load_image() {
    if (power_on_flash_) {
        write_memory(*this, FLASH_BASE, *power_on_flash_);
        return;
    }
    // Flash reads as erased where nothing is programmed.
    std::vector<uint8_t> erased(FLASH_SIZE, 0xFF);
    core_.write_memory(FLASH_BASE, erased);
    place(image_, image_memories(options_));
}

void Board::load(const Image &program) {
    place(program, ram_memories(options_));
    if (program.has_code_labels()) {
        labelled_programs_.insert(labelled_programs_.begin(), program);
    }
}

void Board::place(const Image &image, std::span<const Memory> memories) {
    std::vector<common::SegmentView> pieces;
    for (size_t i = 0; i < image.segments().size(); ++i) {
        const auto &segment = image.segments()[i];
        pieces.push_back({"segment " + std::to_string(i), segment.address, segment.bytes});
    }
    common::check_segments(pieces, memories);
    for (const auto &segment : image.segments()) {
        write_memory(*this, segment.address, segment.bytes);
    }
}

void Board::power_on() {
    load_image();
    write_memory(*this, SRAM_BASE, std::vector<uint8_t>(SRAM_SIZE));
    if (options_.external_ram_bytes != 0) {
        write_memory(*this, EXTERNAL_RAM_BASE, std::vector<uint8_t>((options_.external_ram_bytes + 0xFFF) & ~0xFFFu));
    }
    line_.clear();
    core_.restart_count();
    scheduler_.rebase_ns(0);
    waiting_for_input_ = false;
    time_started_ = false;
    reset(ResetCause::POWER_ON);
    resets_ = 0;
}

uint64_t Board::time_origin_ns() const {
    return options_.realtime && !time_started_ ? Scheduler::wall_ns() : now_ns();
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
    quiet_resets_ = 0;
    restart(cause);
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
    last_io_ = core_.instructions();
    plan_next_check();
    lockup_.reset();
    exit_status_.reset();
    declared_lockup_ = nullptr;
    pending_ = Pending::NONE;
    ++resets_;
}

void Board::paint_stack() {
    std::vector<uint8_t> paint(STACK_PAINT_BYTES);
    for (size_t i = 0; i < paint.size(); ++i) {
        paint[i] = static_cast<uint8_t>(STACK_PAINT >> (8 * (i % 4)));
    }
    write_memory(*this, SRAM_BASE + SRAM_SIZE - STACK_PAINT_BYTES, paint);
}

Statistics Board::statistics() {
    Statistics statistics;
    statistics.instructions = core_.instructions();
    statistics.resets = resets_;
    statistics.console = line_.counters();
    statistics.stack_high_water = stack_high_water();
    statistics.unhandled_accesses = bus_.unhandled_accesses();
    return statistics;
}

uint32_t Board::stack_high_water() {
    const uint32_t bottom = SRAM_BASE + SRAM_SIZE - STACK_PAINT_BYTES;
    auto words = read_memory(*this, bottom, STACK_PAINT_BYTES);
    for (uint32_t at = 0; at < STACK_PAINT_BYTES; at += 4) {
        uint32_t word = common::load_le(std::span(words).subspan(at, 4));
        if (word != STACK_PAINT) {
            return STACK_PAINT_BYTES - at;
        }
    }
    return 0;
}

void Board::lock_up(Lockup::Cause cause, std::string what, uint32_t at, FaultStatus status) {
    lockup_ = Lockup{cause, std::move(what), at, describe(at), status};
    system_control_.record_fault(status);
}

LockupState Board::lockup_state() {
    LockupState state;
    for (unsigned i = 0; i < state.registers.size(); ++i) {
        state.registers[i] = core_.reg(static_cast<CoreRegister>(i));
    }
    if (lockup_) state.lockup = *lockup_;
    const uint32_t at = state.registers[static_cast<unsigned>(CoreRegister::PC)];
    for (size_t length : {4u, 2u}) {
        std::vector<uint8_t> code(length);
        if (core_.read_memory(at, code)) {
            state.code = std::move(code);
            break;
        }
    }
    state.symbol = describe(at);
    return state;
}

std::string Board::where(uint32_t at) const {
    std::string label = describe(at);
    return label.empty() ? "" : " (" + label + ")";
}

// The firmware's own symbols first; a loaded program's where the firmware
// has none, the latest placed first, as it is the one in memory.
std::string Board::describe(uint32_t address) const {
    std::string label = image_.describe(address);
    for (auto program = labelled_programs_.begin(); label.empty() && program != labelled_programs_.end(); ++program) {
        label = program->describe(address);
    }
    return label;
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
    last_io_ = core_.instructions();
    if (peripheral_observer_) peripheral_observer_(access);
    traced(access);
}

// A store into the flash is a command for it, or nothing. An operation it
// starts has its end in the scheduler, which the next check must know of.
void Board::flash_store(BusAccess access) {
    flash_.store(access);
    observe(access);
    plan_next_check();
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
