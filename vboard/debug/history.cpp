#include "history.h"

#include <algorithm>

namespace vboard {

History::History(Board &board) : board_(board) {
    board_.line().gate([this](uint8_t byte, uint8_t errors, bool full) { return take(byte, errors, full); });
}

History::~History() {
    board_.line().gate(nullptr);
    board_.set_replaying(false);
}

// Input live at the end of the run is recorded and goes in; input that
// comes while the debugger has the board behind waits for the end.
bool History::take(uint8_t byte, uint8_t errors, bool full) {
    Event event{Event::Kind::INPUT, board_.instructions(), 0, byte, errors, full, {}};
    if (behind()) {
        held_.push_back(std::move(event));
        return false;
    }
    end_ = board_.instructions();
    events_.push_back(std::move(event));
    next_ = events_.size();
    return true;
}

void History::record(Event event) {
    event.at = board_.instructions();
    if (behind()) {
        // A new future from here: what was recorded after now is gone.
        events_.resize(next_);
        end_ = event.at;
        catch_up();
    }
    end_ = std::max(end_, event.at);
    events_.push_back(std::move(event));
    next_ = events_.size();
}

void History::apply(const Event &event) {
    switch (event.kind) {
    case Event::Kind::INPUT: board_.line().inject(static_cast<uint8_t>(event.value), event.width, event.full); break;
    case Event::Kind::MEMORY: board_.write_memory(event.address, event.bytes); break;
    case Event::Kind::REGISTER: board_.set_reg(static_cast<CoreRegister>(event.address), event.value); break;
    case Event::Kind::RESET: board_.reset(); break;
    case Event::Kind::BUS_READ: board_.bus_read(event.address, event.width); break;
    case Event::Kind::BUS_WRITE: board_.bus_write(event.address, event.width, event.value); break;
    }
}

void History::apply_due() {
    while (next_ < events_.size() && events_[next_].at <= board_.instructions()) {
        apply(events_[next_++]);
    }
}

// Runs to count or to the next recorded event before it, whichever comes
// first, counted instruction by instruction all the way: switching the
// engine between counted and plain runs costs more than the counting.
//
// The engine steps an IT instruction and the instructions it makes
// conditional as one, while the board counts each of them: an exact run of
// n steps counts at least n, and at most five times n. So the run goes in
// fifths of what is left, then a step at a time, and ends short of count
// where only an IT block's whole would reach past it.
Board::Stop History::run_towards(uint64_t count) {
    uint64_t until = next_ < events_.size() ? std::min(count, events_[next_].at) : count;
    uint64_t now = board_.instructions();
    if (until <= now) return Board::Stop::LIMIT;
    uint64_t left = until - now;
    if (left >= 5) return board_.run_exact(left / 5);
    if (now + board_.instructions_in_next_step() > until) {
        stuck_at_ = now;
        return Board::Stop::LIMIT;
    }
    return board_.step();
}

// The board has run on since the last input or change came (the firmware
// answered it): the end of the run is where it is now, as it leaves.
void History::mark_end() {
    end_ = std::max(end_, board_.instructions());
}

void History::go_to(uint64_t count) {
    mark_end();
    board_.set_replaying(true);
    board_.debug().suspend(true);
    board_.power_on();
    next_ = 0;
    apply_due();
    stuck_at_.reset();
    while (board_.instructions() < count && stuck_at_ != board_.instructions()) {
        if (run_towards(count) == Board::Stop::LOCKUP) break;
        apply_due();
    }
    board_.debug().suspend(false);
    catch_up();
}

// Back at the end: live again, and what came meanwhile goes in now.
void History::catch_up() {
    if (behind()) return;
    board_.set_replaying(false);
    while (!held_.empty()) {
        Event event = std::move(held_.front());
        held_.pop_front();
        event.at = board_.instructions();
        board_.line().inject(static_cast<uint8_t>(event.value), event.width, event.full);
        events_.push_back(std::move(event));
        next_ = events_.size();
    }
}

std::optional<History::Hit> History::last_hit_before(uint64_t count) {
    std::optional<Hit> last;
    // A run that starts on a breakpoint steps off it, so one that the
    // replay comes to between two runs is a stop there too.
    auto note_breakpoint = [&] {
        uint32_t pc = board_.pc();
        if (board_.instructions() < count && board_.debug().has_breakpoint(pc)) {
            last = Hit{board_.instructions(), {DebugHit::Kind::BREAKPOINT, pc}};
        }
    };
    mark_end();
    board_.set_replaying(true);
    board_.power_on();
    next_ = 0;
    apply_due();
    note_breakpoint();
    stuck_at_.reset();
    while (board_.instructions() < count && stuck_at_ != board_.instructions()) {
        Board::Stop stop = run_towards(count);
        if (stop == Board::Stop::LOCKUP) break;
        if (stop == Board::Stop::DEBUG) {
            if (board_.instructions() < count) last = Hit{board_.instructions(), board_.debug_hit()};
            // On past the point that stopped it, nothing stopping that step.
            board_.debug().suspend(true);
            board_.step();
            board_.debug().suspend(false);
        }
        note_breakpoint();
        apply_due();
    }
    go_to(last ? last->at : 0);
    return last;
}

// Ends early on a breakpoint that one run of it comes to: the next would
// step off it unseen, and the caller takes it for a hit.
Board::Stop History::replay(uint64_t limit) {
    const uint64_t start = board_.instructions();
    uint64_t target = std::min(end_, start + limit);
    Board::Stop stop = Board::Stop::LIMIT;
    stuck_at_.reset();
    while (board_.instructions() < target && stuck_at_ != board_.instructions()) {
        if (board_.instructions() != start && board_.debug().has_breakpoint(board_.pc())) break;
        stop = run_towards(target);
        if (stop == Board::Stop::LOCKUP || stop == Board::Stop::DEBUG) break;
        apply_due();
    }
    catch_up();
    return stop == Board::Stop::INPUT_WAIT ? Board::Stop::LIMIT : stop;
}

}  // namespace vboard
