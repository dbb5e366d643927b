// One console session's state and its parts: the run loop, lockups and
// notices (console_session.cpp), and what comes in from the host and goes
// out to it (session_input.cpp). Only serve_console makes one.
#pragma once

#include <ctime>
#include <string>

#include "board.h"
#include "console_output.h"
#include "console_session.h"
#include "stop_watch.h"

namespace vboard {

class Session {
public:
    // How often a board with nobody on its pty looks for a client.
    static constexpr int NO_CLIENT_POLL_MS = 50;

    Session(Board &board, const ConsoleEnds &ends, const SessionOptions &options, const MessageSink &message)
        : board_(board),
          ends_(ends),
          options_(options),
          message_(message),
          fault_draw_(options.faults),
          output_(ends.output_fd, ends.kind == ConsoleKind::PTY, board.line(), &fault_draw_),
          stop_watch_(ends.stop_fd, [&board] { board.request_stop(); }),
          keys_fd_(ends.keys_fd) {
        board_.on_output_partial([this](std::string_view bytes) { return output_.deliver(bytes); });
        board_.on_notice([this](const std::string &text) { notice(text); });
        // On a terminal a debugger's notice, like the board's, starts a
        // line of its own instead of following the prompt.
        if (ends_.debug) ends_.debug->on_message([this](const std::string &text) { say(text); });
    }
    ~Session() {
        board_.on_output(nullptr);
        board_.on_notice(message_);
        if (ends_.debug) ends_.debug->on_message(message_);
    }

    int run();
    // Leaves a terminal's cursor at the start of a line, for the shell.
    void end_line() { output_.start_line(); }

private:
    // Whether the core runs on, waits for the host, or the session ends
    // with status_.
    enum class Next { GO_ON, WAIT, STOP };

    Next wait_for_client();
    Next pause_for_client();
    Next run_slice(uint64_t slice);
    Next lock_up();
    void report_first_loss();
    Next take_input(const timespec *timeout, bool read_console = true);
    Next wait_for_room();
    void drain_output();
    bool holding_output() const { return board_.line().holding_output() || output_.holding(); }
    void flush_output();
    Next run_for_debugger(uint64_t slice);
    Next between_slices_on_a_pipe();
    bool debugger_present() const { return ends_.debug && ends_.debug->in_control(); }
    Next handle(const char *bytes, size_t length);
    uint8_t garbled_errors();
    Next handle_keys();
    Next finish(int status);
    Next stop_for_signal();
    void reset(const std::string &why);
    void say(const std::string &text);
    void notice(const std::string &text);
    const timespec *wait_time(timespec &storage);
    bool pipe() const { return ends_.kind == ConsoleKind::PIPE; }
    bool has_keys() const { return ends_.kind == ConsoleKind::TERMINAL || keys_fd_ >= 0; }

    Board &board_;
    const ConsoleEnds &ends_;
    const SessionOptions &options_;
    const MessageSink &message_;
    // Both line faults, one generator: the output draws for what it sends.
    LineFaultDraw fault_draw_;
    ConsoleOutput output_;
    // A signal ends a long run or a realtime wait at once.
    StopWatch stop_watch_;
    int keys_fd_;
    int status_ = EXIT_DONE;
    bool locked_ = false;
    bool input_ended_ = false;
    // Console input since the last reset: a lockup before any is one that
    // resetting again would only repeat.
    bool input_since_reset_ = false;
    // The kinds of console loss, each with a notice of its own.
    static constexpr size_t LOSS_KINDS = 3;
    bool loss_reported_[LOSS_KINDS] = {};
};


}  // namespace vboard
