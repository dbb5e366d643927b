#include "console_session.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "console_output.h"
#include "stop_watch.h"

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
    Session(Board &board, const ConsoleEnds &ends, const MessageSink &message)
        : board_(board),
          ends_(ends),
          message_(message),
          output_(ends.output_fd, ends.kind == ConsoleKind::PTY),
          stop_watch_(ends.stop_fd, [&board] { board.request_stop(); }) {
        board_.on_output_partial([this](std::string_view bytes) { return deliver(bytes); });
        board_.on_notice([this](const std::string &text) { say(text); });
    }
    ~Session() {
        board_.on_output(nullptr);
        board_.on_notice(message_);
    }

    int run();

private:
    enum class Next { GO_ON, STOP };

    Next take_input(const timespec *timeout, bool read_console = true);
    Next handle(const char *bytes, size_t length);
    Next drain_output();
    size_t deliver(std::string_view bytes);
    void say(const std::string &text);
    bool stop_requested() const;
    const timespec *wait_time(timespec &storage);
    int status() const { return locked_ ? EXIT_LOCKUP : 0; }

    Board &board_;
    const ConsoleEnds &ends_;
    const MessageSink &message_;
    ConsoleOutput output_;
    // A signal ends a long run or a realtime wait at once.
    StopWatch stop_watch_;
    bool locked_ = false;
    bool input_ended_ = false;
    // Whether the console's last byte ended a line, so that a message on
    // the same terminal starts on a line of its own.
    bool at_line_start_ = true;
};

int Session::run() {
    const bool pipe = ends_.kind == ConsoleKind::PIPE;
    const uint64_t slice = board_.realtime() ? REALTIME_SLICE_INSTRUCTIONS : SLICE_INSTRUCTIONS;
    for (;;) {
        if (!locked_) {
            Board::Stop stop = board_.run(slice);
            if (stop == Board::Stop::LOCKUP) {
                say("lockup: " + board_.lockup_reason());
                locked_ = true;
                if (pipe) return status();
                if (ends_.kind == ConsoleKind::TERMINAL) say("Ctrl-T resets the board, Ctrl-] quits");
            } else if (stop == Board::Stop::LIMIT || stop == Board::Stop::REQUESTED) {
                // Between slices: keys from a terminal, or from a pipe only
                // a request to stop, since its bytes wait until asked for.
                timespec now{};
                if ((pipe ? stop_requested() : take_input(&now) == Next::STOP)) return status();
                continue;
            } else if (stop == Board::Stop::OUTPUT_WAIT) {
                // Until the far end has room, unless it took the rest as the
                // run ended. A pipe's bytes still wait until the firmware
                // asks for them.
                if (board_.line().transmitter_held() && take_input(nullptr, !pipe) == Next::STOP) return status();
                continue;
            }
        }
        timespec storage;
        if (take_input(wait_time(storage)) == Next::STOP) return status();
    }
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

// Waits for console input, a stop request, or room for the output that
// the line holds, and handles what came.
Session::Next Session::take_input(const timespec *timeout, bool read_console) {
    if (input_ended_ && !board_.input_pending()) {
        // Only bytes still on their way to the receiver are left to wait for.
        return drain_output();
    }
    read_console = read_console && !input_ended_ && !board_.line().input_full();
    const bool holding = board_.line().holding_output();
    pollfd fds[3] = {{read_console ? ends_.input_fd : -1, POLLIN, 0},
                     {ends_.stop_fd, POLLIN, 0},
                     {holding ? output_.fd() : -1, POLLOUT, 0}};
    int ready = ::ppoll(fds, 3, timeout, nullptr);
    if (ready < 0) {
        return errno == EINTR ? Next::GO_ON : Next::STOP;
    }
    if (fds[1].revents & POLLIN) {
        return Next::STOP;
    }
    if (fds[2].revents) {
        // room, or the pty's client has gone and the bytes go nowhere
        board_.line().flush();
    }
    if (ends_.kind == ConsoleKind::PTY && (fds[0].revents & POLLHUP) && !(fds[0].revents & POLLIN)) {
        // No client on the terminal: the board runs on at full speed, nobody
        // types; a wait for input is a wait for the next client.
        if (timeout == nullptr || timeout->tv_sec != 0 || timeout->tv_nsec != 0) {
            ::poll(&fds[1], 1, NO_CLIENT_POLL_MS);
        }
        return Next::GO_ON;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP))) {
        return Next::GO_ON;
    }
    char input[4096];
    ssize_t got = ::read(ends_.input_fd, input, sizeof input);
    if (got < 0) {
        return errno == EINTR || errno == EAGAIN || errno == EIO ? Next::GO_ON : Next::STOP;
    }
    if (got == 0) {
        // End of input: done once the firmware has taken what came before.
        input_ended_ = true;
        return board_.input_pending() ? Next::GO_ON : drain_output();
    }
    return handle(input, static_cast<size_t>(got));
}

// At the end, what the line still holds goes out, however slowly the
// reader takes it, unless the program is asked to stop first.
Session::Next Session::drain_output() {
    while (board_.line().holding_output()) {
        pollfd fds[2] = {{output_.fd(), POLLOUT, 0}, {ends_.stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) break;
        if (fds[0].revents) board_.line().flush();
    }
    return Next::STOP;
}

Session::Next Session::handle(const char *bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (ends_.kind == ConsoleKind::TERMINAL && byte == QUIT_KEY) {
            return Next::STOP;
        }
        if (ends_.kind == ConsoleKind::TERMINAL && byte == RESET_KEY) {
            say("reset");
            board_.reset();
            locked_ = false;
            continue;
        }
        if (!locked_) {
            board_.line().receive(byte);
        }
    }
    return Next::GO_ON;
}

bool Session::stop_requested() const {
    pollfd fd = {ends_.stop_fd, POLLIN, 0};
    return ends_.stop_fd >= 0 && ::poll(&fd, 1, 0) > 0;
}

void Session::say(const std::string &text) {
    if (ends_.kind == ConsoleKind::TERMINAL && !at_line_start_) {
        deliver("\r\n");
    }
    message_(text);
}

// Like a serial line with nobody listening, a pseudo-terminal without a
// client loses what is sent; any other reader takes it all, in its time.
size_t Session::deliver(std::string_view bytes) {
    ConsoleOutput::Written written = output_.write(bytes);
    if (written.dropped != 0) {
        board_.line().count_dropped(written.dropped);
    }
    if (written.taken != 0) {
        at_line_start_ = bytes[written.taken - 1] == '\n';
    }
    return written.taken;
}

}  // namespace

int serve_console(Board &board, const ConsoleEnds &ends, const MessageSink &message) {
    Session session(board, ends, message);
    return session.run();
}

PseudoTerminal::PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        throw std::runtime_error("cannot open a pseudo-terminal");
    }
    path_ = ::ptsname(master_);
    // Raw from the start, so that a client that sets nothing still gets the
    // bytes as they are.
    int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (slave >= 0) {
        termios mode;
        if (tcgetattr(slave, &mode) == 0) {
            cfmakeraw(&mode);
            tcsetattr(slave, TCSANOW, &mode);
        }
        ::close(slave);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal() {
    if (master_ >= 0) ::close(master_);
}

RawTerminal::RawTerminal(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) == 0) {
        termios raw = saved_;
        cfmakeraw(&raw);
        active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
}

RawTerminal::~RawTerminal() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
}

}  // namespace vboard
