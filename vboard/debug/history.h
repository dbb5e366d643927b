// The run since power-on as the board's inputs make it: console bytes and
// the debugger's changes, each at the instruction count where it came. The
// board is deterministic, so a run from power-on with the same inputs at
// the same counts comes to the same state at every count: that is how the
// debugger goes backwards. Going forwards again replays what was recorded
// (the console shows nothing twice) until the run is back where it was.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "board.h"

namespace vboard {

class History {
public:
    struct Event {
        enum class Kind { INPUT, MEMORY, REGISTER, RESET, BUS_READ, BUS_WRITE } kind;
        uint64_t at = 0;
        uint32_t address = 0;  // REGISTER: the register's number
        uint32_t value = 0;    // INPUT: the byte
        uint8_t width = 0;     // INPUT: the error flags
        bool full = true;      // INPUT: the byte shows as received
        std::vector<uint8_t> bytes;
    };
    struct Hit {
        uint64_t at;
        DebugHit hit;
    };

    // Takes the board's console input from now on; the board must be as
    // at power-on.
    explicit History(Board &board);
    ~History();
    History(const History &) = delete;
    History &operator=(const History &) = delete;

    // A change the debugger makes now. Behind the end, it changes what
    // comes after: the recorded future is dropped.
    void record(Event event);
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

private:
    bool take(uint8_t byte, uint8_t errors, bool full);
    void apply_due();
    void apply(const Event &event);
    Board::Stop run_towards(uint64_t count);
    void catch_up();
    void mark_end();

    Board &board_;
    std::vector<Event> events_;
    size_t next_ = 0;      // the first event not yet applied in this run
    uint64_t end_ = 0;     // the furthest count the board has been at
    std::deque<Event> held_;  // console input that came while behind
    std::optional<uint64_t> stuck_at_;  // where only a whole IT block would go on
};

}  // namespace vboard
