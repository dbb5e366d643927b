// The board's run loop: runs the core until the firmware waits for input,
// the budget is spent, a stop is requested or the core locks up; resets the
// chip when it asks; keeps board time in step with the wall clock in
// realtime; and looks at the deadlines when the core reaches them. It is
// what the core and the models call back while the firmware runs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "board_types.h"
#include "core.h"
#include "exceptions.h"
#include "peripheral.h"

namespace vboard {

class Board;

class RunLoop final : public BoardControl, public Core::Owner {
public:
    explicit RunLoop(Board &board) : board_(board) {}
    RunLoop(const RunLoop &) = delete;
    RunLoop &operator=(const RunLoop &) = delete;

    BoardStop run(uint64_t max_instructions);
    BoardStop run_exact(uint64_t count);
    CallReturn run_routine(uint32_t address, std::span<const uint32_t> args);

    // The chip started again: nothing pending, the idle count from now.
    void restarted();
    // The reset key or a debugger's reset, not the chip's own: resets in a
    // loop are counted afresh.
    void reset_by_hand() { quiet_resets_ = 0; }
    // Powered on: board time takes up the wall clock's at the next run.
    void powered_on() {
        waiting_for_input_ = false;
        time_started_ = false;
    }
    bool time_started() const { return time_started_; }
    bool waiting_for_input() const { return waiting_for_input_; }
    // A peripheral access: the firmware is not idle.
    void accessed();
    void plan_next_check();
    void stop_at_chip_reset(bool on) { stop_at_chip_reset_ = on; }
    // What the run keeps between runs; whether a debugger stops it at a
    // chip reset is the debugger's, not the board's.
    void state(StateVisitor &visitor);
    const std::string &reset_reason() const { return pending_reason_; }

    // BoardControl
    void stop_for_input() override;
    void stop_for_output() override;
    void declare_lockup(const char *why) override;
    uint32_t access_site() const override;
    uint64_t access_run() const override;
    bool polling() override;
    uint64_t accesses() const override { return accesses_; }
    void request_reset(ResetCause cause, const char *why) override;
    void pace() override;
    bool same_poll_again() override;
    bool spin_until_ns(uint64_t when_ns) override;
    // Core::Owner
    void check(uint32_t address, bool endless) override;
    bool sleep(uint32_t address) override;

private:
    // ASLEEP: an exact run ended inside a sleep, on its hint.
    enum class Pending { NONE, INPUT_WAIT, OUTPUT_WAIT, LIMIT, ASLEEP, RESET, LOCKUP, EXCEPTION };
    // Watchdog resets one after the other with no console traffic between
    // them: firmware that never stops the watchdog and never speaks.
    static constexpr unsigned QUIET_RESET_LIMIT = 16;

    BoardStop run_core(uint64_t max_instructions, bool exact);
    void name_declared_lockup();
    // The board time at which something can still change the program's
    // course (the watchdog, SysTick's interrupt, a model while an interrupt
    // line is enabled), or Scheduler::NEVER: where nothing can, a core that
    // spins or sleeps is locked up.
    uint64_t next_wake(bool sleeping) const;
    bool waits_for_receive_interrupt(bool sleeping) const;
    uint64_t interrupting_deadline() const;
    bool interrupt_inside_block();
    bool interrupt_at_block_end() const;
    void interrupt_due_at_end();
    std::optional<Exceptions::Failure> enter_due_exception();
    BoardStop fault_lockup(const Exceptions::Failure &fault);
    bool at_breakpoint();
    std::string call_failure(const Core::Halt &halt);
    bool resets_in_a_loop();
    bool wait_for_wall_clock();
    void end_exact_run_after_idle();
    void stop_for(Pending pending);

    Board &board_;
    uint64_t last_io_ = 0;
    uint64_t accesses_ = 0;  // peripheral accesses made
    uint64_t stop_at_ = UINT64_MAX;
    unsigned quiet_resets_ = 0;
    uint64_t traffic_at_reset_ = 0;
    Pending pending_ = Pending::NONE;
    std::string pending_reason_;
    ResetCause pending_cause_ = ResetCause::POWER_ON;
    const char *declared_lockup_ = nullptr;  // by a model, to be named with the pc at the stop
    bool waiting_for_input_ = false;
    bool time_started_ = false;
    bool pace_due_ = false;
    bool stop_at_chip_reset_ = false;
    bool exact_run_ = false;
    uint64_t exact_end_ = UINT64_MAX;  // the count an exact run must not pass
    // The poll same_poll_again() was last asked about.
    struct Poll {
        uint32_t site = 0;
        uint64_t run = 0;
        uint64_t accesses = 0;
        std::array<uint32_t, 16> registers{};  // r0-r12, sp, lr, xPSR
        void state(StateVisitor &visitor) {
            visitor.field("site", site);
            visitor.field("run", run);
            visitor.field("accesses", accesses);
            visitor.field("registers", registers);
        }
    };
    std::optional<Poll> last_poll_;
    // The instructions of one turn of the loop whose poll same_poll_again()
    // last found again, for the spin that poll asks for in the same access.
    uint64_t spin_turn_ = 1;
};

}  // namespace vboard
