#include "board_memory.h"
#include "debug_target.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "address_map.h"
#include <cstdio>

#include "little_endian.h"
#include "state_file.h"

namespace vboard {

namespace {

using gdb::PointKind;
using gdb::Signal;
using gdb::StopReason;

WatchAccess watch_access(PointKind kind) {
    switch (kind) {
    case PointKind::READ_WATCH: return WatchAccess::READ;
    case PointKind::ACCESS_WATCH: return WatchAccess::ACCESS;
    default: return WatchAccess::WRITE;
    }
}

PointKind point_kind(WatchAccess access) {
    switch (access) {
    case WatchAccess::READ: return PointKind::READ_WATCH;
    case WatchAccess::ACCESS: return PointKind::ACCESS_WATCH;
    default: return PointKind::WRITE_WATCH;
    }
}

bool aligned_unit(uint32_t address, size_t length) {
    return (length == 1 || length == 2 || length == 4) && address % length == 0;
}

}  // namespace

BoardTarget::BoardTarget(Board &board, std::function<void(const std::string &)> trace_sink, size_t snapshot_ceiling)
    : board_(board), trace_sink_(std::move(trace_sink)) {
    // No history where a run cannot be repeated as it went: one paced by
    // the wall clock, or one whose breakpoints a server answers (what
    // semihosting printed, wrote into files or read from the host cannot
    // be taken back or read again).
    if (!board_.realtime() && !board_.serves_breakpoints()) {
        history_ = std::make_unique<History>(board_, trace_sink_, snapshot_ceiling);
    }
}

void BoardTarget::record(History::Change change) {
    start_told_at_.reset();
    if (history_) history_->record(std::move(change));
}

Progress BoardTarget::run(uint64_t slice) {
    switch (resume_.action) {
    case gdb::Resume::Action::STEP: return run_forward(1);
    case gdb::Resume::Action::RANGE_STEP:
    case gdb::Resume::Action::CONTINUE: return run_forward(slice);
    case gdb::Resume::Action::REVERSE_STEP:
    case gdb::Resume::Action::REVERSE_CONTINUE: return run_backward();
    }
    return Progress::RUNNING;
}

// A step is one instruction, live or replayed; whatever else it met on the
// way (input wanted, a slice used up) it is done.
Progress BoardTarget::run_forward(uint64_t limit) {
    const bool step = resume_.action == gdb::Resume::Action::STEP;
    // A run that starts on a breakpoint steps off it, as a resume from there
    // must: one that an earlier slice of this resume ended on is a hit.
    if (!step && board_.instructions() != resumed_at_ && board_.debug().has_breakpoint(board_.pc())) {
        stop_for(hit_stop({DebugHit::Kind::BREAKPOINT, board_.pc()}));
        return Progress::HALTED;
    }
    // Likewise a replayed range step that came to the range's end.
    if (!step && board_.instructions() != resumed_at_ && board_.debug().outside_range(board_.pc())) {
        stop_for(hit_stop({DebugHit::Kind::LEFT_RANGE, board_.pc()}));
        return Progress::HALTED;
    }
    Board::Stop stop;
    if (history_ && history_->behind()) {
        stop = history_->replay(limit);
    } else {
        const auto start = std::chrono::steady_clock::now();
        stop = step ? board_.step() : board_.run(limit);
        if (history_) {
            history_->live_ran(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    if (step && (stop == Board::Stop::LIMIT || stop == Board::Stop::INPUT_WAIT || stop == Board::Stop::OUTPUT_WAIT)) {
        stop_for({});
        return Progress::HALTED;
    }
    return finish(stop);
}

// Backwards by running again from the latest snapshot before the count wanted.
//
// A step back that comes to the history's start says so, as reverse-continue
// does. GDB goes on with the steps left of a `reverse-stepi N` after that
// stop (it does not end the command there), one by one: those stay at the
// start as plain stops, so that it is said once, not once a step.
Progress BoardTarget::run_backward() {
    const uint64_t now = board_.instructions();
    StopReason begin;
    begin.why = StopReason::Why::HISTORY_BEGIN;
    if (resume_.action == gdb::Resume::Action::REVERSE_STEP) {
        if (now > history_->begin()) history_->go_to(now - 1);
        const uint64_t at = board_.instructions();
        const bool at_start = at <= history_->begin();
        stop_for(at_start && start_told_at_ != at ? begin : StopReason{});
        if (at_start) start_told_at_ = at;
        return Progress::HALTED;
    }
    auto hit = history_->last_hit_before(now);
    stop_for(hit ? hit_stop(hit->hit) : begin);
    return Progress::HALTED;
}

Progress BoardTarget::finish(Board::Stop stop) {
    switch (stop) {
    case Board::Stop::LIMIT:
    case Board::Stop::REQUESTED: return Progress::RUNNING;
    case Board::Stop::INPUT_WAIT: return Progress::WAITING;
    // The firmware waits for the console's reader, unless it took the rest
    // as the run ended.
    case Board::Stop::OUTPUT_WAIT: return board_.line().transmitter_held() ? Progress::WAITING : Progress::RUNNING;
    case Board::Stop::LOCKUP: stop_for(lockup_stop()); return Progress::HALTED;
    case Board::Stop::CHIP_RESET: {
        // The core held at the reset vector, as a reset halts a probe's.
        StopReason reason;
        reason.message = "reset: " + board_.reset_reason();
        stop_for(reason);
        return Progress::HALTED;
    }
    case Board::Stop::EXIT: {
        StopReason reason;
        reason.why = StopReason::Why::EXITED;
        reason.exit_status = board_.exit_status().value_or(0);
        stop_for(reason);
        return Progress::HALTED;
    }
    case Board::Stop::DEBUG: break;
    }
    stop_for(hit_stop(board_.debug_hit()));
    return Progress::HALTED;
}

StopReason BoardTarget::hit_stop(const DebugHit &hit) const {
    StopReason reason;
    switch (hit.kind) {
    case DebugHit::Kind::BREAKPOINT: reason.why = StopReason::Why::SOFTWARE_BREAK; break;
    case DebugHit::Kind::LEFT_RANGE: break;
    case DebugHit::Kind::WATCHPOINT:
        reason.why = StopReason::Why::WATCH;
        reason.watch_kind = point_kind(hit.access);
        reason.watch_address = hit.address;
        break;
    }
    return reason;
}

void BoardTarget::stop_for(StopReason reason) {
    board_.debug().clear_range();
    board_.hold_time();
    stop_ = std::move(reason);
}

Signal lockup_signal(const Lockup &lockup) {
    using Kind = FaultStatus::Kind;
    if (lockup.cause != Lockup::Cause::FAULT) return Signal::TRAP;
    switch (lockup.fault.kind) {
    case Kind::BUS_FETCH:
    case Kind::EXECUTE_NEVER:
    case Kind::BUS_READ:
    case Kind::BUS_WRITE: return Signal::SEGV;
    case Kind::UNDEFINED_INSTRUCTION:
    case Kind::INVALID_STATE:
    case Kind::UNALIGNED:
    case Kind::COPROCESSOR: return Signal::ILL;
    case Kind::DIVIDE_BY_ZERO: return Signal::FPE;
    case Kind::ESCALATED:
    case Kind::EXCEPTION_RETURN:
    case Kind::NONE: break;
    }
    return Signal::TRAP;
}

StopReason BoardTarget::lockup_stop() const {
    StopReason reason;
    reason.signal = lockup_signal(board_.lockup().value_or(Lockup{}));
    reason.message = "lockup: " + board_.lockup_reason();
    return reason;
}

std::optional<uint32_t> BoardTarget::read_register(unsigned number) {
    if (number >= CORE_REGISTER_COUNT) return std::nullopt;
    return board_.reg(static_cast<CoreRegister>(number));
}

bool BoardTarget::write_register(unsigned number, uint32_t value) {
    if (number >= CORE_REGISTER_COUNT) return false;
    board_.set_reg(static_cast<CoreRegister>(number), value);
    record(History::RegisterWrite{number, value});
    return true;
}

// An aligned unit of 1, 2 or 4 bytes is one access of that width; anything
// else goes a byte at a time, so that a device sees only widths it knows.
bool BoardTarget::read_memory(uint32_t address, std::span<uint8_t> bytes) {
    if (aligned_unit(address, bytes.size())) {
        auto value = vboard::bus_peek(board_, address, static_cast<unsigned>(bytes.size()));
        if (!value) return false;
        common::store_le(bytes, *value);
        return true;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto value = vboard::bus_peek(board_, address + static_cast<uint32_t>(i), 1);
        if (!value) return false;
        bytes[i] = static_cast<uint8_t>(*value);
    }
    return true;
}

bool BoardTarget::write_memory(uint32_t address, std::span<const uint8_t> bytes) {
    if (aligned_unit(address, bytes.size())) {
        return bus_write(address, static_cast<unsigned>(bytes.size()), common::load_le(bytes));
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (!bus_write(address + static_cast<uint32_t>(i), 1, bytes[i])) return false;
    }
    return true;
}

bool BoardTarget::insert_point(PointKind kind, uint32_t address, uint32_t length) {
    CoreDebug &debug = board_.debug();
    switch (kind) {
    case PointKind::SOFTWARE_BREAK:
    case PointKind::HARDWARE_BREAK: return debug.insert_breakpoint(address);
    default: return debug.insert_watchpoint(address, length, watch_access(kind));
    }
}

bool BoardTarget::remove_point(PointKind kind, uint32_t address, uint32_t length) {
    CoreDebug &debug = board_.debug();
    switch (kind) {
    case PointKind::SOFTWARE_BREAK:
    case PointKind::HARDWARE_BREAK: return debug.remove_breakpoint(address);
    default: return debug.remove_watchpoint(address, length, watch_access(kind));
    }
}

void BoardTarget::resume(const gdb::Resume &how) {
    board_.release_time();
    board_.stop_at_chip_reset(true);
    resume_ = how;
    resumed_at_ = board_.instructions();
    if (how.action != gdb::Resume::Action::REVERSE_STEP) start_told_at_.reset();
    if (how.action == gdb::Resume::Action::RANGE_STEP) board_.debug().set_range(how.begin, how.end);
}

void BoardTarget::halt() {
    board_.debug().clear_range();
    board_.hold_time();
}

// The history hears of the reset from the board, as of any reset by hand.
void BoardTarget::reset(bool) {
    start_told_at_.reset();
    board_.reset();
}

// A debugger that leaves with the board behind the end of its run leaves
// it where the run had got to: from there it goes on live, so console input
// is taken and nothing is shown twice.
void BoardTarget::detach() {
    board_.debug().remove_all();
    if (history_ && history_->behind()) history_->go_to_end();
    board_.stop_at_chip_reset(false);
    board_.release_time();
    resume_ = {};
}

// The board's own table: flash with its erase unit, RAM, and the devices
// (the peripheral area, the bit-band aliases, the system control space) as
// RAM that is never cached.
std::vector<gdb::MemoryRegion> BoardTarget::memory_map() {
    using Type = gdb::MemoryRegion::Type;
    std::vector<gdb::MemoryRegion> map;
    for (const Region &region : board_.memory_regions()) {
        if (region.kind != Region::Kind::ROM) {
            map.push_back({Type::RAM, region.base, region.size});
            continue;
        }
        // The flash by its sectors: one region for each run of sectors of
        // one size, with that size as its erase unit.
        for (const chip::Sector &sector : chip::FLASH_SECTORS) {
            if (!map.empty() && map.back().type == Type::FLASH && map.back().block_size == sector.size &&
                map.back().start + map.back().length == region.base + sector.base) {
                map.back().length += sector.size;
            } else {
                map.push_back({Type::FLASH, region.base + sector.base, sector.size, sector.size});
            }
        }
    }
    std::sort(map.begin(), map.end(), [](const auto &a, const auto &b) { return a.start < b.start; });
    return map;
}

// Erasing and programming go through the flash's own rules, and take their
// time on the board's clock.
bool BoardTarget::erase_flash(uint32_t address, uint32_t length) {
    if (!board_.flash().erase_sectors(address, length)) return false;
    record(History::MemoryWrite{address, vboard::read_memory(board_, address, length)});
    flash_programmed_ = true;
    return true;
}

bool BoardTarget::write_flash(uint32_t address, std::span<const uint8_t> bytes) {
    if (!board_.flash().program(address, bytes)) return false;
    record(History::MemoryWrite{address, std::vector<uint8_t>(bytes.begin(), bytes.end())});
    flash_programmed_ = true;
    return true;
}

// A new image starts from reset, held there until the debugger lets it go.
bool BoardTarget::finish_flash() {
    if (flash_programmed_) reset(true);
    flash_programmed_ = false;
    return true;
}

std::optional<uint32_t> BoardTarget::bus_read(uint32_t address, unsigned width) {
    auto value = vboard::bus_read(board_, address, width);
    if (value) record(History::BusRead{address, width});
    return value;
}

bool BoardTarget::bus_write(uint32_t address, unsigned width, uint32_t value) {
    if (!vboard::bus_write(board_, address, width, value)) return false;
    record(History::BusWrite{address, width, value});
    return true;
}

std::string BoardTarget::statistics() {
    const Statistics stats = board_.statistics();
    char text[256];
    std::snprintf(text, sizeof text,
                  "instructions executed: %llu\nconsole bytes received: %llu, sent: %llu\n"
                  "stack high-water mark: %u bytes\nboard time: %.6f s\n",
                  static_cast<unsigned long long>(stats.instructions),
                  static_cast<unsigned long long>(stats.console.received),
                  static_cast<unsigned long long>(stats.console.sent), stats.stack_high_water,
                  static_cast<double>(board_.now_ns()) / 1e9);
    std::string out = text;
    if (history_ && history_->active()) {
        std::snprintf(text, sizeof text, "debugger history: %zu KiB of %zu KiB, from instruction %llu\n",
                      (history_->snapshot_bytes() + history_->event_bytes()) >> 10, history_->ceiling() >> 10,
                      static_cast<unsigned long long>(history_->begin()));
        out += text;
    }
    return out;
}

// The state as the debugger sees it now, behind the end of the run or not.
std::string BoardTarget::save_state(const std::string &path) {
    return vboard::save_state(board_, path);
}

void BoardTarget::set_trace(bool on) {
    if (on && trace_sink_) {
        board_.on_peripheral_access([sink = trace_sink_](const BusAccess &access) { sink(format_access(access)); });
    } else {
        board_.on_peripheral_access(nullptr);
    }
}

}  // namespace vboard
