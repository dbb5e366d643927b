#include "board_memory.h"
#include "history.h"

#include <algorithm>

namespace vboard {

History::History(Board &board, std::function<void(const std::string &)> say, size_t ceiling)
    : board_(board), say_(std::move(say)), ceiling_(ceiling) {
    board_.line().gate([this](uint8_t byte, uint8_t errors, bool full) { return take(byte, errors, full); });
    board_.on_reset_by_hand([this] { reset_by_hand(); });
    snapshot_now();
}

History::~History() {
    board_.line().gate(nullptr);
    board_.on_reset_by_hand(nullptr);
    board_.set_replaying(false);
}

// Input live at the end of the run is recorded and goes in (the ceiling is
// kept after the run, where a snapshot can be taken); input that comes
// while the debugger has the board behind waits for the end.
bool History::take(uint8_t byte, uint8_t errors, bool full) {
    const auto flags = static_cast<uint8_t>(errors | (full ? Input::FULL : 0));
    if (given_up_) return true;
    if (behind()) {
        if (2 * held_.bytes.size() >= ceiling_) {
            give_up();
            return true;
        }
        held_.bytes.push_back(static_cast<char>(byte));
        held_.flags.push_back(static_cast<char>(flags));
        return false;
    }
    end_ = board_.instructions();
    event_bytes_ += append(events_, end_, byte, flags);
    next_ = events_.size();
    return true;
}

// A reset by hand is an input like a byte typed: the run after it is the
// run from it. One that the history applies itself is already recorded.
void History::reset_by_hand() {
    if (!applying_) record(Reset{});
}

// To the last event when it is input at the same count.
size_t History::append(std::vector<Event> &events, uint64_t at, uint8_t byte, uint8_t flags) {
    Input *last = events.empty() || events.back().at != at ? nullptr : std::get_if<Input>(&events.back().change);
    size_t grew = 2;
    if (!last) {
        events.push_back({at, Input{}});
        last = &std::get<Input>(events.back().change);
        grew += sizeof(Event);
    }
    last->bytes.push_back(static_cast<char>(byte));
    last->flags.push_back(static_cast<char>(flags));
    return grew;
}

// What an event costs: itself, and the bytes it carries (two a byte of
// input, its byte and its flags).
size_t History::bytes_of(const Event &event) {
    size_t bytes = sizeof(Event);
    if (const auto *input = std::get_if<Input>(&event.change)) bytes += 2 * input->bytes.size();
    if (const auto *write = std::get_if<MemoryWrite>(&event.change)) bytes += write->bytes.size();
    return bytes;
}

void History::give_up() {
    given_up_ = true;
    events_ = {};
    held_ = {};
    checkpoints_ = {};
    event_bytes_ = snapshot_bytes_ = 0;
    next_ = 0;
    end_ = 0;
    board_.set_replaying(false);
    if (say_) {
        say_("the debugger's history of this run is given up: the console input that came while the debugger was "
             "back in the run outgrew the history's ceiling; going back is off from here");
    }
}

void History::record(Change change) {
    if (given_up_) return;
    const uint64_t at = board_.instructions();
    if (behind()) {
        // A new future from here: what was recorded after now is gone.
        for (size_t i = next_; i < events_.size(); ++i) event_bytes_ -= bytes_of(events_[i]);
        events_.resize(next_);
        drop_future(at);
        end_ = at;
        catch_up();
    }
    end_ = std::max(end_, at);
    events_.push_back({at, std::move(change)});
    event_bytes_ += bytes_of(events_.back());
    next_ = events_.size();
    trim();
}

void History::apply(const Event &event) {
    struct Apply {
        Board &board;
        void operator()(const Input &input) const {
            for (size_t i = 0; i < input.bytes.size(); ++i) {
                const auto flags = static_cast<uint8_t>(input.flags[i]);
                board.line().inject(static_cast<uint8_t>(input.bytes[i]), flags & ~Input::FULL,
                                    (flags & Input::FULL) != 0);
            }
        }
        void operator()(const MemoryWrite &write) const { vboard::write_memory(board, write.address, write.bytes); }
        void operator()(const RegisterWrite &write) const {
            board.set_reg(static_cast<CoreRegister>(write.number), write.value);
        }
        void operator()(const Reset &) const { board.reset(); }
        void operator()(const BusRead &read) const { vboard::bus_read(board, read.address, read.width); }
        void operator()(const BusWrite &write) const { vboard::bus_write(board, write.address, write.width, write.value); }
    };
    applying_ = true;
    std::visit(Apply{board_}, event.change);
    applying_ = false;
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

// A stop asked for (a signal: the board is ending) cuts every replay
// short, this one and those after it, however far from power-on the
// debugger wanted to go: the run that ends does not wait for them.
bool History::ended(Board::Stop stop) {
    ending_ = ending_ || stop == Board::Stop::REQUESTED;
    return ending_;
}

// The board has run on since the last input or change came (the firmware
// answered it): the end of the run is where it is now, as it leaves.
void History::mark_end() {
    end_ = std::max(end_, board_.instructions());
}

// A lockup stops the replay where the run had it, unless the run went on
// from there with a reset (by hand, or the debugger's) recorded at its count.
void History::run_to(uint64_t count) {
    stuck_at_.reset();
    while (board_.instructions() < count && stuck_at_ != board_.instructions()) {
        const Board::Stop stop = run_towards(count);
        if (ended(stop)) break;
        apply_due();
        if (stop == Board::Stop::LOCKUP && board_.lockup()) break;
    }
}

void History::go_to(uint64_t count) {
    if (ending_) return;
    mark_end();
    board_.set_replaying(true);
    board_.debug().suspend(true);
    start_at(count);
    run_to(count);
    board_.debug().suspend(false);
    catch_up();
}

// Back at the end: live again, and what came meanwhile goes in now.
void History::catch_up() {
    if (behind()) return;
    board_.set_replaying(false);
    const uint64_t at = board_.instructions();
    for (size_t i = 0; i < held_.bytes.size(); ++i) {
        const auto flags = static_cast<uint8_t>(held_.flags[i]);
        board_.line().inject(static_cast<uint8_t>(held_.bytes[i]), flags & ~Input::FULL, (flags & Input::FULL) != 0);
        event_bytes_ += append(events_, at, static_cast<uint8_t>(held_.bytes[i]), flags);
        next_ = events_.size();
    }
    held_ = {};
}

// From the latest snapshot before count backwards, one interval between
// snapshots at a time: the first interval with a hit has the last one, so
// the search costs the distance back to it, not the run's length.
std::optional<History::Hit> History::last_hit_before(uint64_t count) {
    if (ending_) return std::nullopt;
    mark_end();
    board_.set_replaying(true);
    size_t interval = start_at(count == 0 ? 0 : count - 1);
    std::optional<Hit> last;
    for (uint64_t end = count;;) {
        // A run that starts on a breakpoint steps off it, so one that the
        // replay comes to between two runs is a stop there too.
        auto note_breakpoint = [&] {
            uint32_t pc = board_.pc();
            if (board_.instructions() < end && board_.debug().has_breakpoint(pc)) {
                last = Hit{board_.instructions(), {DebugHit::Kind::BREAKPOINT, pc}};
            }
        };
        note_breakpoint();
        stuck_at_.reset();
        while (board_.instructions() < end && stuck_at_ != board_.instructions()) {
            Board::Stop stop = run_towards(end);
            if (ended(stop)) break;
            if (stop == Board::Stop::DEBUG) {
                if (board_.instructions() < end) last = Hit{board_.instructions(), board_.debug_hit()};
                // On past the point that stopped it, nothing stopping that step.
                board_.debug().suspend(true);
                board_.step();
                board_.debug().suspend(false);
            }
            note_breakpoint();
            apply_due();
            if (stop == Board::Stop::LOCKUP && board_.lockup()) break;
        }
        if (last || interval == 0 || ending_) break;
        end = checkpoints_[interval].at();
        --interval;
        checkpoints_[interval].snapshot.restore(board_);
        next_ = checkpoints_[interval].next_event;
        apply_due();
    }
    go_to(last ? last->at : 0);
    return last;
}

// Ends early on a breakpoint that one run of it comes to: the next would
// step off it unseen, and the caller takes it for a hit. Changes recorded
// at the count it starts from (a reset after a lockup) come first.
Board::Stop History::replay(uint64_t limit) {
    apply_due();
    const uint64_t start = board_.instructions();
    uint64_t target = std::min(end_, start + limit);
    Board::Stop stop = Board::Stop::LIMIT;
    stuck_at_.reset();
    while (board_.instructions() < target && stuck_at_ != board_.instructions()) {
        // A step from an instruction runs it whatever hooks it has, so a
        // breakpoint or the end of a range step is looked for before each.
        const uint32_t pc = board_.pc();
        if (board_.instructions() != start && (board_.debug().has_breakpoint(pc) || board_.debug().outside_range(pc))) {
            break;
        }
        stop = run_towards(target);
        if (stop == Board::Stop::LOCKUP || stop == Board::Stop::DEBUG || ended(stop)) break;
        apply_due();
    }
    catch_up();
    return stop == Board::Stop::INPUT_WAIT ? Board::Stop::LIMIT : stop;
}

}  // namespace vboard
