// The run since power-on as the board's inputs make it: console bytes, the
// debugger's changes and resets by hand, each at the instruction count
// where it came. The board is deterministic, so a run from a snapshot with
// the same inputs at the same counts comes to the same state at every
// count: that is how the debugger goes backwards, from the latest snapshot
// before the count wanted. Going forwards again replays what was recorded
// (the console shows nothing twice) until the run is back where it was.
//
// Snapshots are taken as the run goes on live under a debugger, each after
// live running of about SNAPSHOT_SPACING times what the last one cost, so
// that they slow the run by a few percent at most; they thin out with age
// (a snapshot is kept while it is at least an eighth of its age from the
// next newer one kept), so a run of any length keeps O(log n) of them.
//
// The whole history, snapshots and recorded changes together, stays under
// one memory ceiling. Over it, the snapshots closest together go first
// while they alone are over it; then the oldest history goes, a snapshot
// and the changes before the next one at a time (with a snapshot of the
// present where only one is left), so that the history begins later and a
// step back stops at its beginning.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "board.h"
#include "board_snapshot.h"

namespace vboard {

class History {
public:
    // Console bytes that came in at one count, a run of them in one event:
    // typed or pasted input comes a read at a time, all while the core
    // waits, so a byte costs two bytes of history, not an event of its own.
    struct Input {
        std::string bytes;
        std::string flags;  // per byte: the error flags, FULL when it shows as received
        static constexpr uint8_t FULL = 0x80;
    };
    struct MemoryWrite {
        uint32_t address;
        std::vector<uint8_t> bytes;
    };
    struct RegisterWrite {
        unsigned number;
        uint32_t value;
    };
    struct Reset {};
    struct BusRead {
        uint32_t address;
        unsigned width;
    };
    struct BusWrite {
        uint32_t address;
        unsigned width;
        uint32_t value;
    };
    using Change = std::variant<Input, MemoryWrite, RegisterWrite, Reset, BusRead, BusWrite>;
    struct Event {
        uint64_t at;
        Change change;
    };
    struct Hit {
        uint64_t at;
        DebugHit hit;
    };

    // What the history may take by default, pages shared among its
    // snapshots counted once.
    static constexpr size_t SNAPSHOT_CEILING = 64u << 20;
    // Once over the ceiling, the oldest history goes until this share of
    // it is left, so that the next trim is a while away.
    static constexpr unsigned TRIM_TO_PERCENT = 75;
    // Live running between snapshots, as a multiple of a snapshot's cost.
    static constexpr unsigned SNAPSHOT_SPACING = 25;
    // A snapshot is kept while its distance to the next kept is at least
    // its age divided by this.
    static constexpr unsigned SNAPSHOT_DENSITY = 8;

    // Takes the board's console input and resets by hand from now on; the
    // history starts from the board as it is, at power-on or as a state
    // file left it.
    // say: where the notices go that the oldest history was dropped or
    // the whole given up; ceiling: the most the history takes.
    History(Board &board, std::function<void(const std::string &)> say, size_t ceiling = SNAPSHOT_CEILING);
    ~History();
    History(const History &) = delete;
    History &operator=(const History &) = delete;

    // A change the debugger makes now. Behind the end, it changes what
    // comes after: the recorded future is dropped.
    void record(Change change);
    // False once input that came while the debugger held the board behind
    // the end outgrew the ceiling (it cannot go in before the end, nor be
    // dropped): nothing is recorded from then on, and the run can no
    // longer be gone back over.
    bool active() const { return !given_up_; }
    bool behind() const { return board_.instructions() < end_; }

    // Back (or forward) to the state at count, nothing stopping the way.
    void go_to(uint64_t count);
    // Forward to where the run had got to, where it goes on live.
    void go_to_end() { go_to(std::max(end_, board_.instructions())); }
    // The last breakpoint or watchpoint stop before count, from power-on.
    std::optional<Hit> last_hit_before(uint64_t count);
    // Forward while behind: at most limit instructions (exactly, for a
    // step), the recorded input handed in at its counts.
    Board::Stop replay(uint64_t limit);
    // After a live run under a debugger: a snapshot here if one is due.
    void live_ran(double seconds);
    // A snapshot here and now, whatever the spacing: for checks of the
    // replay from snapshots at chosen counts.
    void snapshot_here();
    // What the snapshots hold now, and how many there are.
    size_t snapshot_bytes() const { return snapshot_bytes_; }
    // What the recorded changes hold now.
    size_t event_bytes() const { return event_bytes_; }
    size_t ceiling() const { return ceiling_; }
    size_t snapshots() const { return checkpoints_.size(); }
    // The count the history starts at: 0, or where a restored state began.
    uint64_t begin() const { return checkpoints_.empty() ? 0 : checkpoints_.front().at(); }

private:
    struct Checkpoint {
        BoardSnapshot snapshot;
        size_t next_event;  // the events applied before it was taken
        uint64_t at() const { return snapshot.instructions(); }
    };

    bool take(uint8_t byte, uint8_t errors, bool full);
    void reset_by_hand();
    // The board at the latest snapshot at or before count, with the events
    // due there applied: the index of that snapshot.
    size_t start_at(uint64_t count);
    void snapshot_now();
    void thin_out();
    void drop_future(uint64_t at);
    // Runs until count, or a lockup no recorded reset ends.
    void run_to(uint64_t count);
    // The bytes the event list grew by.
    static size_t append(std::vector<Event> &events, uint64_t at, uint8_t byte, uint8_t flags);
    static size_t bytes_of(const Event &event);
    void count_snapshots();
    void trim();
    void drop_oldest();
    void apply_due();
    void apply(const Event &event);
    Board::Stop run_towards(uint64_t count);
    void catch_up();
    void mark_end();
    void give_up();
    bool ended(Board::Stop stop);

    Board &board_;
    std::vector<Event> events_;
    size_t next_ = 0;      // the first event not yet applied in this run
    uint64_t end_ = 0;     // the furthest count the board has been at
    Input held_;  // console input that came while behind
    size_t event_bytes_ = 0;     // what events_ holds
    size_t snapshot_bytes_ = 0;  // what checkpoints_ hold, shared pages once
    bool given_up_ = false;
    std::function<void(const std::string &)> say_;
    std::optional<uint64_t> stuck_at_;  // where only a whole IT block would go on
    bool ending_ = false;  // a stop was asked for: no replay goes on
    std::vector<Checkpoint> checkpoints_;  // oldest first; the first where the history begins
    size_t ceiling_;
    double live_seconds_ = 0;       // of live running since the last snapshot
    double snapshot_seconds_ = 0;   // what the last one took
    bool applying_ = false;         // a recorded reset being applied
    bool trimmed_ = false;          // the oldest history has gone
};

}  // namespace vboard
