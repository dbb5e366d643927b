#include "flash_memory.h"

#include <algorithm>
#include <utility>

#include "address_map.h"
#include "flash_interface.h"

namespace vboard {

namespace {

using namespace chip::flash;

constexpr uint64_t NEVER_NS = UINT64_MAX;
// How much board time one status read of a busy flash lets pass: the
// firmware's spinning, skipped.
constexpr uint64_t POLL_STEP_NS = 100'000;
constexpr uint32_t FASZR_OFFSET = FASZR - chip::FLASH_INTERFACE.base;
constexpr uint32_t FRWTR_OFFSET = FRWTR - chip::FLASH_INTERFACE.base;
constexpr uint32_t FSTR_OFFSET = FSTR - chip::FLASH_INTERFACE.base;
constexpr uint32_t FSYNDN_OFFSET = FSYNDN - chip::FLASH_INTERFACE.base;

uint64_t erase_ns(uint32_t sector_size) {
    return sector_size <= SMALL_SECTOR_BYTES ? SMALL_SECTOR_ERASE_NS : LARGE_SECTOR_ERASE_NS;
}

bool in_flash(uint32_t address) { return address - chip::FLASH_BASE < chip::FLASH_SIZE; }

}  // namespace

FlashMemory::FlashMemory(Core &core, Scheduler &time, const ClockGenerator &clock, BoardControl &board,
                         bool realtime)
    : RegisterBlock(chip::FLASH_INTERFACE.size),
      core_(core),
      time_(time),
      clock_(clock),
      board_(board),
      realtime_(realtime) {
    using Mode = RegisterBlock::Mode;
    declare({"FASZR", FASZR_OFFSET, 4, Mode::READ_WRITE, 0, 0})
        .reads([this] { return mode_; })
        .writes([this](uint32_t value) { set_mode(value & 3); });
    declare({"FRWTR", FRWTR_OFFSET, 4});
    declare({"FSTR", FSTR_OFFSET, 4, Mode::READ_ONLY}).reads([this] { return read_status_register(); });
    declare({"FSYNDN", FSYNDN_OFFSET, 4});
    reset();
}

// The wait and sync registers keep what the firmware set across a reset.
void FlashMemory::reset() {
    // A reset ends an operation where it is: the chip's reset would leave
    // the cells half done, the model lets it finish.
    if (operation_) finish();
    set_mode(FASZR_RUN);
    step_ = Step::IDLE;
    timed_out_ = false;
}

// Programmed half-words go into memory without the core forgetting the code
// it translated from the flash, which would cost a pass over all of it per
// half-word; back in run mode, where code runs from the flash again, the
// core forgets what was translated from the programmed range, once.
void FlashMemory::set_mode(uint32_t mode) {
    mode_ = mode;
    if (mode_ != FASZR_PROGRAMMING && dirty_end_ > dirty_begin_ && !busy()) {
        core_.forget_code(dirty_begin_, dirty_end_ - dirty_begin_);
        dirty_begin_ = dirty_end_ = 0;
    }
}

uint32_t FlashMemory::read_status_register() const {
    return (operation_ ? 0 : FSTR_RDY) | (timed_out_ ? FSTR_HNG : 0);
}

bool FlashMemory::store(const BusAccess &access) {
    const bool taken = take(access);
    if (!taken) ++ignored_stores_;
    return taken;
}

// Board time passes at once; in realtime the run loop then waits for the
// wall clock to catch up.
void FlashMemory::pass_time(uint64_t until_ns) {
    if (time_.skip_to_ns(until_ns) && realtime_) board_.pace();
}

bool FlashMemory::take(const BusAccess &access) {
    settle();
    if (mode_ != FASZR_PROGRAMMING || !in_flash(access.address)) return false;
    const uint32_t offset = access.address - chip::FLASH_BASE;
    if ((access.value & 0xFF) == READ_RESET && access.width != 1 && step_ != Step::PROGRAM) {
        // Ends a sequence, and an operation that failed and waits for it.
        step_ = Step::IDLE;
        if (operation_ && operation_->end_ns == NEVER_NS) finish();
        return true;
    }
    if (operation_) return false;  // busy: the flash takes no command
    if (access.width == 1 || !take_command(offset, access.width, access.value)) {
        step_ = Step::IDLE;
        return false;
    }
    return true;
}

// One step of a sequence; false for a store that is no step of one.
bool FlashMemory::take_command(uint32_t offset, unsigned width, uint32_t value) {
    const uint32_t command = value & 0xFFFF;
    const bool at_1 = offset == COMMAND_ADDRESS_1, at_2 = offset == COMMAND_ADDRESS_2;
    switch (step_) {
    case Step::IDLE:
        if (!at_1 || command != UNLOCK_1) return false;
        step_ = Step::UNLOCKED;
        return true;
    case Step::UNLOCKED:
        if (!at_2 || command != UNLOCK_2) return false;
        step_ = Step::UNLOCKED_TWICE;
        return true;
    case Step::UNLOCKED_TWICE:
        if (!at_1 || (command != PROGRAM && command != ERASE)) return false;
        step_ = command == PROGRAM ? Step::PROGRAM : Step::ERASE;
        return true;
    case Step::PROGRAM: {
        // The half-word itself, at its own aligned address.
        step_ = Step::IDLE;
        if (width != 2 || offset % 2 != 0) return false;
        const uint64_t now = time_.now_ns();
        const auto old = core_.host_bytes(chip::FLASH_BASE + offset, 2);
        const uint16_t was = static_cast<uint16_t>(old[0] | old[1] << 8);
        // A cell goes from 1 to 0 only: asking for a 1 where a 0 is never
        // completes, and the time limit flag shows it.
        const bool completes = (was & command) == command;
        start({Operation::Kind::PROGRAM, chip::FLASH_BASE + offset, static_cast<uint16_t>(command), now,
               completes ? now + PROGRAM_NS : NEVER_NS});
        return true;
    }
    case Step::ERASE:
        if (!at_1 || command != UNLOCK_1) return false;
        step_ = Step::ERASE_UNLOCKED;
        return true;
    case Step::ERASE_UNLOCKED:
        if (!at_2 || command != UNLOCK_2) return false;
        step_ = Step::ERASE_UNLOCKED_TWICE;
        return true;
    case Step::ERASE_UNLOCKED_TWICE: {
        step_ = Step::IDLE;
        const uint64_t now = time_.now_ns();
        if (command == SECTOR_ERASE) {
            const auto sector = chip::flash_sector_at(chip::FLASH_BASE + offset);
            start({Operation::Kind::SECTOR_ERASE, chip::FLASH_BASE + offset, 0, now,
                   now + ERASE_TIMER_NS + erase_ns(sector->size)});
            return true;
        }
        if (command == CHIP_ERASE && at_1) {
            uint64_t total = ERASE_TIMER_NS;
            for (const auto &sector : chip::FLASH_SECTORS) total += erase_ns(sector.size);
            start({Operation::Kind::CHIP_ERASE, chip::FLASH_BASE, 0, now, now + total});
            return true;
        }
        return false;
    }
    }
    return false;
}

void FlashMemory::start(Operation operation) {
    // The core fetches its next instruction from the flash that now
    // answers with status: code in flash cannot program the flash.
    const uint32_t site = board_.access_site();
    operation_ = operation;
    if (!Core::can_divert_reads()) {
        // An engine that cannot show the flash busy: the operation is done
        // at once, so every poll sees it finished.
        finish();
    } else {
        if (operation.end_ns != NEVER_NS) {
            operation_->deadline =
                time_.schedule(time_.now() + instructions_until(operation.end_ns), [this] { operation_due(); });
        }
        core_.divert_reads(chip::FLASH_BASE, chip::FLASH_SIZE,
                           [this](uint32_t address, unsigned width) { before_read(address, width); });
    }
    if (in_flash(site)) {
        core_.raise_fault("bus fault fetching from " + hex_address(site) +
                              ": the flash is busy programming (code that programs flash must run from RAM)",
                          {FaultStatus::Kind::BUS_FETCH, site});
    }
}

void FlashMemory::operation_due() {
    operation_->deadline = 0;
    settle();
}

// An operation in progress comes back whole: its end among the deadlines,
// and the flash answering reads with status, its bytes in memory as the
// operation left them (the memory is restored with the rest of the board).
void FlashMemory::own_state(StateVisitor &visitor) {
    visitor.field("ignored stores", ignored_stores_);
    visitor.field("mode", mode_);
    visitor.field("step", step_);
    visitor.field("operation", operation_);
    visitor.field("timed out", timed_out_);
    visitor.field("toggle", toggle_);
    visitor.field("dirty begin", dirty_begin_);
    visitor.field("dirty end", dirty_end_);
    visitor.field("saved", saved_);
    visitor.field("contents changed", contents_changed_);
    if (!visitor.restoring()) return;
    core_.end_divert_reads();
    if (!operation_) return;
    if (operation_->deadline != 0) time_.rebind(operation_->deadline, [this] { operation_due(); });
    if (Core::can_divert_reads()) {
        core_.divert_reads(chip::FLASH_BASE, chip::FLASH_SIZE,
                           [this](uint32_t address, unsigned width) { before_read(address, width); });
    }
}

uint64_t FlashMemory::instructions_until(uint64_t ns) const {
    const uint64_t now = time_.now_ns();
    if (ns <= now) return 0;
    const auto cycles = static_cast<unsigned __int128>(ns - now) * clock_.master_clock_hz() + 999'999'999u;
    return static_cast<uint64_t>(cycles / 1'000'000'000u);
}

void FlashMemory::settle() {
    if (operation_ && time_.now_ns() >= operation_->end_ns) finish();
}

void FlashMemory::finish() {
    Operation done = *operation_;
    operation_.reset();
    if (done.deadline != 0) time_.cancel(done.deadline);
    core_.end_divert_reads();
    restore_saved();
    timed_out_ = done.end_ns == NEVER_NS;
    apply(done);
}

void FlashMemory::apply(const Operation &operation) {
    switch (operation.kind) {
    case Operation::Kind::PROGRAM: {
        auto cells = core_.host_bytes(operation.address, 2);
        cells[0] &= static_cast<uint8_t>(operation.data);
        cells[1] &= static_cast<uint8_t>(operation.data >> 8);
        changed(operation.address, 2);
        break;
    }
    case Operation::Kind::SECTOR_ERASE: {
        const auto sector = chip::flash_sector_at(operation.address);
        erase_half(sector->base, sector->size, operation.address & HALF_SELECT);
        break;
    }
    case Operation::Kind::CHIP_ERASE: {
        auto cells = core_.host_bytes(chip::FLASH_BASE, chip::FLASH_SIZE);
        std::fill(cells.begin(), cells.end(), 0xFF);
        changed(chip::FLASH_BASE, chip::FLASH_SIZE);
        break;
    }
    }
}

// The half of a sector whose words have the address bit HALF_SELECT as half.
void FlashMemory::erase_half(uint32_t sector_base, uint32_t sector_size, uint32_t half) {
    auto cells = core_.host_bytes(sector_base, sector_size);
    for (uint32_t at = 0; at < sector_size; ++at) {
        if ((at & HALF_SELECT) == half) cells[at] = 0xFF;
    }
    changed(sector_base, sector_size);
}

void FlashMemory::changed(uint32_t address, uint32_t length) {
    if (dirty_end_ == dirty_begin_) dirty_begin_ = dirty_end_ = address;
    dirty_begin_ = std::min(dirty_begin_, address);
    dirty_end_ = std::max(dirty_end_, address + length);
    contents_changed_ = true;
}

// A read of the busy flash: what it finds is the status, put in place of
// the flash's bytes before the core reads them.
void FlashMemory::before_read(uint32_t address, unsigned width) {
    const uint64_t now = time_.now_ns();
    const uint64_t limit_ns = operation_->start_ns + PROGRAM_LIMIT_NS;
    if (now >= operation_->end_ns) {
        finish();
        return;
    }
    // The firmware can only poll until the operation is over: each status
    // read lets a slice of that time pass at once, so a long erase costs
    // a few thousand reads of host time and no more.
    const uint64_t until = operation_->end_ns == NEVER_NS && now < limit_ns ? limit_ns : operation_->end_ns;
    if (until != NEVER_NS) pass_time(std::min(until, now + POLL_STEP_NS));
    const uint8_t value = status(now);
    for (unsigned i = 0; i < width; ++i) {
        const uint32_t at = address + i;
        auto cell = core_.host_bytes(at, 1);
        auto found = std::find_if(saved_.begin(), saved_.end(), [at](const auto &entry) { return entry.first == at; });
        if (found == saved_.end()) saved_.emplace_back(at, cell[0]);
        cell[0] = value;
    }
}

// The status byte of a read made at board time now (before any skip).
uint8_t FlashMemory::status(uint64_t now) {
    toggle_ ^= DQ6;
    const Operation &operation = *operation_;
    if (operation.kind == Operation::Kind::PROGRAM) {
        const bool late = operation.end_ns == NEVER_NS && now >= operation.start_ns + PROGRAM_LIMIT_NS;
        return static_cast<uint8_t>((~operation.data & DQ7) | toggle_ | (late ? DQ5 : 0));
    }
    return static_cast<uint8_t>(toggle_ | (now >= operation.start_ns + ERASE_TIMER_NS ? DQ3 : 0));
}

void FlashMemory::restore_saved() {
    for (const auto &[at, byte] : saved_) core_.host_bytes(at, 1)[0] = byte;
    saved_.clear();
}

bool FlashMemory::erase_sectors(uint32_t address, uint32_t length) {
    settle();
    if (operation_ || length == 0 || !in_flash(address) || length > chip::FLASH_BASE + chip::FLASH_SIZE - address) {
        return false;
    }
    for (uint32_t at = address; at < address + length;) {
        const auto sector = chip::flash_sector_at(at);
        if (!sector || sector->base != at || sector->end() > address + length) return false;
        at = sector->end();
    }
    uint64_t took = 0;
    for (uint32_t at = address; at < address + length;) {
        const auto sector = *chip::flash_sector_at(at);
        took += 2 * (ERASE_TIMER_NS + erase_ns(sector.size));
        at = sector.end();
    }
    core_.write_memory(address, std::vector<uint8_t>(length, 0xFF));
    contents_changed_ = true;
    pass_time(time_.now_ns() + took);
    return true;
}

bool FlashMemory::program(uint32_t address, std::span<const uint8_t> bytes) {
    settle();
    if (operation_ || !in_flash(address) || bytes.size() > chip::FLASH_BASE + chip::FLASH_SIZE - address) return false;
    const auto cells = core_.host_bytes(address, static_cast<uint32_t>(bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i) {
        if ((cells[i] & bytes[i]) != bytes[i]) return false;
    }
    core_.write_memory(address, bytes);
    contents_changed_ = true;
    // Half-word by half-word, as the commands program it.
    pass_time(time_.now_ns() + (bytes.size() + 1) / 2 * PROGRAM_NS);
    return true;
}

bool FlashMemory::take_changes() { return std::exchange(contents_changed_, false); }

}  // namespace vboard
