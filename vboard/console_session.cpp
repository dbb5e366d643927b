#include "console_session.h"

#include "console_output.h"
#include "stop_watch.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>

namespace vboard {

namespace {

// Instructions run between looks at the keyboard and at signals, so that
// reset, quit and Ctrl-C answer at once even in the middle of a long dump.
constexpr uint64_t SLICE_INSTRUCTIONS = 2'000'000;
// In realtime a slice is mostly waiting for the line.
constexpr uint64_t REALTIME_SLICE_INSTRUCTIONS = 20'000;
constexpr int NO_CLIENT_POLL_MS = 50;

class Session {
public:
    Session(Board &board, const ConsoleEnds &ends, const SessionOptions &options, const MessageSink &message)
        : board_(board),
          ends_(ends),
          options_(options),
          message_(message),
          output_(ends.output_fd, ends.kind == ConsoleKind::PTY, board.line(), options.faults.drop_sent_every),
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
    bool debugger_present() const { return ends_.debug && ends_.debug->in_control(); }
    Next handle(const char *bytes, size_t length);
    Next handle_keys();
    Next finish(int status);
    Next stop_for_signal();
    void reset(const std::string &why);
    void say(const std::string &text);
    void notice(const std::string &text);
    bool stop_requested() const;
    const timespec *wait_time(timespec &storage);
    bool pipe() const { return ends_.kind == ConsoleKind::PIPE; }
    bool has_keys() const { return ends_.kind == ConsoleKind::TERMINAL || keys_fd_ >= 0; }

    Board &board_;
    const ConsoleEnds &ends_;
    const SessionOptions &options_;
    std::minstd_rand fault_draw_{1};
    const MessageSink &message_;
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
    bool loss_reported_ = false;
};

int Session::run() {
    if (options_.wait_client && ends_.kind == ConsoleKind::PTY && wait_for_client() == Next::STOP) {
        return status_;
    }
    const uint64_t slice = board_.realtime() ? REALTIME_SLICE_INSTRUCTIONS : SLICE_INSTRUCTIONS;
    for (;;) {
        if (debugger_present()) {
            if (run_for_debugger(slice) == Next::STOP) return status_;
            continue;
        }
        Next next = locked_ ? Next::WAIT : run_slice(slice);
        if (next == Next::STOP) return status_;
        timespec storage;
        if (next == Next::WAIT && take_input(wait_time(storage)) == Next::STOP) return status_;
    }
}

Session::Next Session::run_for_debugger(uint64_t slice) {
    timespec storage{};
    switch (ends_.debug->run(slice)) {
    case DebugPort::Progress::RUNNING:
        // Between slices, as without a debugger: a pipe's bytes wait until
        // the firmware asks for them, but the debugger is heard at once.
        if (pipe()) {
            std::vector<pollfd> fds = {{ends_.stop_fd, POLLIN, 0}};
            ends_.debug->poll_fds(fds);
            if (::poll(fds.data(), fds.size(), 0) > 0) {
                if (fds[0].revents & POLLIN) return stop_for_signal();
                ends_.debug->service(std::span(fds).subspan(1));
            }
            return Next::GO_ON;
        }
        return take_input(&storage) == Next::STOP ? Next::STOP : Next::GO_ON;
    case DebugPort::Progress::WAITING: return take_input(wait_time(storage)) == Next::STOP ? Next::STOP : Next::GO_ON;
    case DebugPort::Progress::HALTED: return take_input(nullptr) == Next::STOP ? Next::STOP : Next::GO_ON;
    }
    return Next::GO_ON;
}

// The core stays in reset, as on a board whose reset line a cable holds,
// until somebody is there to see the boot prompt. A debugger may look at
// it meanwhile; one that lets it run waits for the client too.
Session::Next Session::wait_for_client() {
    while (!output_.client_attached()) {
        if (pause_for_client() == Next::STOP) return Next::STOP;
    }
    return Next::GO_ON;
}

// A terminal without a client reads as hung up until one comes, and says
// nothing when it does: it is looked at again after a pause, in which the
// stop signal, the keys and the debugger are heard as at any other time.
Session::Next Session::pause_for_client() {
    std::vector<pollfd> fds = {{ends_.stop_fd, POLLIN, 0}, {keys_fd_, POLLIN, 0}};
    if (ends_.debug) ends_.debug->poll_fds(fds);
    if (::poll(fds.data(), fds.size(), NO_CLIENT_POLL_MS) <= 0) return Next::GO_ON;
    if (fds[0].revents & POLLIN) return stop_for_signal();
    if ((fds[1].revents & (POLLIN | POLLHUP)) && handle_keys() == Next::STOP) return Next::STOP;
    if (ends_.debug) ends_.debug->service(std::span(fds).subspan(2));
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
    if (stop == Board::Stop::OUTPUT_WAIT) {
        return wait_for_room();
    }
    if (stop == Board::Stop::LIMIT || stop == Board::Stop::REQUESTED) {
        // Between slices: keys from a terminal, or from a pipe only a
        // request to stop, since its bytes wait until asked for.
        timespec now{};
        if (pipe()) return stop_requested() ? stop_for_signal() : Next::GO_ON;
        return take_input(&now) == Next::STOP ? Next::STOP : Next::GO_ON;
    }
    return Next::WAIT;
}

// Loss is never silent: the first of a run says so, and --stats counts
// them all.
void Session::report_first_loss() {
    if (loss_reported_) return;
    const SerialLine::Counters &counters = board_.line().counters();
    if (counters.lost_to_overrun != 0) {
        message_("console input lost: a byte arrived while the receive register was full (an overrun); "
                 "said once, --stats counts every loss");
    } else if (counters.dropped != 0) {
        message_("console output lost: no client on the pseudo-terminal; said once, --stats counts every loss");
    } else {
        return;
    }
    loss_reported_ = true;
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

// The firmware waits until the far end has room, unless it took the rest
// as the run ended. A pipe's bytes still wait until the firmware asks.
Session::Next Session::wait_for_room() {
    if (!board_.line().transmitter_held()) {
        return Next::GO_ON;
    }
    return take_input(nullptr, !pipe()) == Next::STOP ? Next::STOP : Next::GO_ON;
}

void Session::flush_output() {
    output_.write_held();
    board_.line().flush();
}

// How long to wait for the host: for ever, or in realtime until the next
// byte on the line is due.
const timespec *Session::wait_time(timespec &storage) {
    uint64_t due = board_.line().next_arrival_ns();
    if (locked_ || !board_.realtime() || due == 0) {
        return nullptr;
    }
    uint64_t now = board_.now_ns();
    uint64_t wait = due > now ? due - now : 0;
    storage = {static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
    return &storage;
}

// Console input, keys on the board's own terminal, the stop signal, the
// debugger and room for the output the line holds; a pipe's bytes are read
// only while the core runs, as the firmware asks, and no source is read
// while the line already carries its fill.
Session::Next Session::take_input(const timespec *timeout, bool read_console) {
    read_console = read_console && !input_ended_ && !(locked_ && pipe()) && !board_.line().input_full();
    if (input_ended_ && !locked_ && !board_.input_pending() && !debugger_present()) {
        return finish(EXIT_DONE);  // nothing left on the way to the receiver
    }
    std::vector<pollfd> fds = {{ends_.stop_fd, POLLIN, 0},
                               {read_console ? ends_.input_fd : -1, POLLIN, 0},
                               {keys_fd_, POLLIN, 0},
                               {holding_output() ? output_.fd() : -1, POLLOUT, 0}};
    if (ends_.debug) ends_.debug->poll_fds(fds);
    int ready = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
    if (ready < 0) {
        return errno == EINTR ? Next::GO_ON : finish(EXIT_FAILED);
    }
    if (fds[0].revents & POLLIN) {
        return stop_for_signal();
    }
    if (ends_.debug) ends_.debug->service(std::span(fds).subspan(4));
    if ((fds[2].revents & (POLLIN | POLLHUP)) && handle_keys() == Next::STOP) {
        return Next::STOP;
    }
    if (fds[3].revents) {
        // room, or the pty's client has gone and the bytes go nowhere
        flush_output();
    }
    if (ends_.kind == ConsoleKind::PTY && (fds[1].revents & POLLHUP) && !(fds[1].revents & POLLIN)) {
        // No client on the terminal: the board runs on at full speed, nobody
        // types; a wait for input is a wait for the next client, unless
        // something else was heard (a debugger that lets the core run).
        const bool waiting = timeout == nullptr || timeout->tv_sec != 0 || timeout->tv_nsec != 0;
        if (waiting && ready == 1) {
            return pause_for_client();
        }
        return Next::GO_ON;
    }
    if (!(fds[1].revents & (POLLIN | POLLHUP))) {
        return Next::GO_ON;
    }
    char input[4096];
    ssize_t got = ::read(ends_.input_fd, input, sizeof input);
    if (got < 0) {
        return errno == EINTR || errno == EAGAIN || errno == EIO ? Next::GO_ON : finish(EXIT_DONE);
    }
    if (got == 0) {
        // End of input: done once the firmware has taken what came before.
        input_ended_ = true;
        return board_.input_pending() || locked_ || debugger_present() ? Next::GO_ON : finish(EXIT_DONE);
    }
    return handle(input, static_cast<size_t>(got));
}

Session::Next Session::handle(const char *bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (ends_.kind == ConsoleKind::TERMINAL && byte == QUIT_KEY) {
            return finish(locked_ ? EXIT_LOCKUP : EXIT_DONE);
        }
        if (ends_.kind == ConsoleKind::TERMINAL && byte == RESET_KEY) {
            reset("reset");
            continue;
        }
        if (!locked_) {
            unsigned garble = options_.faults.garble_received_every;
            board_.line().receive(byte, garble && fault_draw_() % garble == 0 ? SerialChannel::SSR_FRE : 0);
            input_since_reset_ = true;
        }
    }
    return Next::GO_ON;
}

// The board's own terminal beside a pty: only the reset and quit keys mean
// anything there.
Session::Next Session::handle_keys() {
    char keys[256];
    ssize_t got = ::read(keys_fd_, keys, sizeof keys);
    if (got <= 0) {
        if (got == 0 || errno == EIO) {
            keys_fd_ = -1;  // the terminal has gone
        }
        return Next::GO_ON;
    }
    for (ssize_t i = 0; i < got; ++i) {
        auto key = static_cast<unsigned char>(keys[i]);
        if (key == QUIT_KEY) return finish(locked_ ? EXIT_LOCKUP : EXIT_DONE);
        if (key == RESET_KEY) reset("reset");
    }
    return Next::GO_ON;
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
    signalfd_siginfo info{};
    if (::read(ends_.stop_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        info.ssi_signo = SIGTERM;
    }
    status_ = exit_for_signal(static_cast<int>(info.ssi_signo));
    return Next::STOP;
}

bool Session::stop_requested() const {
    pollfd fd = {ends_.stop_fd, POLLIN, 0};
    return ends_.stop_fd >= 0 && ::poll(&fd, 1, 0) > 0;
}

void Session::notice(const std::string &text) {
    if (!options_.quiet) say(text);
}

void Session::say(const std::string &text) {
    output_.start_line();
    message_(text);
}

}  // namespace

int serve_console(Board &board, const ConsoleEnds &ends, const SessionOptions &options,
                  const MessageSink &message) {
    Session session(board, ends, options, message);
    int status = session.run();
    session.end_line();
    return status;
}

}  // namespace vboard
