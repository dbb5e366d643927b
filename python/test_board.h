// The board as a test suite drives it from Python: the firmware booted with
// the programs to load, the console's bytes kept for expect() and for the
// transcript, and, with semihosting, the program's own output. One object a
// board and nothing shared, so that a process holds as many as it likes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board.h"
#include "semihosting.h"

namespace vboard {

struct TestBoardOptions {
    std::string image;
    uint32_t external_ram = 0;
    std::vector<std::string> load;  // FILE or FILE@ADDR, as --load takes them
    bool realtime = false;
    bool semihosting = false;
    std::string semihosting_root;  // empty: no files
};

class TestBoard {
public:
    // Why run_until() came back.
    enum class Stop {
        OUTPUT,      // console output arrived
        IDLE,        // the firmware waits for input and none is pending
        LOCKUP,      // see lockup_reason() and lockup_report()
        EXIT,        // the program exited: exit_status()
        DEADLINE,    // board time reached the deadline
    };

    // Throws ImageError or std::runtime_error naming the file.
    explicit TestBoard(const TestBoardOptions &options);

    void send(std::string_view bytes) { board_.type(bytes); }
    // Runs until something of the above happens, at the latest at
    // deadline_ns of board time.
    Stop run_until(uint64_t deadline_ns);
    std::string take_output() { return std::exchange(output_, {}); }
    std::string take_program_output() { return std::exchange(program_output_, {}); }
    void reset();

    uint64_t now_ns() const { return board_.now_ns(); }
    std::optional<int> exit_status() const { return board_.exit_status(); }
    std::string lockup_reason() const { return board_.lockup_reason(); }
    std::vector<std::string> lockup_report();
    std::vector<std::string> notices() const { return notices_; }
    Board &board() { return board_; }
    // A symbol of the firmware or of a loaded program, in that order.
    std::optional<uint32_t> symbol(std::string_view name) const;

private:
    static Board::Options board_options(const TestBoardOptions &options);

    std::vector<Image> programs_;
    Board board_;
    std::unique_ptr<Semihosting> semihosting_;
    std::string output_;
    std::string program_output_;
    std::vector<std::string> notices_;
};

}  // namespace vboard
