// The board as the debug stub sees it: registers, memory, breakpoints and
// watchpoints, runs in slices that the console session drives, lockups
// as signals, flash programming and the monitor commands' real bus accesses.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "board.h"
#include "history.h"
#include "run_progress.h"
#include "target.h"

namespace vboard {

// The signal a debugger is told of for a lockup: SIGSEGV for a bus or
// memory management fault, SIGILL for a usage fault, SIGTRAP for a core
// that is stuck without a fault of its own (an SVC or breakpoint with
// faults masked, an endless loop, the watchdog resetting it again and
// again).
gdb::Signal lockup_signal(const Lockup &lockup);

class BoardTarget : public gdb::Target {
public:

    explicit BoardTarget(Board &board, std::function<void(const std::string &)> trace_sink = nullptr,
                         size_t snapshot_ceiling = History::SNAPSHOT_CEILING);

    // The board must be as at power-on: unless it keeps to the wall clock,
    // its run is recorded from here, so that the debugger can go back.
    // Runs the core as the last resume asked, for at most slice instructions;
    // HALTED once it stopped for the debugger, and stop() says why.
    Progress run(uint64_t slice);
    const gdb::StopReason &stop() const { return stop_; }

    std::optional<uint32_t> read_register(unsigned number) override;
    bool write_register(unsigned number, uint32_t value) override;
    bool read_memory(uint32_t address, std::span<uint8_t> bytes) override;
    bool write_memory(uint32_t address, std::span<const uint8_t> bytes) override;
    bool insert_point(gdb::PointKind kind, uint32_t address, uint32_t length) override;
    bool remove_point(gdb::PointKind kind, uint32_t address, uint32_t length) override;
    bool can_reverse() const override { return history_ && history_->active(); }
    void resume(const gdb::Resume &how) override;
    void halt() override;
    void reset(bool halted) override;
    void detach() override;
    std::vector<gdb::MemoryRegion> memory_map() override;
    bool erase_flash(uint32_t address, uint32_t length) override;
    bool write_flash(uint32_t address, std::span<const uint8_t> bytes) override;
    bool finish_flash() override;
    std::optional<uint32_t> bus_read(uint32_t address, unsigned width) override;
    bool bus_write(uint32_t address, unsigned width, uint32_t value) override;
    std::string statistics() override;
    void set_trace(bool on) override;
    std::string lockup_reason() override { return board_.lockup_reason(); }
    std::string save_state(const std::string &path) override;
    // The run's history, where there is one.
    const History *history() const { return history_.get(); }

private:
    Progress finish(Board::Stop stop);
    void stop_for(gdb::StopReason reason);
    gdb::StopReason lockup_stop() const;
    gdb::StopReason hit_stop(const DebugHit &hit) const;
    Progress run_forward(uint64_t limit);
    Progress run_backward();
    void record(History::Change change);

    Board &board_;
    std::function<void(const std::string &)> trace_sink_;
    gdb::Resume resume_;
    uint64_t resumed_at_ = 0;  // the count the resume began at
    gdb::StopReason stop_;
    // Where a step back last said the history's start was reached, until
    // anything but another step back moves or changes the board.
    std::optional<uint64_t> start_told_at_;
    bool flash_programmed_ = false;
    std::unique_ptr<History> history_;
};

}  // namespace vboard
