#include "console_session.h"

#include "session.h"
#include "signal_watch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vboard {

namespace {

// Instructions run between looks at the keyboard and at signals, so that
// reset, quit and Ctrl-C answer at once even in the middle of a long dump.
constexpr uint64_t SLICE_INSTRUCTIONS = 2'000'000;
// In realtime a slice is mostly waiting for the line.
constexpr uint64_t REALTIME_SLICE_INSTRUCTIONS = 20'000;

}  // namespace

int Session::run() {
    if (options_.wait_client && ends_.kind == ConsoleKind::PTY && wait_for_client() == Next::STOP) {
        return status_;
    }
    const uint64_t slice = board_.realtime() ? REALTIME_SLICE_INSTRUCTIONS : SLICE_INSTRUCTIONS;
    // A board restored from a state saved while the firmware waited for
    // input takes the input first, as the board that saved it would have
    // next: a run first would poll once more and count differently.
    bool input_first = board_.waiting_for_input();
    for (;;) {
        if (debugger_present()) {
            if (run_for_debugger(slice) == Next::STOP) return status_;
            continue;
        }
        Next next = locked_ || input_first ? Next::WAIT : run_slice(slice);
        input_first = false;
        if (next == Next::STOP) return status_;
        timespec storage;
        if (next == Next::WAIT && take_input(wait_time(storage)) == Next::STOP) return status_;
    }
}

Session::Next Session::run_for_debugger(uint64_t slice) {
    timespec storage{};
    const Progress progress = ends_.debug->run(slice);
    // The program's own exit ends the session, debugger or not.
    if (auto status = board_.exit_status()) return finish(*status);
    switch (progress) {
    case Progress::RUNNING:
        if (pipe()) return between_slices_on_a_pipe();
        return take_input(&storage) == Next::STOP ? Next::STOP : Next::GO_ON;
    case Progress::WAITING: return take_input(wait_time(storage)) == Next::STOP ? Next::STOP : Next::GO_ON;
    case Progress::HALTED: return take_input(nullptr) == Next::STOP ? Next::STOP : Next::GO_ON;
    }
    return Next::GO_ON;
}

// The core stays in reset, as on a board whose reset line a cable holds,
// until somebody is there to see the boot prompt. A debugger may look at
// it meanwhile; one that lets it run waits for the client too.
Session::Next Session::wait_for_client() {
    if (!output_.client_attached()) notice("core held in reset until a client opens the pseudo-terminal");
    while (!output_.client_attached()) {
        if (pause_for_client() == Next::STOP) return Next::STOP;
    }
    return Next::GO_ON;
}

Session::Next Session::run_slice(uint64_t slice) {
    Board::Stop stop = board_.run(slice);
    report_first_loss();
    if (output_.error() != 0) {
        message_(std::string("cannot write the console output: ") + std::strerror(output_.error()));
        return finish(EXIT_FAILED);
    }
    if (stop == Board::Stop::LOCKUP) {
        return lock_up();
    }
    if (stop == Board::Stop::EXIT) {
        return finish(board_.exit_status().value_or(EXIT_DONE));
    }
    if (stop == Board::Stop::OUTPUT_WAIT) {
        return wait_for_room();
    }
    if (stop == Board::Stop::LIMIT || stop == Board::Stop::REQUESTED) {
        // Between slices: keys from a terminal, or from a pipe only a
        // request to stop, since its bytes wait until asked for.
        timespec now{};
        if (pipe()) return between_slices_on_a_pipe();
        return take_input(&now) == Next::STOP ? Next::STOP : Next::GO_ON;
    }
    return Next::WAIT;
}

// Between slices on a pipe, with a debugger or without: the pipe's bytes
// wait until the firmware asks for them, but a signal and the debug port
// (a debugger coming, a Ctrl-C) are heard at once, however long the
// firmware runs without asking.
Session::Next Session::between_slices_on_a_pipe() {
    std::vector<pollfd> fds = {{ends_.stop_fd, POLLIN, 0}};
    if (ends_.debug) ends_.debug->poll_fds(fds);
    if (::poll(fds.data(), fds.size(), 0) > 0) {
        if (fds[0].revents & POLLIN) return stop_for_signal();
        if (ends_.debug) ends_.debug->service(std::span(fds).subspan(1));
    }
    return Next::GO_ON;
}

// Loss is never silent: the first of each kind in a run says so, and
// --stats counts them all. One kind's notice (output to nobody at boot,
// say) must not stand for another's that comes later (overruns).
void Session::report_first_loss() {
    struct Kind {
        uint64_t SerialLine::Counters::*count;
        const char *text;
    };
    static constexpr Kind KINDS[LOSS_KINDS] = {
        {&SerialLine::Counters::lost_to_overrun,
         "console input lost: a byte arrived while the receive register was full (an overrun); "
         "said once, --stats counts every loss"},
        {&SerialLine::Counters::lost_to_reset,
         "console input lost: the reset cleared a byte the firmware had not read from the receive register; "
         "said once, --stats counts every loss"},
        {&SerialLine::Counters::dropped,
         "console output lost: no client on the pseudo-terminal; said once, --stats counts every loss"},
    };
    const SerialLine::Counters &counters = board_.line().counters();
    for (size_t kind = 0; kind < LOSS_KINDS; ++kind) {
        if (loss_reported_[kind] || counters.*KINDS[kind].count == 0) continue;
        message_(KINDS[kind].text);
        loss_reported_[kind] = true;
    }
}

Session::Next Session::lock_up() {
    say("lockup: " + board_.lockup_reason());
    for (const std::string &line : lockup_report(board_.lockup_state())) {
        message_(line);
    }
    LockupAction action = options_.on_lockup;
    if (action == LockupAction::RESET && !input_since_reset_) {
        say("the lockup came before any console input since the reset; resetting would only repeat it");
        action = pipe() ? LockupAction::EXIT : LockupAction::WAIT;
    }
    switch (action) {
    case LockupAction::EXIT: return finish(EXIT_LOCKUP);
    case LockupAction::RESET: reset("reset after the lockup"); return Next::GO_ON;
    case LockupAction::WAIT: break;
    }
    locked_ = true;
    if (has_keys()) {
        notice("Ctrl-T resets the board, Ctrl-] quits");
    }
    return Next::WAIT;
}

void Session::reset(const std::string &why) {
    notice(why);
    board_.reset();
    locked_ = false;
    input_since_reset_ = false;
}

// What the line still holds goes out first, however slowly the reader
// takes it, unless a signal or a failed write comes first.
Session::Next Session::finish(int status) {
    status_ = status;
    drain_output();
    return Next::STOP;
}

void Session::drain_output() {
    while (holding_output() && output_.error() == 0) {
        pollfd fds[2] = {{ends_.stop_fd, POLLIN, 0}, {output_.fd(), POLLOUT, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            stop_for_signal();
            return;
        }
        if (fds[1].revents) flush_output();
    }
}

Session::Next Session::stop_for_signal() {
    status_ = exit_for_signal(host_common::SignalWatch::take_from(ends_.stop_fd));
    return Next::STOP;
}

void Session::notice(const std::string &text) {
    if (!options_.quiet) say(text);
}

void Session::say(const std::string &text) {
    output_.start_line();
    message_(text);
}

int serve_console(Board &board, const ConsoleEnds &ends, const SessionOptions &options,
                  const MessageSink &message) {
    Session session(board, ends, options, message);
    int status = session.run();
    session.end_line();
    return status;
}

}  // namespace vboard
