// The run since power-on as the board's inputs make it: console bytes and
// the debugger's changes, each at the instruction count where it came. The
// board is deterministic, so a run from power-on with the same inputs at
// the same counts comes to the same state at every count: that is how the
// debugger goes backwards. Going forwards again replays what was recorded
// (the console shows nothing twice) until the run is back where it was.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "board.h"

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
    // The most console input kept. Going back is a run from power-on with
    // all of it, so the oldest cannot go alone: beyond the ceiling the
    // whole history is given up, with a notice, and the debugger can no
    // longer go back. At two bytes a byte, 32 MiB at most.
    static constexpr size_t INPUT_CEILING = 16u << 20;
    struct Hit {
        uint64_t at;
        DebugHit hit;
    };

    // Takes the board's console input from now on; the board must be as
    // at power-on.
    // say: where the notice goes that the history was given up.
    History(Board &board, std::function<void(const std::string &)> say);
    ~History();
    History(const History &) = delete;
    History &operator=(const History &) = delete;

    // A change the debugger makes now. Behind the end, it changes what
    // comes after: the recorded future is dropped.
    void record(Change change);
    // False once the input outgrew the ceiling: nothing is recorded from
    // then on, and the run can no longer be gone back over.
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

private:
    bool take(uint8_t byte, uint8_t errors, bool full);
    static void append(std::vector<Event> &events, uint64_t at, uint8_t byte, uint8_t flags);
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
    size_t input_bytes_ = 0;
    bool given_up_ = false;
    std::function<void(const std::string &)> say_;
    std::optional<uint64_t> stuck_at_;  // where only a whole IT block would go on
    bool ending_ = false;  // a stop was asked for: no replay goes on
};

}  // namespace vboard
