// The board's state as one walk over its parts: what a snapshot saves and
// a restore puts back, in an order that lets each part rely on those
// before it (the scheduler's deadlines before the models that own them).
#include <stdexcept>

#include "board.h"
#include "run_loop.h"

namespace vboard {

namespace {

void visit(StateVisitor &visitor, FaultStatus &fault) {
    visitor.field("fault kind", fault.kind);
    visitor.field("fault address", fault.address);
}

void visit(StateVisitor &visitor, std::optional<Lockup> &lockup) {
    bool present = lockup.has_value();
    visitor.field("locked up", present);
    if (!present) {
        lockup.reset();
        return;
    }
    if (!lockup) lockup.emplace();
    visitor.field("cause", lockup->cause);
    visitor.field("what", lockup->what);
    visitor.field("pc", lockup->pc);
    visitor.field("place", lockup->place);
    visit(visitor, lockup->fault);
}

}  // namespace

void RunLoop::state(StateVisitor &visitor) {
    visitor.begin_part("run loop");
    visitor.field("last io", last_io_);
    visitor.field("stop at", stop_at_);
    visitor.field("quiet resets", quiet_resets_);
    visitor.field("traffic at reset", traffic_at_reset_);
    visitor.field("pending", pending_);
    visitor.field("pending reason", pending_reason_);
    visitor.field("pending cause", pending_cause_);
    visitor.field("waiting for input", waiting_for_input_);
    visitor.field("time started", time_started_);
    visitor.field("pace due", pace_due_);
    visitor.field("peripheral accesses", accesses_);
    visitor.field("last poll", last_poll_);
    visitor.end_part();
    if (visitor.restoring()) declared_lockup_ = nullptr;
}

void Board::state(StateVisitor &visitor) {
    core_.state(visitor);
    scheduler_.state(visitor);
    line_.state(visitor);
    bus_.state(visitor);
    run_loop_.state(visitor);
    visitor.begin_part("board");
    visitor.field("resets", resets_);
    visit(visitor, lockup_);
    visitor.field("next pc", next_pc_);
    visitor.field("exit status", exit_status_);
    visitor.field("hit kind", debug_hit_.kind);
    visitor.field("hit address", debug_hit_.address);
    visitor.field("hit access", debug_hit_.access);
    visitor.end_part();
    if (!visitor.restoring()) return;
    // A deadline whose model did not take it back would never run: the
    // model's state is not all declared.
    if (!scheduler_.all_bound()) throw std::logic_error("a model did not restore its deadline");
    // The core checks CCR's traps by hooks of its own, which follow the
    // register as restored.
    take_configuration(system_control_.configuration());
    run_loop_.plan_next_check();
}

}  // namespace vboard
