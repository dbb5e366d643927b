// What comes in from the host and goes out to it while a session runs:
// console input, the reset and quit keys, signals, the debugger, and room
// for the output that the line holds.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "session.h"

namespace vboard {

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

// A garbled byte fails the channel's parity check where it makes one (a
// flipped data bit), else its stop bit.
uint8_t Session::garbled_errors() {
    return board_.serial().checks_parity() ? SerialChannel::SSR_PE : SerialChannel::SSR_FRE;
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
            board_.line().receive(byte, fault_draw_.garble_next_received() ? garbled_errors() : 0);
            input_since_reset_ = true;
        }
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

}  // namespace vboard
