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
constexpr uint32_t CALL_STACK_GAP = 0x400;
constexpr uint32_t XPSR_THUMB = 1u << 24;

std::string hex(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

Board::Board(ElfImage image, Options options)
    : image_(std::move(image)),
      options_(options),
      core_(*this),
      power_on_(core_),
      clock_(options.crystal_hz),
      watchdog_(*this),
      serial_(*this, clock_, options.realtime, options.transmit_busy_polls, [this](uint8_t byte) {
          output_.push_back(static_cast<char>(byte));
          if (output_.size() >= OUTPUT_CHUNK_BYTES && output_sink_) {
              deliver_output();
          }
      }),
      memory_map_(core_, bus_, options.external_ram_bytes, [this](const BusAccess &access) { observe(access); }) {
    bus_.attach(serial_);
    bus_.attach(clock_);
    bus_.attach(watchdog_);
    bus_.attach(gpio_);
    bus_.attach(system_control_);
    bus_.observe([this](const BusAccess &access) { observe(access); });
    serial_.on_enabled([this] { report_bit_rate(); });

    load_image();
    reset();
    resets_ = 0;
}

Board::~Board() = default;

void Board::load_image() {
    // Flash reads as erased where nothing is programmed.
    std::vector<uint8_t> erased(FLASH_SIZE, 0xFF);
    core_.write_memory(FLASH_BASE, erased);
    for (const auto &segment : image_.segments()) {
        write_memory(segment.address, segment.bytes);
    }
}

void Board::watch_memory(uint32_t begin, uint32_t end) {
    core_.watch_memory(begin, end, [this](const BusAccess &access) { record(access); });
}

void Board::reset() {
    power_on_.restore();
    bus_.reset();
    paint_stack();
    uint32_t stack = read32(FLASH_BASE);
    uint32_t entry = read32(FLASH_BASE + 4);
    core_.set_reg(CoreRegister::SP, stack);
    core_.set_reg(CoreRegister::XPSR, XPSR_THUMB);
    next_pc_ = entry;
    reset_at_ = core_.instructions();
    last_io_ = core_.instructions();
    plan_next_check();
    lockup_reason_.clear();
    pending_ = Pending::NONE;
    ++resets_;
}

void Board::paint_stack() {
    std::vector<uint8_t> paint(STACK_PAINT_BYTES);
    for (size_t i = 0; i < paint.size(); ++i) {
        paint[i] = static_cast<uint8_t>(STACK_PAINT >> (8 * (i % 4)));
    }
    write_memory(SRAM_BASE + SRAM_SIZE - STACK_PAINT_BYTES, paint);
}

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

uint64_t Board::now_ns() const {
    uint64_t core_hz = clock_.master_clock_hz();
    auto cycles = static_cast<unsigned __int128>(core_.instructions() - time_base_instructions_);
    return time_base_ns_ + static_cast<uint64_t>(cycles * 1'000'000'000u / core_hz);
}

void Board::rebase_time(uint64_t at) {
    time_base_ns_ = at;
    time_base_instructions_ = core_.instructions();
}

// Board time may run ahead of the wall clock by a little; more, and the
// board waits for the wall clock to catch up. A lead that short keeps a
// sleep's own overshoot small beside it.
void Board::sleep_until_ns(uint64_t when) {
    constexpr uint64_t MAX_LEAD_NS = 5'000'000;
    uint64_t now = now_ns();
    if (when > now) {
        rebase_time(when);
    }
    if (now_ns() > wall_ns() + MAX_LEAD_NS) {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns())));
    }
}

void Board::stop_for(Pending pending) {
    // A lockup outranks anything else that asked to stop in the same block.
    if (pending_ != Pending::LOCKUP) {
        pending_ = pending;
    }
    core_.stop();
}

void Board::stop_for_input() {
    if (!in_call_) {
        stop_for(Pending::INPUT_WAIT);
    }
}

void Board::request_reset(const char *why) {
    pending_reason_ = why;
    stop_for(Pending::RESET);
}

void Board::lock_up(const std::string &what, uint32_t at) {
    lockup_reason_ = what + " at pc " + hex(at) + where(at);
}

std::string Board::where(uint32_t at) const {
    std::string label = image_.describe(at);
    return label.empty() ? "" : " (" + label + ")";
}

Board::Stop Board::run(uint64_t max_instructions) {
    Stop stop = run_core(max_instructions);
    if (output_sink_) {
        deliver_output();
    }
    return stop;
}

void Board::deliver_output() {
    if (!output_.empty()) {
        output_sink_(output_);
        output_.clear();
    }
}

Board::Stop Board::run_core(uint64_t max_instructions) {
    if (!lockup_reason_.empty()) {
        return Stop::LOCKUP;
    }
    stop_at_ = max_instructions == UINT64_MAX ? UINT64_MAX : core_.instructions() + max_instructions;
    plan_next_check();
    if (options_.realtime && (waiting_for_input_ || time_base_ns_ == 0)) {
        // While the firmware waited for input, the time that passed was the
        // wall clock's.
        rebase_time(std::max(now_ns(), wall_ns()));
        serial_.resume_line(now_ns());
    }
    waiting_for_input_ = false;
    for (;;) {
        pending_ = Pending::NONE;
        Core::Halt halt = core_.run(next_pc_, CALL_RETURN);
        next_pc_ = core_.pc();
        if (halt.why == Core::Halt::Why::FAULT) {
            lock_up(halt.fault, halt.fault_pc);
            return Stop::LOCKUP;
        }
        if (halt.why == Core::Halt::Why::REQUESTED) {
            core_.clear_stop_request();
            return Stop::REQUESTED;
        }
        switch (pending_) {
        case Pending::INPUT_WAIT:
            waiting_for_input_ = true;
            return Stop::INPUT_WAIT;
        case Pending::LIMIT: return Stop::LIMIT;
        case Pending::LOCKUP: return Stop::LOCKUP;
        case Pending::RESET:
            notice("reset: " + pending_reason_);
            reset();
            continue;
        case Pending::NONE:
            lock_up("execution reached the board's call return address", next_pc_);
            return Stop::LOCKUP;
        }
    }
}

void Board::type(std::string_view bytes) {
    for (char byte : bytes) {
        serial_.receive(static_cast<uint8_t>(byte));
    }
}

std::string Board::take_output() {
    return std::exchange(output_, {});
}

std::vector<BusAccess> Board::take_trace() {
    return std::exchange(trace_, {});
}

void Board::observe(const BusAccess &access) {
    last_io_ = core_.instructions();
    if (peripheral_observer_) peripheral_observer_(access);
    record(access);
}

void Board::record(const BusAccess &access) {
    if (recording_) {
        trace_.push_back(access);
    }
}

void Board::notice(const std::string &text) {
    if (notice_sink_) {
        notice_sink_(text);
    } else {
        notices_.push_back(text);
    }
}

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
    if (!core_.read_memory(address, bytes)) {
        throw std::runtime_error("nothing to read at " + hex(address));
    }
    return bytes;
}

void Board::write_memory(uint32_t address, const std::vector<uint8_t> &bytes) {
    if (!core_.write_memory(address, bytes)) {
        throw std::runtime_error("nothing to write at " + hex(address));
    }
}

uint32_t Board::read32(uint32_t address) {
    auto bytes = read_memory(address, 4);
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void Board::write32(uint32_t address, uint32_t value) {
    write_memory(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

uint32_t Board::call(std::string_view symbol, std::initializer_list<uint32_t> args) {
    auto address = image_.symbol(symbol);
    if (!address) {
        throw std::runtime_error("no symbol " + std::string(symbol));
    }
    if (args.size() > 4) {
        throw std::runtime_error("call() passes at most four arguments in registers");
    }
    Core::Snapshot saved(core_);
    auto argument = CoreRegister::R0;
    for (uint32_t arg : args) {
        core_.set_reg(argument, arg);
        argument = static_cast<CoreRegister>(static_cast<unsigned>(argument) + 1);
    }
    core_.set_reg(CoreRegister::SP, (core_.sp() - CALL_STACK_GAP) & ~7u);
    core_.set_reg(CoreRegister::LR, CALL_RETURN | 1);
    in_call_ = true;
    pending_ = Pending::NONE;
    Core::Halt halt = core_.run(*address, CALL_RETURN);
    in_call_ = false;
    uint32_t result = core_.reg(CoreRegister::R0);
    uint32_t stopped_at = core_.pc();
    saved.restore();
    if (halt.why == Core::Halt::Why::FAULT) {
        throw std::runtime_error("call of " + std::string(symbol) + " did not return: " + halt.fault + " at pc " +
                                 hex(halt.fault_pc) + where(halt.fault_pc));
    }
    if (stopped_at != CALL_RETURN) {
        throw std::runtime_error("call of " + std::string(symbol) + " did not return: " + lockup_reason_);
    }
    return result;
}

void Board::check(uint32_t address, bool endless) {
    if (endless) {
        lock_up("endless loop", address);
        stop_for(Pending::LOCKUP);
    } else if (core_.instructions() - last_io_ > options_.idle_limit) {
        lock_up("no peripheral access for " + std::to_string(options_.idle_limit) + " instructions", address);
        stop_for(Pending::LOCKUP);
    } else if (core_.instructions() >= stop_at_) {
        stop_for(Pending::LIMIT);
    } else if (watchdog_.running()) {
        watchdog_.check_timeout();
    }
    plan_next_check();
}

// The earliest instruction count at which a block needs a closer look: the
// end of run()'s budget, the idle limit, or the watchdog's timeout. Peripheral
// accesses move the idle limit later; a check that comes early just plans
// again.
void Board::plan_next_check() {
    uint64_t next = std::min(stop_at_, last_io_ + options_.idle_limit + 1);
    if (watchdog_.running()) {
        next = std::min(next, reset_at_ + HardwareWatchdog::TIMEOUT_INSTRUCTIONS);
    }
    core_.plan_check(next);
}

}  // namespace vboard
